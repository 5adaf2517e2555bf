#include "os/user.h"

#include <stdlib.h>
#include <unistd.h>

#include <fstream>

namespace zel::os {

uid_t effective_uid() { return ::geteuid(); }

std::string current_user_sid() { return "uid:" + std::to_string(effective_uid()); }

std::string current_session_id() {
  std::ifstream in("/proc/self/sessionid");
  std::string id;
  if (in >> id && !id.empty()) return id;
  if (const char* env = ::getenv("XDG_SESSION_ID"); env && *env) return env;
  return "0";
}

}  // namespace zel::os
