#include "os/process_supervision_cgroup.h"

#include "os/process_supervision.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <thread>

#include "os/job_timing.h"

namespace zel::os {

namespace {

using namespace std::chrono_literals;
using namespace job_timing;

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

// Holds the folder `folder`, just made as `name` below `parent`, for as long as it is open here
// or in a process that inherited it (the job's helpers): a later launcher's look for leftovers
// leaves a held folder alone. False when it cannot be held, or is no longer the folder of that
// name (a look for leftovers removed it meanwhile).
bool hold_made_folder(int parent, const std::string& name, int folder) {
  for (int tries = 0;; ++tries) {
    if (::flock(folder, LOCK_EX | LOCK_NB) == 0) break;
    if (errno != EWOULDBLOCK || tries + 1 >= kHoldTries) return false;
    std::this_thread::sleep_for(kHoldPause);
  }
  struct stat held {};
  struct stat named {};
  return ::fstat(folder, &held) == 0 && ::fstatat(parent, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

// The names of the cgroups right below `folder`.
std::vector<std::string> child_cgroups(int folder) {
  std::vector<std::string> names;
  UniqueFd listed(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!listed) return names;
  DIR* dir = ::fdopendir(listed.get());
  if (dir == nullptr) return names;
  (void)listed.release();
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    if (entry->d_type == DT_DIR) names.emplace_back(name);
  }
  ::closedir(dir);
  return names;
}

// Removes the cgroup `name` below `parent` with every cgroup a member made below it, deepest
// first. Fails while a process runs in any of them (a frozen one, once killed, is empty and goes
// like the others).
SysResult<void> remove_cgroup_tree(int parent, const std::string& name) {
  // Each round removes the deepest cgroup along the first path down; a member that made cgroups
  // has ended by now, so the tree only shrinks. Bounded all the same.
  for (int round = 0; round < 100000; ++round) {
    if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return {};
    if (errno != EBUSY && errno != ENOTEMPTY) return unexpected(Errno{errno});
    UniqueFd above(::fcntl(parent, F_DUPFD_CLOEXEC, 3));
    std::string below = name;
    for (;;) {
      UniqueFd folder(::openat(above.get(), below.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
      if (!folder) return unexpected(Errno{errno == ENOENT ? EAGAIN : errno});
      const auto children = child_cgroups(folder.get());
      if (children.empty()) break;
      above = std::move(folder);
      below = children.front();
    }
    if (below == name) return unexpected(Errno{EBUSY});
    if (::unlinkat(above.get(), below.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return unexpected(Errno{errno});
  }
  return unexpected(Errno{EBUSY});
}

// The launcher's own cgroup v2, found through the "0::" line of /proc/self/cgroup and the cgroup2
// mount of /proc/self/mountinfo: its path and where it is mounted.
std::optional<std::pair<std::string, std::string>> own_cgroup() {
  const auto own_text = read_text("/proc/self/cgroup");
  const auto own = own_text ? unified_path(*own_text) : std::nullopt;
  if (!own || !own->starts_with("/")) return std::nullopt;
  const auto mounted = mounted_path(cgroup2_mounts(), *own);
  if (!mounted) return std::nullopt;
  return std::pair{*own, *mounted};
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
  const auto own = own_cgroup();
  if (!own) return std::nullopt;
  JobCgroupPlace place;
  place.path_ = own->first;
  place.mounted_ = own->second;
  place.folder_.reset(::open(place.mounted_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!place.folder_ || ::faccessat(place.folder(), ".", W_OK, AT_EACCESS) != 0 ||
      ::faccessat(place.folder(), "cgroup.procs", W_OK, AT_EACCESS) != 0)
    return std::nullopt;
  // A probe below it: made, able to kill its processes, and able to take one of ours. It is held
  // while it exists, so that another launcher's look for leftovers leaves it alone; one such
  // look may take it between its making and its holding, and another probe is made then.
  // Its name is this launcher's alone: launchers in other pid namespaces may share the pid, and
  // one's probe taken or removed by another would leave the one without a cgroup.
  for (int attempt = 0; attempt < 3; ++attempt) {
    const std::string probe = std::string(kJobCgroupPrefix) + std::to_string(::getpid()) + ".probe." +
                              std::string(unique) + std::to_string(attempt);
    if (::mkdirat(place.folder(), probe.c_str(), 0755) != 0) return std::nullopt;
    UniqueFd folder(::openat(place.folder(), probe.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder) return std::nullopt;
    if (!hold_made_folder(place.folder(), probe, folder.get())) continue;
    const bool usable = ::faccessat(folder.get(), "cgroup.kill", W_OK, AT_EACCESS) == 0 &&
                        ::faccessat(folder.get(), "cgroup.events", R_OK, AT_EACCESS) == 0 &&
                        can_move_into(folder.get());
    (void)::unlinkat(place.folder(), probe.c_str(), AT_REMOVEDIR);
    if (!usable) return std::nullopt;
    return place;
  }
  return std::nullopt;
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
  if (!hold_made_folder(cgroup.parent_.get(), name, cgroup.folder())) {
    // Another launcher's look for leftovers holds it, or removed it: a fresh one has nothing
    // below it and is left alone there, so it is not ours to remove either.
    cgroup.name_.clear();
    return unexpected(Errno{EAGAIN});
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
  const auto killed = [&]() -> SysResult<void> {
    if (refuse_kill_) return unexpected(Errno{EACCES});
    UniqueFd file(::openat(folder(), "cgroup.kill", O_WRONLY | O_CLOEXEC));
    if (!file) return unexpected(Errno{errno});
    if (::write(file.get(), "1", 1) != 1) return unexpected(Errno{errno});
    return {};
  }();
  if (!killed && !refusal_told_) {
    refusal_told_ = true;
    const std::string line = "zel-launcher: the overlay's cgroup " + path_ + " refused to be killed whole (" +
                             std::strerror(killed.error().code) + "): its processes are killed one by one\n";
    (void)!::write(STDERR_FILENO, line.data(), line.size());
  }
  return killed;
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
    (void)::poll(&changed, 1, static_cast<int>(std::min(left, kUnpopulatedSlice).count()));
  }
}

SysResult<std::vector<pid_t>> JobCgroup::processes() const {
  std::vector<pid_t> pids;
  // Its own, and those of every cgroup a member made below it.
  std::vector<UniqueFd> pending;
  pending.emplace_back(::fcntl(folder(), F_DUPFD_CLOEXEC, 3));
  if (!pending.back()) return unexpected(Errno{errno});
  while (!pending.empty()) {
    const UniqueFd cgroup = std::move(pending.back());
    pending.pop_back();
    UniqueFd file(::openat(cgroup.get(), "cgroup.procs", O_RDONLY | O_CLOEXEC));
    if (!file && removed(errno)) continue;
    if (!file) return unexpected(Errno{errno});
    const auto text = read_text(file.get());
    if (!text && removed(errno)) continue;
    if (!text) return unexpected(Errno{errno});
    for (const char* at = text->data(); at < text->data() + text->size();) {
      pid_t pid = 0;
      const auto [end, error] = std::from_chars(at, text->data() + text->size(), pid);
      if (error == std::errc() && pid > 0) pids.push_back(pid);
      at = end + 1;
    }
    for (const std::string& child : child_cgroups(cgroup.get()))
      if (UniqueFd below(::openat(cgroup.get(), child.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW)); below)
        pending.push_back(std::move(below));
  }
  return pids;
}

void JobCgroup::thaw() const {
  std::vector<UniqueFd> pending;
  pending.emplace_back(::fcntl(folder(), F_DUPFD_CLOEXEC, 3));
  while (!pending.empty() && pending.back()) {
    const UniqueFd cgroup = std::move(pending.back());
    pending.pop_back();
    if (UniqueFd freeze(::openat(cgroup.get(), "cgroup.freeze", O_RDWR | O_CLOEXEC)); freeze) {
      const auto state = read_text(freeze.get());
      if (state && state->starts_with("1")) (void)!::pwrite(freeze.get(), "0", 1, 0);
    }
    for (const std::string& child : child_cgroups(cgroup.get()))
      if (UniqueFd below(::openat(cgroup.get(), child.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW)); below)
        pending.push_back(std::move(below));
  }
}

bool JobCgroup::holds(pid_t pid) const {
  const auto text = read_text(("/proc/" + std::to_string(pid) + "/cgroup").c_str());
  const auto in = text ? unified_path(*text) : std::nullopt;
  if (!in) return false;
  // In it, or in a cgroup below it; " (deleted)" once it was removed after the process ended.
  const std::string_view at = in->ends_with(" (deleted)") ? std::string_view(*in).substr(0, in->size() - 10)
                                                          : std::string_view(*in);
  return at == path_ || (at.starts_with(path_) && at.size() > path_.size() && at[path_.size()] == '/');
}

SysResult<void> JobCgroup::remove() {
  if (!parent_ || name_.empty()) return {};
  ZEL_TRY(remove_cgroup_tree(parent_.get(), name_));
  name_.clear();
  return {};
}

SysResult<void> JobCgroup::kill_each(std::chrono::milliseconds wait) const {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    const auto pids = processes();
    if (!pids) return unexpected(pids.error());
    auto now_populated = populated();
    if (!now_populated) return unexpected(now_populated.error());
    if (!*now_populated) return {};
    if (std::chrono::steady_clock::now() >= deadline) return unexpected(Errno{ETIMEDOUT});
    for (const pid_t pid : *pids) {
      // Signalled only while it is still in the cgroup: its pid is then its own.
      UniqueFd process(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
      if (process && holds(pid)) (void)::syscall(SYS_pidfd_send_signal, process.get(), SIGKILL, nullptr, 0);
    }
    (void)wait_unpopulated(kKillEachRound);
  }
}

void remove_job_cgroups_left_behind() {
  const auto own = own_cgroup();
  if (!own) return;
  UniqueFd place(::open(own->second.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!place) return;
  for (const std::string& name : child_cgroups(place.get())) {
    if (!name.starts_with(kJobCgroupPrefix)) continue;
    // "<launcher pid>.<digits>" for a job, "<launcher pid>.probe.<digits>" for a probe.
    const std::string_view rest = std::string_view(name).substr(kJobCgroupPrefix.size());
    const auto digits = [](std::string_view text) {
      return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
    };
    const std::size_t dot = rest.find('.');
    if (dot == std::string_view::npos || !digits(rest.substr(0, dot))) continue;
    const std::string_view tail = rest.substr(dot + 1);
    const bool probe = tail.starts_with("probe.") && digits(tail.substr(6));
    if (!probe && !digits(tail)) continue;
    UniqueFd folder(::openat(place.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
    struct stat info {};
    if (!folder || ::fstat(folder.get(), &info) != 0 || info.st_uid != ::geteuid()) continue;
    // Held: a launcher, or a job's helpers, still use it.
    if (::flock(folder.get(), LOCK_EX | LOCK_NB) != 0) continue;
    UniqueFd events(::openat(folder.get(), "cgroup.events", O_RDONLY | O_CLOEXEC));
    const auto text = events ? read_text(events.get()) : std::nullopt;
    if (!text || text->find("populated 0") == std::string::npos) continue;
    // Nobody holds it and nothing runs in it. A probe is left by a launcher that ended during
    // its look; a job's cgroup with cgroups below it, by members that made them. A job's cgroup
    // with none below it is either one a launcher has only just made (and is about to hold), or
    // one the record of the launcher that made it names: it is left to that record.
    if (probe || !child_cgroups(folder.get()).empty()) (void)remove_cgroup_tree(place.get(), name);
  }
}

}  // namespace zel::os
