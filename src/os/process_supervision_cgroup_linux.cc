#include "os/process_supervision_cgroup.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>

namespace zel::os {

namespace {

using namespace std::chrono_literals;

// A whole small file of the kernel's, read from its start; nothing when it cannot be read.
std::optional<std::string> read_text(int fd) {
  if (::lseek(fd, 0, SEEK_SET) != 0) return std::nullopt;
  std::string text;
  char block[4096];
  for (;;) {
    const ssize_t n = ::read(fd, block, sizeof(block));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return text;
    text.append(block, static_cast<std::size_t>(n));
  }
}

std::optional<std::string> read_text(const char* path) {
  UniqueFd file(::open(path, O_RDONLY | O_CLOEXEC));
  if (!file) return std::nullopt;
  return read_text(file.get());
}

// The cgroup v2 path of a process ("0::/a/b" in its cgroup file): nothing when it has none.
std::optional<std::string> unified_path(const std::string& text) {
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    const std::string_view line(text.data() + at, end - at);
    if (line.starts_with("0::")) return std::string(line.substr(3));
    at = end + 1;
  }
  return std::nullopt;
}

// mountinfo writes space, tab, newline and backslash as three octal digits after a backslash.
std::string unescaped(std::string_view field) {
  const auto octal = [](char c) { return c >= '0' && c <= '7'; };
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 4 <= field.size() && octal(field[i + 1]) && octal(field[i + 2]) && octal(field[i + 3])) {
      out.push_back(static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(field[i]);
    }
  }
  return out;
}

struct Cgroup2Mount {
  std::string root;   // the part of the hierarchy it shows
  std::string point;  // where
};

std::vector<Cgroup2Mount> cgroup2_mounts() {
  std::vector<Cgroup2Mount> mounts;
  const auto text = read_text("/proc/self/mountinfo");
  if (!text) return mounts;
  for (std::size_t at = 0; at < text->size();) {
    const std::size_t end = std::min(text->find('\n', at), text->size());
    const std::string_view line(text->data() + at, end - at);
    at = end + 1;
    std::vector<std::string_view> fields;
    for (std::size_t from = 0; from <= line.size();) {
      const std::size_t space = std::min(line.find(' ', from), line.size());
      fields.push_back(line.substr(from, space - from));
      from = space + 1;
    }
    // "ID PARENT MAJOR:MINOR ROOT POINT OPTIONS [OPTIONAL...] - TYPE SOURCE SUPER"
    const auto separator = std::find(fields.begin(), fields.end(), std::string_view("-"));
    if (fields.size() < 5 || separator == fields.end() || separator + 1 == fields.end() || *(separator + 1) != "cgroup2")
      continue;
    mounts.push_back({unescaped(fields[3]), unescaped(fields[4])});
  }
  return mounts;
}

// Where `path` of the hierarchy is mounted, through the first mount that shows it.
std::optional<std::string> mounted_path(const std::vector<Cgroup2Mount>& mounts, const std::string& path) {
  for (const Cgroup2Mount& mount : mounts) {
    if (mount.root == "/") return mount.point + (path == "/" ? "" : path);
    if (path == mount.root) return mount.point;
    if (path.starts_with(mount.root + "/")) return mount.point + path.substr(mount.root.size());
  }
  return std::nullopt;
}

// A cgroup removed meanwhile (its job's keeper removes it once nothing of the job is left) has no
// process: one in which a process runs cannot be removed.
bool removed(int error) { return error == ENODEV || error == ENOENT; }

std::string child_path(const std::string& parent, const std::string& name) {
  return parent == "/" ? "/" + name : parent + "/" + name;
}

// Whether a process of this user can be moved from the launcher's cgroup into `probe` below it:
// a child of ours tries it and ends.
bool can_move_into(int probe) {
  const pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) {
    const int procs = ::openat(probe, "cgroup.procs", O_WRONLY | O_CLOEXEC);
    ::_exit(procs >= 0 && ::write(procs, "0", 1) == 1 ? 0 : 1);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

std::optional<JobCgroupPlace> JobCgroupPlace::find(std::string_view unique) {
  const auto own_text = read_text("/proc/self/cgroup");
  const auto own = own_text ? unified_path(*own_text) : std::nullopt;
  if (!own || !own->starts_with("/")) return std::nullopt;
  const auto mounted = mounted_path(cgroup2_mounts(), *own);
  if (!mounted) return std::nullopt;
  JobCgroupPlace place;
  place.path_ = *own;
  place.mounted_ = *mounted;
  place.folder_.reset(::open(mounted->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!place.folder_ || ::faccessat(place.folder(), ".", W_OK, AT_EACCESS) != 0 ||
      ::faccessat(place.folder(), "cgroup.procs", W_OK, AT_EACCESS) != 0)
    return std::nullopt;
  // A probe below it: made, able to kill its processes, and able to take one of ours.
  // Its name is this launcher's alone: launchers in other pid namespaces may share the pid, and
  // one's probe taken or removed by another would leave the one without a cgroup.
  const std::string probe = std::string(kJobCgroupPrefix) + std::to_string(::getpid()) + ".probe." + std::string(unique);
  if (::mkdirat(place.folder(), probe.c_str(), 0755) != 0) return std::nullopt;
  bool usable = false;
  {
    UniqueFd folder(::openat(place.folder(), probe.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    usable = folder && ::faccessat(folder.get(), "cgroup.kill", W_OK, AT_EACCESS) == 0 &&
             ::faccessat(folder.get(), "cgroup.events", R_OK, AT_EACCESS) == 0 && can_move_into(folder.get());
  }
  (void)::unlinkat(place.folder(), probe.c_str(), AT_REMOVEDIR);
  if (!usable) return std::nullopt;
  return place;
}

SysResult<JobCgroup> JobCgroup::create(const JobCgroupPlace& place, const std::string& name) {
  JobCgroup cgroup;
  cgroup.parent_.reset(::fcntl(place.folder(), F_DUPFD_CLOEXEC, 3));
  if (!cgroup.parent_) return unexpected(Errno{errno});
  if (::mkdirat(cgroup.parent_.get(), name.c_str(), 0755) != 0) return unexpected(Errno{errno});
  cgroup.name_ = name;
  cgroup.path_ = child_path(place.path(), name);
  cgroup.folder_.reset(::openat(cgroup.parent_.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (cgroup.folder_) cgroup.events_.reset(::openat(cgroup.folder(), "cgroup.events", O_RDONLY | O_CLOEXEC));
  if (!cgroup.folder_ || !cgroup.events_) {
    const int error = errno;
    (void)cgroup.remove();
    return unexpected(Errno{error});
  }
  return cgroup;
}

std::optional<JobCgroup> JobCgroup::open_left_behind(const std::string& path, pid_t launcher) {
  const std::size_t slash = path.rfind('/');
  if (!path.starts_with("/") || slash == std::string::npos || path.find('\0') != std::string::npos ||
      path.find("/../") != std::string::npos || path.find("/./") != std::string::npos)
    return std::nullopt;
  // Only a name the launcher `launcher` gives its jobs: "zel-overlay-job.<pid>.<digits>".
  const std::string name = path.substr(slash + 1);
  const std::string expected = std::string(kJobCgroupPrefix) + std::to_string(launcher) + ".";
  if (!name.starts_with(expected) || name.size() == expected.size() ||
      !std::all_of(name.begin() + static_cast<std::ptrdiff_t>(expected.size()), name.end(),
                   [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  const std::string parent_path = slash == 0 ? "/" : path.substr(0, slash);
  const auto mounted = mounted_path(cgroup2_mounts(), parent_path);
  if (!mounted) return std::nullopt;
  JobCgroup cgroup;
  cgroup.parent_.reset(::open(mounted->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!cgroup.parent_) return std::nullopt;
  cgroup.folder_.reset(::openat(cgroup.parent_.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
  struct stat folder {};
  if (!cgroup.folder_ || ::fstat(cgroup.folder(), &folder) != 0 || folder.st_uid != ::geteuid()) return std::nullopt;
  cgroup.events_.reset(::openat(cgroup.folder(), "cgroup.events", O_RDONLY | O_CLOEXEC));
  if (!cgroup.events_ || ::faccessat(cgroup.folder(), "cgroup.kill", W_OK, AT_EACCESS) != 0) return std::nullopt;
  cgroup.name_ = name;
  cgroup.path_ = path;
  return cgroup;
}

SysResult<void> JobCgroup::kill() const {
  UniqueFd file(::openat(folder(), "cgroup.kill", O_WRONLY | O_CLOEXEC));
  if (!file) return unexpected(Errno{errno});
  if (::write(file.get(), "1", 1) != 1) return unexpected(Errno{errno});
  return {};
}

SysResult<bool> JobCgroup::populated() const {
  const auto text = read_text(events_.get());
  if (!text && removed(errno)) return false;
  if (!text) return unexpected(Errno{errno});
  if (text->find("populated 1") != std::string::npos) return true;
  if (text->find("populated 0") != std::string::npos) return false;
  return unexpected(Errno{EPROTO});
}

SysResult<bool> JobCgroup::wait_unpopulated(std::chrono::milliseconds wait) const {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    auto now_populated = populated();
    if (!now_populated || !*now_populated) return now_populated;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) return true;
    // The kernel marks the file changed when its state does; the wait is cut into slices all
    // the same, should a change come between the read and the wait.
    pollfd changed{events_.get(), POLLPRI, 0};
    (void)::poll(&changed, 1, static_cast<int>(std::min(left, std::chrono::milliseconds(50)).count()));
  }
}

SysResult<std::vector<pid_t>> JobCgroup::processes() const {
  UniqueFd file(::openat(folder(), "cgroup.procs", O_RDONLY | O_CLOEXEC));
  if (!file && removed(errno)) return std::vector<pid_t>{};
  if (!file) return unexpected(Errno{errno});
  const auto text = read_text(file.get());
  if (!text && removed(errno)) return std::vector<pid_t>{};
  if (!text) return unexpected(Errno{errno});
  std::vector<pid_t> pids;
  for (const char* at = text->data(); at < text->data() + text->size();) {
    pid_t pid = 0;
    const auto [end, error] = std::from_chars(at, text->data() + text->size(), pid);
    if (error == std::errc() && pid > 0) pids.push_back(pid);
    at = end + 1;
  }
  return pids;
}

bool JobCgroup::holds(pid_t pid) const {
  const auto text = read_text(("/proc/" + std::to_string(pid) + "/cgroup").c_str());
  const auto in = text ? unified_path(*text) : std::nullopt;
  return in && (*in == path_ || *in == path_ + " (deleted)");
}

SysResult<void> JobCgroup::remove() {
  if (!parent_ || name_.empty()) return {};
  if (::unlinkat(parent_.get(), name_.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return unexpected(Errno{errno});
  name_.clear();
  return {};
}

}  // namespace zel::os
