#include "os/processes.h"

#include "os/process_table.h"
#include "os/user.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <vector>

extern char** environ;

namespace zel::os {

namespace {

struct DirCloser {
  void operator()(DIR* dir) const noexcept { ::closedir(dir); }
};

// A process folder is named by its decimal pid; everything else under /proc is something else.
bool parse_pid(std::string_view name, pid_t& pid) {
  if (name.empty() || !std::ranges::all_of(name, [](char c) { return c >= '0' && c <= '9'; })) return false;
  const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
  return error == std::errc() && end == name.data() + name.size() && pid > 0;
}

// One small file of a process folder, read in one go; false when the process is gone or the file
// cannot be read.
bool read_small_file(int proc_fd, std::string_view pid_name, const char* file, std::string& out) {
  const std::string path = std::string(pid_name) + "/" + file;
  UniqueFd fd(::openat(proc_fd, path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return false;
  char buffer[1024];
  ssize_t n;
  do {
    n = ::read(fd.get(), buffer, sizeof(buffer));
  } while (n < 0 && errno == EINTR);
  if (n < 0) return false;
  out.assign(buffer, static_cast<std::size_t>(n));
  return true;
}

template <class Number>
bool parse_number(std::string_view text, Number& out) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
  return error == std::errc() && end == text.data() + text.size();
}

// The real and effective user of a status file's "Uid:" line (real, effective, saved, file system).
bool parse_owner(std::string_view status, uid_t& real, uid_t& effective) {
  constexpr std::string_view kUid = "\nUid:";
  const std::size_t at = status.find(kUid);
  if (at == std::string_view::npos) return false;
  std::string_view rest = status.substr(at + kUid.size());
  rest = rest.substr(0, rest.find('\n'));
  uid_t ids[2];
  for (uid_t& id : ids) {
    const std::size_t start = rest.find_first_not_of(" \t");
    if (start == std::string_view::npos) return false;
    rest.remove_prefix(start);
    const std::size_t end = std::min(rest.find_first_of(" \t"), rest.size());
    if (!parse_number(rest.substr(0, end), id)) return false;
    rest.remove_prefix(end);
  }
  real = ids[0];
  effective = ids[1];
  return true;
}

ProcessEntry entry_of(pid_t pid, const zel_proc_stat& stat) {
  ProcessEntry entry;
  entry.pid = pid;
  entry.parent = stat.parent;
  entry.group = stat.group;
  entry.session = stat.session;
  entry.start_time = stat.start_time;
  entry.ended = zel_proc_stat_ended(&stat) != 0;
  entry.name = std::string_view(stat.name, stat.name_length);
  return entry;
}

// One process's stat line, read into `buffer` (which the entry's name then points into) by the
// parser the keeper uses as well; false when the process is gone or its line is not understood.
bool read_entry(int proc_fd, pid_t pid, std::string& buffer, ProcessEntry& entry) {
  buffer.resize(1024);
  zel_proc_stat stat{};
  if (!zel_proc_stat_read(proc_fd, pid, buffer.data(), buffer.size(), &stat)) return false;
  entry = entry_of(pid, stat);
  return true;
}

template <class Visit>
SysResult<void> walk(const std::filesystem::path& proc_root, Visit&& visit) {
  std::unique_ptr<DIR, DirCloser> dir(::opendir(proc_root.c_str()));
  if (!dir) return unexpected(Errno{errno});
  const int proc_fd = ::dirfd(dir.get());
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) return unexpected(Errno{errno});
      return {};
    }
    pid_t pid = 0;
    const std::string_view entry_name(entry->d_name);
    if (!parse_pid(entry_name, pid)) continue;
    if (!visit(proc_fd, entry_name, pid)) return {};
  }
}

}  // namespace

SysResult<void> for_each_process(const std::filesystem::path& proc_root,
                                 const std::function<bool(const ProcessEntry&)>& visit) {
  std::string text;
  return walk(proc_root, [&](int proc_fd, std::string_view, pid_t pid) {
    ProcessEntry entry;
    return !read_entry(proc_fd, pid, text, entry) || visit(entry);
  });
}

namespace {

// Half of the open-file limit at most, and never more than a desktop's process list needs: the
// launcher's own files, sockets and pipes keep the rest (about 70 at rest, the web engine's
// included). With the limit most desktops give (1024) that holds the files of about 500
// processes; each process beyond them costs an open, a read and a close on every walk instead of
// one read.
std::size_t default_held_limit() {
  constexpr std::size_t kMostHeld = 1024;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return kMostHeld;
  return std::min<std::size_t>(kMostHeld, static_cast<std::size_t>(limit.rlim_cur) / 2);
}

// A name read from a comm file, without its line end.
std::string_view comm_text(const char* buffer, ssize_t length) {
  std::string_view name(buffer, static_cast<std::size_t>(length));
  if (!name.empty() && name.back() == '\n') name.remove_suffix(1);
  return name;
}

ssize_t read_at_start(int fd, char* buffer, std::size_t size) {
  ssize_t n;
  do {
    n = ::pread(fd, buffer, size, 0);
  } while (n < 0 && errno == EINTR);
  return n;
}

}  // namespace

ProcessNameScanner::ProcessNameScanner(std::filesystem::path proc_root, ProcessScanOptions options)
    : root_(std::move(proc_root)), options_(std::move(options)), entries_(32 * 1024) {
  if (options_.held_limit == kDefaultHeldLimit) options_.held_limit = default_held_limit();
}

ProcessNameScanner::ProcessNameScanner(std::filesystem::path proc_root, std::size_t held_limit)
    : ProcessNameScanner(std::move(proc_root), ProcessScanOptions{.held_limit = held_limit}) {}

namespace {

// A stat file's short name, start time and whether it is a kernel thread's: its flags carry
// PF_KTHREAD. False when the text is no stat line.
bool parse_first_look(std::string_view text, std::string_view& name, unsigned long long& start_time, bool& kernel) {
  constexpr unsigned long kKernelThreadFlag = 0x00200000;
  zel_proc_stat stat{};
  if (!zel_proc_stat_parse(text.data(), text.size(), &stat)) return false;
  name = std::string_view(stat.name, stat.name_length);
  start_time = stat.start_time;
  kernel = (stat.flags & kKernelThreadFlag) != 0;
  return true;
}

// The text of a small file read through a held descriptor, from its start; none when it cannot be read.
std::optional<std::string_view> read_held(int fd, char* buffer, std::size_t size) {
  const ssize_t n = read_at_start(fd, buffer, size);
  if (n <= 0) return std::nullopt;
  return std::string_view(buffer, static_cast<std::size_t>(n));
}

// The last pid given out, the fifth field of a loadavg file ("0.00 0.01 0.05 1/123 4567").
std::optional<pid_t> last_given_pid(std::string_view loadavg) {
  while (!loadavg.empty() && (loadavg.back() == '\n' || loadavg.back() == ' ')) loadavg.remove_suffix(1);
  const std::size_t space = loadavg.rfind(' ');
  pid_t pid = 0;
  if (space == std::string_view::npos || !parse_number(loadavg.substr(space + 1), pid)) return std::nullopt;
  return pid;
}

// An uptime file's first field in clock ticks ("12345.67 ...", seconds with two decimals).
std::optional<unsigned long long> uptime_ticks(std::string_view uptime) {
  const std::size_t dot = uptime.find('.');
  if (dot == std::string_view::npos || dot + 3 > uptime.size()) return std::nullopt;
  unsigned long long seconds = 0, hundredths = 0;
  if (!parse_number(uptime.substr(0, dot), seconds) || !parse_number(uptime.substr(dot + 1, 2), hundredths))
    return std::nullopt;
  const auto ticks_per_second = static_cast<unsigned long long>(::sysconf(_SC_CLK_TCK));
  return seconds * ticks_per_second + hundredths * ticks_per_second / 100;
}

}  // namespace

UniqueFd ProcessNameScanner::open_comm(std::string_view pid_name) const {
  static constexpr std::string_view kComm = "/comm";
  char path[32];
  if (pid_name.size() + kComm.size() >= sizeof(path)) return UniqueFd();
  std::memcpy(path, pid_name.data(), pid_name.size());
  std::memcpy(path + pid_name.size(), kComm.data(), kComm.size());
  path[pid_name.size() + kComm.size()] = '\0';
  return UniqueFd(::openat(dir_.get(), path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
}

UniqueFd ProcessNameScanner::open_comm(pid_t pid) const {
  char digits[16];
  const auto [end, error] = std::to_chars(digits, digits + sizeof(digits), pid);
  if (error != std::errc()) return UniqueFd();
  return open_comm(std::string_view(digits, static_cast<std::size_t>(end - digits)));
}

bool ProcessNameScanner::read_comm(int fd, std::string_view& name) {
  const ssize_t n = read_at_start(fd, name_, sizeof(name_));
  if (n < 0) return false;
  name = comm_text(name_, n);
  return true;
}

SysResult<void> ProcessNameScanner::open_list() {
  if (dir_) return {};
  dir_ = UniqueFd(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_) return unexpected(Errno{errno});
  if (options_.held_limit == 0) return {};  // one-shot walks: the whole list every time
  // The last pid given out is counted per pid namespace, the caller's: it says nothing of a list
  // of another namespace, whose "self" does not name the caller.
  char self[32];
  const ssize_t n = ::readlinkat(dir_.get(), "self", self, sizeof(self));
  if (n > 0 && std::string_view(self, static_cast<std::size_t>(n)) == std::to_string(::getpid()))
    last_pid_ = UniqueFd(::openat(dir_.get(), "loadavg", O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (options_.spread > 1) uptime_ = UniqueFd(::openat(dir_.get(), "uptime", O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  struct statfs system {};
  proc_file_system_ = ::fstatfs(dir_.get(), &system) == 0 && system.f_type == PROC_SUPER_MAGIC;
  return {};
}

std::optional<pid_t> ProcessNameScanner::last_given() {
  char text[128];
  if (!last_pid_) return std::nullopt;
  const auto loadavg = read_held(last_pid_.get(), text, sizeof(text));
  return loadavg ? last_given_pid(*loadavg) : std::nullopt;
}

std::optional<unsigned long long> ProcessNameScanner::list_clock() {
  if (!uptime_) return std::nullopt;
  char text[128];
  const auto uptime = read_held(uptime_.get(), text, sizeof(text));
  return uptime ? uptime_ticks(*uptime) : std::nullopt;
}

namespace {

// Reads the list of `dir` from `position` (0: its start), calling visit(entry name, pid, folder
// inode, position after the entry) for every process folder until it answers false; an error when
// the list cannot be read.
template <class Visit>
SysResult<void> read_list(UniqueFd& dir, std::span<char> entries, off_t position, Visit&& visit) {
  if (::lseek(dir.get(), position, SEEK_SET) != position) {
    const int error = errno;
    dir.reset();
    return unexpected(Errno{error});
  }
  for (;;) {
    const ssize_t got = ::getdents64(dir.get(), entries.data(), entries.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return unexpected(Errno{errno});
    }
    if (got == 0) return {};
    for (ssize_t offset = 0; offset < got;) {
      const auto* entry = reinterpret_cast<const dirent64*>(entries.data() + offset);
      offset += entry->d_reclen;
      pid_t pid = 0;
      const std::string_view entry_name(entry->d_name);
      if (parse_pid(entry_name, pid) && !visit(entry_name, pid, entry->d_ino, entry->d_off)) return {};
    }
  }
}

}  // namespace

void ProcessNameScanner::first_look(std::string_view pid_name, pid_t pid, ino_t folder, std::vector<Known>& into) {
  ++cost_.first_looks;
  std::string_view name;
  unsigned long long start_time = 0;
  bool kernel = false;
  if (read_small_file(dir_.get(), pid_name, "stat", stat_) && parse_first_look(stat_, name, start_time, kernel)) {
    into.push_back(Known{pid, folder, UniqueFd(), kernel, false, start_time, now_, walk_, walk_, std::string(name)});
    return;
  }
  // No stat file (a list a test laid out): by the name file alone.
  UniqueFd fd = open_comm(pid_name);
  if (!fd || !read_comm(fd.get(), name)) return;
  const bool hold = held_ < options_.held_limit;
  if (hold) ++held_;
  into.push_back(Known{pid, folder, hold ? std::move(fd) : UniqueFd(), false, false, std::nullopt, now_, walk_,
                       walk_, std::string(name)});
}

void ProcessNameScanner::note_listed(std::string_view pid_name, pid_t pid, ino_t folder, std::vector<Known>& fresh) {
  ++cost_.folders;
  const auto at = std::ranges::lower_bound(known_, pid, {}, &Known::pid);
  if (at != known_.end() && at->pid == pid && at->folder == folder) {
    at->listed = walk_;
  } else {
    // New, or another process holds the pid now (a whole listing drops the old entry).
    if (at != known_.end() && at->pid == pid) at->listed = 0;
    first_look(pid_name, pid, folder, fresh);
  }
}

void ProcessNameScanner::take_fresh(std::vector<Known>& fresh) {
  // A partial listing keeps the entries it did not show, but not those whose pid a new process took.
  std::erase_if(known_, [this](const Known& known) {
    if (known.listed != 0) return false;
    if (known.comm) --held_;
    return true;
  });
  if (fresh.empty()) return;
  std::ranges::sort(fresh, {}, &Known::pid);
  const auto middle = static_cast<std::ptrdiff_t>(known_.size());
  known_.insert(known_.end(), std::make_move_iterator(fresh.begin()), std::make_move_iterator(fresh.end()));
  std::inplace_merge(known_.begin(), known_.begin() + middle, known_.end(),
                     [](const Known& a, const Known& b) { return a.pid < b.pid; });
}

SysResult<void> ProcessNameScanner::list_whole() {
  cost_.listed = true;
  std::vector<Known> fresh;
  // How the kernel's list numbers its places: the place of a process folder is its pid plus a
  // constant, which lets a later listing begin after a given pid. Learnt anew from every whole
  // listing, and used only while each folder follows the one before it by pid at that constant.
  std::optional<off_t> place_after_previous;
  pid_t previous = 0;
  bool ordered = true;
  std::optional<off_t> offset;
  auto read = read_list(dir_, entries_, 0, [&](std::string_view pid_name, pid_t pid, ino_t folder, off_t after) {
    if (place_after_previous) {
      const off_t found = *place_after_previous - pid;
      ordered = ordered && pid > previous && (!offset || *offset == found);
      offset = found;
    }
    place_after_previous = after;
    previous = pid;
    note_listed(pid_name, pid, folder, fresh);
    return true;
  });
  if (!read) return read;
  place_offset_ = ordered && proc_file_system_ ? offset : std::nullopt;
  // A whole listing: the processes it did not show have ended.
  std::erase_if(known_, [this](const Known& known) {
    if (known.listed == walk_) return false;
    if (known.comm) --held_;
    return true;
  });
  take_fresh(fresh);
  return {};
}

SysResult<void> ProcessNameScanner::list_given(pid_t after, pid_t through) {
  cost_.listed = true;
  std::vector<Known> fresh;
  bool ordered = true;
  // A small read: the folders after `after` are the few processes that started since.
  auto read = read_list(dir_, std::span(entries_).first(kPartialListingBytes), *place_offset_ + after + 1,
                        [&](std::string_view pid_name, pid_t pid, ino_t folder, off_t) {
                          if (pid <= after) {
                            ordered = false;
                            return false;
                          }
                          if (pid > through) return false;
                          note_listed(pid_name, pid, folder, fresh);
                          return true;
                        });
  if (!read) return read;
  take_fresh(fresh);
  if (!ordered) return list_whole();
  return {};
}

bool ProcessNameScanner::due(const Known& known) const {
  if (known.kernel || known.read == walk_) return false;
  if (options_.spread <= 1 || !now_ || !known.start_time || !known.read_at) return true;
  if (static_cast<std::uint64_t>(known.pid) % options_.spread == walk_ % options_.spread) return true;
  if (options_.age_share == 0) return false;
  const unsigned long long start = *known.start_time, read = *known.read_at, now = *now_;
  if (start > read || read > now) return true;  // a clock that does not agree with itself
  return (now - read) * options_.age_share >= read - start;
}

bool ProcessNameScanner::read_again(Known& known) {
  ++cost_.names_read;
  std::string_view name;
  bool read = false;
  if (known.comm) {
    read = read_comm(known.comm.get(), name);
  } else if (UniqueFd fd = open_comm(known.pid)) {
    read = read_comm(fd.get(), name);
    if (read && held_ < options_.held_limit) {
      known.comm = std::move(fd);
      ++held_;
    }
  }
  if (!read) {
    known.ended = true;
    return false;
  }
  known.name.assign(name);
  known.read = walk_;
  known.read_at = now_;
  return true;
}

SysResult<void> ProcessNameScanner::one_shot(const std::function<bool(pid_t, std::string_view)>& visit) {
  ++walk_;
  cost_ = {.listed = true};
  return read_list(dir_, entries_, 0, [&](std::string_view pid_name, pid_t pid, ino_t, off_t) {
    UniqueFd fd = open_comm(pid_name);
    std::string_view name;
    if (!fd || !read_comm(fd.get(), name)) return true;
    ++cost_.names_read;
    return visit(pid, name);
  });
}

SysResult<void> ProcessNameScanner::update_list() {
  // The last given pid is read before the list, so that a process that starts while the list is
  // read is listed again by the next walk.
  const std::optional<pid_t> given = last_given();
  const std::optional<pid_t> seen = std::exchange(last_given_seen_, given);
  SysResult<void> listed;
  if (given && seen && *given == *seen && !known_.empty()) return {};
  // The pids go up until they wrap around, and a partial listing drops nothing: a whole one now
  // and then lets go of the kernel's threads that ended, which are never read.
  if (given && seen && *given > *seen && place_offset_ && walk_ % kWholeListingEvery != 0)
    listed = list_given(*seen, *given);
  else
    listed = list_whole();
  if (!listed) last_given_seen_.reset();
  return listed;
}

SysResult<void> ProcessNameScanner::for_each_process(const std::function<bool(pid_t, std::string_view)>& visit) {
  if (auto opened = open_list(); !opened) return opened;
  if (options_.held_limit == 0) return one_shot(visit);
  ++walk_;
  cost_ = {};
  now_ = list_clock();  // none unless the reads are shared out
  if (auto listed = update_list(); !listed) return listed;
  for (Known& known : known_) {
    if (due(known)) read_again(known);
  }
  std::erase_if(known_, [this](const Known& known) {
    if (!known.ended) return false;
    if (known.comm) --held_;
    return true;
  });
  for (const Known& known : known_) {
    if (!known.kernel && !visit(known.pid, known.name)) return {};
  }
  return {};
}

std::optional<ProcessNameScanner::Owned> ProcessNameScanner::owner_of(pid_t pid) {
  if (!dir_) return std::nullopt;
  // The folder's descriptor stays bound to the process it was opened for: once that process has
  // ended, reads through it fail even if its pid names another process by then.
  const std::string pid_name = std::to_string(pid);
  UniqueFd process(::openat(dir_.get(), pid_name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!process) return std::nullopt;
  std::string status;
  Owned owned;
  if (!read_small_file(process.get(), ".", "status", status) || !parse_owner(status, owned.real, owned.effective))
    return std::nullopt;
  UniqueFd comm(::openat(process.get(), "comm", O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!comm || !read_comm(comm.get(), owned.name)) return std::nullopt;
  return owned;
}

// A one-shot walk holds no comm files: each is opened, read and closed.
SysResult<void> for_each_process(const std::filesystem::path& proc_root,
                                 const std::function<bool(pid_t, std::string_view)>& visit) {
  return ProcessNameScanner(proc_root, 0).for_each_process(visit);
}

namespace {

std::optional<std::vector<ProcessEntry>> below(const std::filesystem::path& proc_root, pid_t root, bool whole_tree) {
  UniqueFd proc(::open(proc_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!proc) return std::nullopt;
  std::vector<ProcessEntry> found;
  zel_pid_list pending{};
  const int walked = zel_descendants_walk(
      proc.get(), root, whole_tree ? 1 : 0, &pending,
      [](void* context, const zel_proc_stat* stat) {
        ProcessEntry entry = entry_of(stat->pid, *stat);
        entry.name = {};  // it points into the walk's buffer
        static_cast<std::vector<ProcessEntry>*>(context)->push_back(entry);
        return 1;
      },
      &found);
  zel_pid_list_free(&pending);
  if (walked == 0) return std::nullopt;
  return found;
}

}  // namespace

std::optional<std::vector<ProcessEntry>> descendants_of(const std::filesystem::path& proc_root, pid_t root) {
  return below(proc_root, root, true);
}

std::optional<std::vector<ProcessEntry>> children_of(const std::filesystem::path& proc_root, pid_t parent) {
  return below(proc_root, parent, false);
}

std::optional<ProcessEntry> read_process_entry(const std::filesystem::path& proc_root, pid_t pid,
                                               std::string& name_buffer) {
  UniqueFd proc(::open(proc_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!proc) return std::nullopt;
  ProcessEntry entry;
  if (!read_entry(proc.get(), pid, name_buffer, entry)) return std::nullopt;
  return entry;
}

std::optional<UniqueFd> open_own_process(const ProcessIdentity& identity) {
  if (identity.pid <= 0) return std::nullopt;
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, identity.pid, 0)));
  if (!pidfd) return std::nullopt;
  // Read after the pidfd was taken: a process that holds the pid now with this start time is the
  // one remembered, and it held the pid already when the pidfd was opened (no process gets its
  // pid back), so the pidfd is on it.
  std::string text;
  const auto entry = read_process_entry(kProcRoot, identity.pid, text);
  // A zombie has ended already; only its exit status is left for its parent.
  if (!entry || entry->start_time != identity.start_time || entry->ended) return std::nullopt;
  UniqueFd proc(::open(kProcRoot, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  uid_t real = 0, effective = 0;
  if (!proc || !read_small_file(proc.get(), std::to_string(identity.pid), "status", text) ||
      !parse_owner(text, real, effective))
    return std::nullopt;
  const uid_t self = effective_uid();
  if (real != self || effective != self) return std::nullopt;
  return pidfd;
}

int exec_held_program(int program, char* const argv[]) {
  ::execveat(program, "", argv, environ, AT_EMPTY_PATH);
  return errno;
}

namespace {

// Whether the signal set a "SigPnd:" or "ShdPnd:" line of a status file shows holds SIGKILL.
bool kill_pending(std::string_view status, std::string_view key) {
  const std::size_t at = status.find(key);
  if (at == std::string_view::npos) return false;
  std::uint64_t mask = 0;
  const char* first = status.data() + at + key.size();
  while (first < status.data() + status.size() && (*first == ' ' || *first == '\t')) ++first;
  (void)std::from_chars(first, status.data() + status.size(), mask, 16);
  return (mask >> (SIGKILL - 1) & 1u) != 0;
}

}  // namespace

bool own_process_lives_on(const ProcessIdentity& identity) {
  const auto pidfd = open_own_process(identity);
  if (!pidfd) return false;
  UniqueFd proc(::open(kProcRoot, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!proc) return true;
  const std::string pid_name = std::to_string(identity.pid);
  // Its end begun: the kernel's PF_EXITING on its main thread.
  constexpr unsigned long kExiting = 0x4;
  char line[1024];
  zel_proc_stat stat{};
  if (zel_proc_stat_read(proc.get(), identity.pid, line, sizeof(line), &stat) &&
      (zel_proc_stat_ended(&stat) || (stat.flags & kExiting) != 0))
    return false;
  // Killed: a SIGKILL stays pending on the process (ShdPnd) until it has ended. Read after the
  // pidfd was taken, so the status is the remembered process's as long as the pidfd shows it
  // running.
  std::string status;
  if (!read_small_file(proc.get(), pid_name, "status", status)) return false;
  if (kill_pending(status, "\nShdPnd:") || kill_pending(status, "\nSigPnd:")) return false;
  pollfd ended{pidfd->get(), POLLIN, 0};
  return ::poll(&ended, 1, 0) == 0;
}

std::optional<SignalDisposition> signal_disposition(pid_t pid, int signal) {
  if (signal < 1 || signal > 64) return std::nullopt;
  const std::string path = "/proc/" + std::to_string(pid) + "/status";
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  char buffer[4096];
  std::string text;
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  // "Name: value" lines; the masks are hexadecimal, bit N-1 for signal N.
  const auto field = [&](std::string_view name) -> std::optional<std::string_view> {
    const std::string key = "\n" + std::string(name) + ":";
    std::size_t at = text.find(key);
    if (at == std::string::npos) return std::nullopt;
    at += key.size();
    while (at < text.size() && (text[at] == '\t' || text[at] == ' ')) ++at;
    const std::size_t end = text.find('\n', at);
    return std::string_view(text).substr(at, end == std::string::npos ? std::string::npos : end - at);
  };
  const auto has_signal = [&](std::string_view name) -> std::optional<bool> {
    const auto value = field(name);
    unsigned long long mask = 0;
    if (!value || std::from_chars(value->data(), value->data() + value->size(), mask, 16).ec != std::errc())
      return std::nullopt;
    return (mask >> (signal - 1)) & 1ULL;
  };
  const auto state = field("State");
  if (!state || state->empty() || (*state)[0] == 'Z' || (*state)[0] == 'X') return std::nullopt;
  const auto ignored = has_signal("SigIgn");
  const auto caught = has_signal("SigCgt");
  const auto blocked = has_signal("SigBlk");
  if (!ignored || !caught || !blocked) return std::nullopt;
  if (*ignored) return SignalDisposition::Ignored;
  if (*caught || *blocked) return SignalDisposition::Taken;
  return SignalDisposition::Default;
}

}  // namespace zel::os
