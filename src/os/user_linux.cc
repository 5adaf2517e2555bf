#include "os/user.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <string_view>

#include "os/unique_fd.h"

namespace zel::os {

uid_t effective_uid() { return ::geteuid(); }

std::string current_user_sid() { return "uid:" + std::to_string(effective_uid()); }

namespace {

// The whole of a small /proc file; empty when it cannot be read. Plain reads: the process may
// end between the opening and a read (which then fails with ESRCH), and a stream would throw.
std::string proc_text(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return {};
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {};
    if (n == 0) return text;
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

std::string audit_session(const std::string& proc_dir) {
  const std::string text = proc_text(proc_dir + "/sessionid");
  const std::size_t end = text.find_first_of(" \t\n");
  return text.substr(0, end);
}

// XDG_SESSION_ID from the NUL-separated environment a process was started with.
std::string session_variable(const std::string& proc_dir) {
  const std::string environment = proc_text(proc_dir + "/environ");
  constexpr std::string_view kPrefix = "XDG_SESSION_ID=";
  std::size_t start = 0;
  while (start < environment.size()) {
    std::size_t end = environment.find('\0', start);
    if (end == std::string::npos) end = environment.size();
    const std::string_view entry(environment.data() + start, end - start);
    if (entry.starts_with(kPrefix)) return std::string(entry.substr(kPrefix.size()));
    start = end + 1;
  }
  return {};
}

bool names_audit_session(std::string_view audit_text) {
  return !audit_text.empty() && audit_text != kNoAuditSession;
}

}  // namespace

std::string choose_session_id(std::string_view audit_text, std::string_view variable) {
  if (names_audit_session(audit_text)) return std::string(audit_text);
  if (!variable.empty()) return std::string(variable);
  return "0";
}

std::string session_file_name(std::string_view session_id) {
  const bool plain =
      !session_id.empty() && session_id.size() <= kMaxPlainSessionName && std::ranges::all_of(session_id, [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_';
      });
  if (plain) return std::string(session_id);
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  ::SHA256(reinterpret_cast<const unsigned char*>(session_id.data()), session_id.size(), digest.data());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string name = "h";
  for (std::size_t i = 0; i < kMaxPlainSessionName / 2; ++i) {
    name.push_back(kHex[digest[i] >> 4]);
    name.push_back(kHex[digest[i] & 0xF]);
  }
  return name;
}

std::string current_session_id() {
  const char* env = ::getenv("XDG_SESSION_ID");
  return choose_session_id(audit_session("/proc/self"), env ? env : "");
}

std::string session_id_of_process(pid_t pid) {
  const std::string proc_dir = "/proc/" + std::to_string(pid);
  // The environment of another process can be long: it is read only when the audit session does not decide.
  std::string audit = audit_session(proc_dir);
  if (names_audit_session(audit)) return audit;
  return choose_session_id(audit, session_variable(proc_dir));
}

}  // namespace zel::os
