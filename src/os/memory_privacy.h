// The launcher's memory holds what the user types and what the platform answers, and the web
// engine keeps copies of the page's calls in the launcher's process that no code of ours can
// wipe. Other processes of the same user (the overlay it starts among them) must not read that
// memory: the process is made non-dumpable, which leaves its /proc memory, its core dump and
// ptrace to privileged processes alone. Called first thing on the main thread.
#pragma once

namespace zel::os {

// False when the kernel refused; the launcher still runs.
bool keep_memory_from_other_processes();

}  // namespace zel::os
