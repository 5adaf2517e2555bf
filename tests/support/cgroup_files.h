// What the cgroup test helpers share: the cgroup mounts of this process's mount namespace, the
// cgroup a process belongs to in each hierarchy, and writing one control file.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace zel::testing {

// One cgroup mount: "cgroup" (v1, with its controllers among the options) or "cgroup2".
struct CgroupMount {
  std::string type;
  std::string options;  // the super-block options: a v1 hierarchy's controllers
  std::string root;     // the part of the hierarchy it shows
  std::filesystem::path point;

  // Where the hierarchy's `path` lies below this mount; nothing when it shows no such path.
  std::optional<std::filesystem::path> folder_of(const std::string& path) const {
    if (root == "/") return point / std::filesystem::path(path).relative_path();
    if (path == root || path.starts_with(root + "/"))
      return point / std::filesystem::path(path.substr(root.size())).relative_path();
    return std::nullopt;
  }
};

inline std::vector<CgroupMount> cgroup_mounts() {
  std::vector<CgroupMount> mounts;
  std::ifstream info("/proc/self/mountinfo");
  for (std::string line; std::getline(info, line);) {
    std::istringstream fields(line);
    std::vector<std::string> parts;
    for (std::string part; fields >> part;) parts.push_back(part);
    const auto separator = std::find(parts.begin(), parts.end(), "-");
    if (parts.size() < 5 || separator == parts.end() || parts.end() - separator < 4) continue;
    if (*(separator + 1) != "cgroup" && *(separator + 1) != "cgroup2") continue;
    mounts.push_back({*(separator + 1), *(separator + 3), parts[3], parts[4]});
  }
  return mounts;
}

// The cgroup of `pid` in the hierarchy whose line in /proc/<pid>/cgroup names `controllers` ("" for
// cgroup v2, "pids", "freezer"...); empty when there is none.
inline std::string cgroup_path_of(pid_t pid, const std::string& controllers) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/cgroup");
  for (std::string line; std::getline(file, line);) {
    const auto first = line.find(':');
    const auto second = line.find(':', first + 1);
    if (first != std::string::npos && second != std::string::npos &&
        line.substr(first + 1, second - first - 1) == controllers)
      return line.substr(second + 1);
  }
  return {};
}

inline bool write_control_file(const std::filesystem::path& path, const std::string& text) {
  std::ofstream file(path);
  file << text;
  file.flush();
  return static_cast<bool>(file);
}

}  // namespace zel::testing
