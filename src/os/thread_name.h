// Naming the calling thread, so that tools listing threads (ps, top, debuggers) show what it does.
// The kernel keeps at most 15 bytes of a name: callers keep the full name in their own code and
// logs, and the kernel gets its first 15 bytes. Any thread, for itself only.
#pragma once

#include <string_view>

namespace zel::os {

void set_current_thread_name(std::string_view name);

}  // namespace zel::os
