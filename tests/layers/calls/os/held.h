// The fixture's file layer: what its inline functions call is its own, wherever they are inlined.
#pragma once

#include <fcntl.h>

namespace fixture {

inline int open_held(int folder, const char* name) { return ::openat(folder, name, O_RDONLY | O_CLOEXEC); }

int open_folder(const char* name);

}  // namespace fixture
