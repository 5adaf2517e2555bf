// Processes held still by the cgroup v1 freezer, for tests of a process that was killed but has
// not ended yet: a task frozen there takes a SIGKILL only once it is thawed, so until then the
// kill stays pending on a process that still runs (not a zombie), as it does for a moment on any
// process killed on a loaded machine. None where no v1 freezer hierarchy can be written (the test
// skips then; the cgroup v2 freezer lets a frozen task die at once). Thawed and removed at the end.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "support/cgroup_files.h"
#include "support/eventually.h"

namespace zel::testing {

class FrozenProcesses {
 public:
  static std::optional<FrozenProcesses> make() {
    static int made = 0;
    for (const CgroupMount& mount : cgroup_mounts()) {
      if (mount.type != "cgroup" || mount.options.find("freezer") == std::string::npos) continue;
      const auto own = mount.folder_of(cgroup_path_of(::getpid(), "freezer"));
      if (!own) continue;
      FrozenProcesses frozen;
      // Tests in pid namespaces of their own share pids: a random part keeps their names apart.
      frozen.folder_ =
          *own / ("zel-test-frozen." + std::to_string(std::random_device{}()) + "." + std::to_string(++made));
      std::error_code error;
      if (!std::filesystem::create_directory(frozen.folder_, error)) {
        frozen.folder_.clear();
        continue;
      }
      return frozen;
    }
    return std::nullopt;
  }

  FrozenProcesses(FrozenProcesses&& other) noexcept : folder_(std::exchange(other.folder_, {})) {}
  FrozenProcesses& operator=(FrozenProcesses&&) = delete;
  ~FrozenProcesses() {
    if (folder_.empty()) return;
    thaw();
    // A thawed killed task ends at once; what else is left goes back to the hierarchy's root.
    (void)eventually([&] {
      for (const pid_t pid : tasks()) write(folder_.parent_path() / "cgroup.procs", std::to_string(pid));
      return tasks().empty();
    });
    std::error_code error;
    std::filesystem::remove(folder_, error);
  }

  bool add(pid_t pid) const { return write(folder_ / "cgroup.procs", std::to_string(pid)); }

  // Freezes what was added and waits until the freezer says all of it is still.
  bool freeze() const {
    if (!write(folder_ / "freezer.state", "FROZEN")) return false;
    // The v1 freezer offers nothing to block on.
    return eventually([&] { return state() == "FROZEN"; });
  }
  void thaw() const { (void)write(folder_ / "freezer.state", "THAWED"); }

 private:
  FrozenProcesses() = default;

  static bool write(const std::filesystem::path& path, const std::string& text) {
    return write_control_file(path, text);
  }
  std::string state() const {
    std::ifstream file(folder_ / "freezer.state");
    std::string text;
    file >> text;
    return text;
  }
  std::vector<pid_t> tasks() const {
    std::vector<pid_t> pids;
    std::ifstream file(folder_ / "cgroup.procs");
    for (pid_t pid = 0; file >> pid;) pids.push_back(pid);
    return pids;
  }

  std::filesystem::path folder_;
};

}  // namespace zel::testing
