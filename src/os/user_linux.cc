#include "os/user.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>

#include "os/unique_fd.h"

namespace zel::os {

namespace {

thread_local std::optional<uid_t> scoped_uid;

}  // namespace

uid_t effective_uid() { return scoped_uid ? *scoped_uid : ::geteuid(); }

UserScope::UserScope() : outermost_(!scoped_uid) {
  if (outermost_) scoped_uid = ::geteuid();
}

UserScope::~UserScope() {
  if (outermost_) scoped_uid.reset();
}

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

bool names_audit_session(std::string_view audit_text) {
  return !audit_text.empty() && audit_text != kNoAuditSession;
}

SessionPlace session_place(const std::string& proc_dir) {
  std::string audit = audit_session(proc_dir);
  if (!names_audit_session(audit)) audit.clear();
  return {std::move(audit), login_session_in_cgroup(proc_text(proc_dir + "/cgroup"))};
}

// The path of one hierarchy in a cgroup file ("ID:CONTROLLERS:PATH" lines), found by its
// controllers field and, when given, its id; none when the file has no such line.
std::optional<std::string_view> hierarchy_path(std::string_view text, std::string_view id,
                                               std::string_view controllers) {
  while (!text.empty()) {
    const std::size_t end = std::min(text.find('\n'), text.size());
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(std::min(end + 1, text.size()));
    const std::size_t first = line.find(':');
    const std::size_t second = first == std::string_view::npos ? first : line.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    if ((id.empty() || line.substr(0, first) == id) && line.substr(first + 1, second - first - 1) == controllers)
      return line.substr(second + 1);
  }
  return std::nullopt;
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

SessionPlace session_place_of_process(pid_t pid) { return session_place("/proc/" + std::to_string(pid)); }

SessionPlace own_session_place() { return session_place("/proc/self"); }

std::string login_session_in_cgroup(std::string_view cgroup_text) {
  // The login manager keeps its units in a hierarchy of its own beside the controllers' where
  // both exist, else in the unified one.
  auto path = hierarchy_path(cgroup_text, "", "name=systemd");
  if (!path) path = hierarchy_path(cgroup_text, "0", "");
  if (!path) return {};
  // The first unit below the slices decides: a session's own unit, or anything else (the user's
  // service manager, a service), below which no unit names a session any more.
  std::string_view rest = *path;
  while (!rest.empty()) {
    const std::size_t end = std::min(rest.find('/'), rest.size());
    const std::string_view unit = rest.substr(0, end);
    rest.remove_prefix(std::min(end + 1, rest.size()));
    if (unit.empty() || unit.ends_with(".slice")) continue;
    constexpr std::string_view kPrefix = "session-", kSuffix = ".scope";
    if (unit.size() > kPrefix.size() + kSuffix.size() && unit.starts_with(kPrefix) && unit.ends_with(kSuffix))
      return std::string(unit.substr(kPrefix.size(), unit.size() - kPrefix.size() - kSuffix.size()));
    return {};
  }
  return {};
}

}  // namespace zel::os
