#include "os/refusal.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>

#include "core/utf8.h"

namespace zel::os {
namespace {

// What this thread noted last: a refusal, or none after a failure of another kind.
thread_local std::optional<Refusal> noted;
// How often this thread met the limit of open files, ever.
thread_local std::uint64_t open_files_limits_met = 0;

// Failures a step meets on its way without failing for them: they leave the note as it is.
bool expected_on_the_way(int error) {
  switch (error) {
    case ENOENT:
    case EEXIST:
    case ENOTEMPTY:
    case ENOTDIR:
    case EISDIR:
    case ELOOP:
    case EAGAIN:
    case EINTR:
    case ENODATA:
    case EOPNOTSUPP:
    case EXDEV:
    case EBUSY:
      return true;
    default:
      return false;
  }
}

// The target of /proc/self/fd/N; empty when the system does not name one.
std::string path_of_fd(int fd) {
  char target[4096];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t length = ::readlink(link.c_str(), target, sizeof target);
  if (length <= 0 || static_cast<std::size_t>(length) >= sizeof target) return {};
  return std::string(target, static_cast<std::size_t>(length));
}

std::string parent_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {};
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

// The folder a call on (fd, name) works in, as an absolute path.
std::string folder_of(int fd, const char* name) {
  if (name != nullptr) {
    const std::string entry(name);
    const std::size_t slash = entry.rfind('/');
    if (fd == AT_FDCWD) return slash == std::string::npos ? path_of_fd(AT_FDCWD) : parent_of(entry);
    std::string folder = path_of_fd(fd);
    if (slash != std::string::npos && !folder.empty()) folder += "/" + entry.substr(0, slash);
    return folder;
  }
  struct stat st {};
  const std::string path = path_of_fd(fd);
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) return path;
  return parent_of(path);
}

void note(int error, bool writing, const std::string& folder) {
  if (expected_on_the_way(error)) return;
  const auto kind = refusal_kind_of(error, writing);
  if (!kind) {
    noted.reset();
    return;
  }
  if (*kind == RefusalKind::OpenFiles) ++open_files_limits_met;
  Refusal refusal{*kind, {}};
  if (*kind == RefusalKind::ReadOnly || *kind == RefusalKind::NoSpace) refusal.folder = display_text(folder);
  noted = std::move(refusal);
}

}  // namespace

std::optional<RefusalKind> refusal_kind_of(int error, bool writing) {
  switch (error) {
    case EMFILE:
    case ENFILE:
      return RefusalKind::OpenFiles;
    case EROFS:
    case EACCES:
    case EPERM:
      if (writing) return RefusalKind::ReadOnly;
      return std::nullopt;
    case ENOSPC:
    case EDQUOT:
      if (writing) return RefusalKind::NoSpace;
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

void note_failed_call(int error, bool writing, int fd, const char* name) {
  if (expected_on_the_way(error)) return;
  const auto kind = refusal_kind_of(error, writing);
  // The folder is looked up only where it is told.
  const bool named = kind && (*kind == RefusalKind::ReadOnly || *kind == RefusalKind::NoSpace);
  note(error, writing, named ? folder_of(fd, name) : std::string());
}

void note_failed_call_in(int error, bool writing, std::string_view folder_path) {
  note(error, writing, std::string(folder_path));
}

std::optional<Refusal> last_refusal() { return noted; }

bool at_open_files_limit() { return noted && noted->kind == RefusalKind::OpenFiles; }

void forget_refusals() { noted.reset(); }

OpenFilesLimitWatch::OpenFilesLimitWatch() : seen_(open_files_limits_met) {}

bool OpenFilesLimitWatch::met() const { return open_files_limits_met != seen_; }

RefusalScope::RefusalScope() : before_(std::exchange(noted, std::nullopt)) {}

RefusalScope::~RefusalScope() {
  if (!noted) noted = std::move(before_);
}

}  // namespace zel::os
