// A pids cgroup of the test's own: a cap on how many tasks (processes and threads together) what
// runs in it may have, for tests of what a program does when the system refuses it a thread or a
// process. Made below the test's own pids cgroup, in the cgroup v1 pids hierarchy or a cgroup v2
// one whose parent lets it have the pids controller; none where neither can be had (a user that
// may make no cgroups there), and the test skips then. A process enters it before it starts
// anything (a forked child, before its exec). Removed once what ran in it has ended.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>
#include <algorithm>
#include <iterator>

#include "os/unique_fd.h"
#include "support/cgroup_files.h"

namespace zel::testing {

class PidsLimit {
 public:
  // A cgroup whose tasks may number `most` at most.
  static std::optional<PidsLimit> make(int most) {
    static int made = 0;
    // Tests in pid namespaces of their own share pids: a random part keeps their names apart.
    const std::string name =
        "zel-test-pids." + std::to_string(std::random_device{}()) + "." + std::to_string(++made);
    for (const auto& parent : candidate_parents()) {
      std::error_code error;
      const auto folder = parent / name;
      if (!std::filesystem::create_directory(folder, error)) continue;
      PidsLimit limit;
      limit.folder_ = folder;
      if (!write_control_file(folder / "pids.max", std::to_string(most))) continue;
      limit.procs_.reset(::open((folder / "cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC));
      if (limit.procs_) return limit;
    }
    return std::nullopt;
  }

  PidsLimit(PidsLimit&& other) noexcept
      : folder_(std::exchange(other.folder_, std::filesystem::path())), procs_(std::move(other.procs_)) {}
  PidsLimit& operator=(PidsLimit&&) = delete;
  ~PidsLimit() {
    if (folder_.empty()) return;
    // Whatever still runs in it is ended first: a cgroup with tasks cannot be removed.
    for (int round = 0; round < 1000; ++round) {
      const auto left = tasks();
      if (left.empty()) break;
      for (const pid_t pid : left) ::kill(pid, SIGKILL);
      pollfd none{-1, 0, 0};
      (void)::poll(&none, 0, 1);
    }
    std::error_code error;
    std::filesystem::remove(folder_, error);
  }

  // Moves the calling process into it; async-signal-safe, for a forked child.
  bool enter() const { return ::write(procs_.get(), "0", 1) == 1; }
  // Its cgroup.procs, open for writing, for a child that enters it itself.
  int procs() const { return procs_.get(); }

  // The pids in it now.
  std::vector<pid_t> tasks() const {
    std::vector<pid_t> pids;
    std::ifstream file(folder_ / "cgroup.procs");
    for (pid_t pid = 0; file >> pid;) pids.push_back(pid);
    return pids;
  }

  // Runs `body` in a child of its own inside the cgroup and answers its exit status (0-255), or
  // -1 when the child died of a signal or did not end within `limit` (it is killed then). The
  // child must not outlive `body`: it ends with what body answers.
  int run(const std::function<int()>& body, std::chrono::milliseconds limit) const {
    const pid_t child = ::fork();
    if (child < 0) return -1;
    if (child == 0) {
      if (!enter()) ::_exit(120);
      ::_exit(body());
    }
    os::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, child, 0)));
    pollfd ended{pidfd.get(), POLLIN, 0};
    if (!pidfd || ::poll(&ended, 1, static_cast<int>(limit.count())) != 1) ::kill(child, SIGKILL);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  PidsLimit() = default;

  // The test's own pids cgroup: in the v1 pids hierarchy where one is mounted, else its cgroup
  // v2 where the pids controller can be had below it.
  static std::vector<std::filesystem::path> candidate_parents() {
    std::vector<std::filesystem::path> parents;
    for (const CgroupMount& mount : cgroup_mounts()) {
      if (mount.type == "cgroup" && mount.options.find("pids") != std::string::npos) {
        if (auto at = mount.folder_of(cgroup_path_of(::getpid(), "pids"))) parents.push_back(*at);
      } else if (mount.type == "cgroup2") {
        const auto at = mount.folder_of(cgroup_path_of(::getpid(), ""));
        if (!at) continue;
        // The pids controller must be on for the cgroups below it.
        std::ifstream control(*at / "cgroup.subtree_control");
        const std::string enabled((std::istreambuf_iterator<char>(control)), std::istreambuf_iterator<char>());
        if (enabled.find("pids") != std::string::npos || write_control_file(*at / "cgroup.subtree_control", "+pids"))
          parents.push_back(*at);
      }
    }
    return parents;
  }

  std::filesystem::path folder_;
  os::UniqueFd procs_;
};

}  // namespace zel::testing
