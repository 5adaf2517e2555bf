// The processes running on this host, as the kernel lists them under /proc. Walking the list
// takes no lock and sees a moving picture: processes start and end while it runs. Stateless;
// any thread.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string_view>

#include "os/file_system.h"

namespace zel::os {

inline constexpr const char* kProcRoot = "/proc";

// Calls visit(pid, command name) for every process listed under proc_root (the kernel's /proc
// unless a test lays out its own), until visit answers false. The command name is the kernel's
// short name of the process (its comm, at most 15 bytes) without the line end. A process that
// ends during the walk, or whose name cannot be read, is skipped; the walk fails only when the
// list itself cannot be opened or read to its end.
SysResult<void> for_each_process(const std::filesystem::path& proc_root,
                                 const std::function<bool(pid_t, std::string_view)>& visit);

}  // namespace zel::os
