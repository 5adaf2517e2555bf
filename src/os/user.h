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

}  // namespace zel::os
