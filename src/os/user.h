// Who runs the launcher: the user identity that names per-user files and locks, and the login
// session that separates two launchers of the same user. Any thread.
#pragma once

#include <sys/types.h>

#include <string>

namespace zel::os {

uid_t effective_uid();

// The user's identity as bytes: "uid:" followed by the decimal effective uid.
std::string current_user_sid();

// The login session: the kernel's audit session of this process, else XDG_SESSION_ID, else "0".
std::string current_session_id();

// The login session of another process by the same rule: its audit session, else the
// XDG_SESSION_ID it was started with, else "0". Reading another process's environment needs the
// same user; for anyone else (or a process that is gone) that step gives nothing.
std::string session_id_of_process(pid_t pid);

}  // namespace zel::os
