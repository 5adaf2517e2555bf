// Who runs the launcher: the user identity that names per-user files and locks, and the login
// session that separates two launchers of the same user. Any thread.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace zel::os {

// The effective uid: asked of the system, or, within a UserScope on the calling thread, as it was
// asked when the outermost scope began.
uid_t effective_uid();

// One operation's looks at who owns what ask for the user once: the launcher never changes its
// user, so the many owner checks of one verification need not each ask the system again. Scopes
// nest; the value lives only as long as the outermost one, on its own thread.
class UserScope {
 public:
  UserScope();
  ~UserScope();
  UserScope(const UserScope&) = delete;
  UserScope& operator=(const UserScope&) = delete;

 private:
  bool outermost_;
};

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

// Where a process stands among the logins of its user, from what any process of that user may
// read of it, even of one that keeps its memory and environment to itself (not dumpable): the
// kernel's audit session, and the login session its control group puts it in. Its environment
// (XDG_SESSION_ID) is no part of it: for such a process only root may read that.
struct SessionPlace {
  std::string audit;  // its audit session id; empty when it has none
  std::string login;  // the login session its control group names; empty when it names none
  bool operator==(const SessionPlace&) const = default;
};

// The place of `pid` (empty texts for a process that is gone), and of this process.
SessionPlace session_place_of_process(pid_t pid);
SessionPlace own_session_place();

// The login session that the text of a /proc cgroup file names: N of a unit "session-N.scope",
// the first unit below the slices of the login manager's hierarchy ("name=systemd", else the
// unified one "0::"). Empty when the process runs in no login session's unit (a service, an
// application started by the user's service manager, a container's own tree).
std::string login_session_in_cgroup(std::string_view cgroup_text);

}  // namespace zel::os
