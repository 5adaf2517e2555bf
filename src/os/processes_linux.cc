#include "os/processes.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>

#include <algorithm>
#include <charconv>
#include <memory>
#include <string>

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

// The comm file of one process; false when the process is gone or the file cannot be read.
bool read_command_name(int proc_fd, std::string_view pid_name, std::string& out) {
  const std::string path = std::string(pid_name) + "/comm";
  UniqueFd fd(::openat(proc_fd, path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return false;
  char buffer[64];
  ssize_t n;
  do {
    n = ::read(fd.get(), buffer, sizeof(buffer));
  } while (n < 0 && errno == EINTR);
  if (n < 0) return false;
  out.assign(buffer, static_cast<std::size_t>(n));
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return true;
}

}  // namespace

SysResult<void> for_each_process(const std::filesystem::path& proc_root,
                                 const std::function<bool(pid_t, std::string_view)>& visit) {
  std::unique_ptr<DIR, DirCloser> dir(::opendir(proc_root.c_str()));
  if (!dir) return unexpected(Errno{errno});
  const int proc_fd = ::dirfd(dir.get());
  std::string name;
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
    if (!read_command_name(proc_fd, entry_name, name)) continue;
    if (!visit(pid, name)) return {};
  }
}

}  // namespace zel::os
