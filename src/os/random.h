// Random bytes from the kernel's generator, for keys, nonces and identifiers. Any thread.
#pragma once

#include <cstdint>
#include <span>

#include "os/file_system.h"

namespace zel::os {

// Fills the whole buffer; fails only when the kernel's generator does.
SysResult<void> fill_random(std::span<std::uint8_t> buffer);

}  // namespace zel::os
