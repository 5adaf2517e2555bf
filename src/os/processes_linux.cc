#include "os/processes.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>

#include <algorithm>
#include <charconv>
#include <memory>
#include <string>
#include <vector>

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

// The comm file of one process without its line end.
bool read_command_name(int proc_fd, std::string_view pid_name, std::string& out) {
  if (!read_small_file(proc_fd, pid_name, "comm", out)) return false;
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return true;
}

template <class Number>
bool parse_number(std::string_view text, Number& out) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
  return error == std::errc() && end == text.data() + text.size();
}

// "pid (name) state parent group session tty tpgid flags minflt cminflt majflt cmajflt utime
// stime cutime cstime priority nice threads itrealvalue starttime ...". The name may itself hold
// spaces and parentheses, so the fields are counted from the last ")".
bool parse_stat(pid_t pid, const std::string& text, ProcessEntry& entry) {
  const std::size_t open = text.find('(');
  const std::size_t close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return false;
  std::vector<std::string_view> fields;
  std::string_view rest = std::string_view(text).substr(close + 1);
  while (!rest.empty() && fields.size() < 20) {
    const std::size_t start = rest.find_first_not_of(" \n");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const std::size_t end = rest.find_first_of(" \n");
    fields.push_back(rest.substr(0, end));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
  }
  // fields[0] is the state, [1] the parent, [2] the group, [3] the session, [19] the start time.
  if (fields.size() < 20 || fields[0].size() != 1) return false;
  entry.pid = pid;
  entry.ended = fields[0][0] == 'Z' || fields[0][0] == 'X' || fields[0][0] == 'x';
  entry.name = std::string_view(text).substr(open + 1, close - open - 1);
  return parse_number(fields[1], entry.parent) && parse_number(fields[2], entry.group) &&
         parse_number(fields[3], entry.session) &&
         parse_number(fields[19], entry.start_time);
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
                                 const std::function<bool(pid_t, std::string_view)>& visit) {
  std::string name;
  return walk(proc_root, [&](int proc_fd, std::string_view entry_name, pid_t pid) {
    return !read_command_name(proc_fd, entry_name, name) || visit(pid, name);
  });
}

SysResult<void> for_each_process(const std::filesystem::path& proc_root,
                                 const std::function<bool(const ProcessEntry&)>& visit) {
  std::string text;
  return walk(proc_root, [&](int proc_fd, std::string_view entry_name, pid_t pid) {
    ProcessEntry entry;
    return !read_small_file(proc_fd, entry_name, "stat", text) || !parse_stat(pid, text, entry) || visit(entry);
  });
}

std::optional<ProcessEntry> read_process_entry(const std::filesystem::path& proc_root, pid_t pid,
                                               std::string& name_buffer) {
  UniqueFd proc(::open(proc_root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!proc) return std::nullopt;
  ProcessEntry entry;
  if (!read_small_file(proc.get(), std::to_string(pid), "stat", name_buffer) || !parse_stat(pid, name_buffer, entry))
    return std::nullopt;
  return entry;
}

}  // namespace zel::os
