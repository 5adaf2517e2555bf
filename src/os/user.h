// Who runs the launcher: the user identity that names per-user files and locks, and the login
// session that separates two launchers of the same user. Any thread.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace zel::os {

uid_t effective_uid();

// The user's identity as bytes: "uid:" followed by the decimal effective uid.
std::string current_user_sid();

// The kernel's audit session id of a process that has none ((uint32_t)-1): on such a kernel
// every login of a user shows this same value, so it tells no sessions apart.
inline constexpr std::string_view kNoAuditSession = "4294967295";

// The session id by the rule below, from the text of a process's /proc sessionid file and its
// XDG_SESSION_ID (either may be empty): a real audit session, else the variable, else "0".
std::string choose_session_id(std::string_view audit_text, std::string_view variable);

// The session id as a part of a file or socket name. The desktop may give any text (XDG_SESSION_ID
// is only a variable), yet no value may keep the launcher from starting: an id of at most 32
// letters, digits, "-" and "_" stands as it is, and any other is replaced by "h" and the first 32
// hex digits of its SHA-256. The two forms differ in length, so they never meet, and two different
// ids give two different names (as far as SHA-256 tells texts apart), however long they are.
inline constexpr std::size_t kMaxPlainSessionName = 32;
std::string session_file_name(std::string_view session_id);

// The login session: the kernel's audit session of this process, else XDG_SESSION_ID, else "0".
std::string current_session_id();

// The login session of another process by the same rule: its audit session, else the
// XDG_SESSION_ID it was started with, else "0". Reading another process's environment needs the
// same user; for anyone else (or a process that is gone) that step gives nothing.
std::string session_id_of_process(pid_t pid);

}  // namespace zel::os
