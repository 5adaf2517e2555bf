// The stand-in overlay program, set up for one test: a copy in a folder of the test's own with
// its behaviour file beside it (see fake_overlay.c for the behaviours and the files it writes).
// Test binaries that use it depend on the fake_overlay_fixture target and define
// ZEL_FAKE_OVERLAY as the built program's path.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "os/processes.h"
#include "os/unique_fd.h"
#include "support/eventually.h"

namespace zel::testing {

// A process that has not ended; a zombie has.
inline bool process_alive(pid_t pid) {
  std::string buffer;
  const auto entry = os::read_process_entry(os::kProcRoot, pid, buffer);
  return entry && !entry->ended;
}

// The live processes that run `program` (a process's forks run what it runs).
inline std::vector<pid_t> processes_running(const std::filesystem::path& program) {
  std::vector<pid_t> found;
  (void)os::for_each_process(os::kProcRoot, [&](const os::ProcessEntry& entry) {
    std::error_code error;
    const auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(entry.pid) + "/exe", error);
    if (!error && exe == program && !entry.ended) found.push_back(entry.pid);
    return true;
  });
  return found;
}

// Kills whatever still runs `program`, so that a failing test leaves nothing behind that forks
// on; bounded, since such a thing may fork as fast as it is killed.
inline void end_all_running(const std::filesystem::path& program) {
  for (int round = 0; round < 10000; ++round) {
    const auto left = processes_running(program);
    if (left.empty()) return;
    for (const pid_t pid : left) ::kill(pid, SIGKILL);
  }
}

class FakeOverlay {
 public:
  FakeOverlay(const std::filesystem::path& folder, const std::string& behaviour) : folder_(folder) {
    std::filesystem::create_directories(folder_);
    std::filesystem::copy_file(ZEL_FAKE_OVERLAY, path(), std::filesystem::copy_options::overwrite_existing);
    std::ofstream(folder_ / "behaviour") << behaviour << "\n";
  }

  std::filesystem::path path() const { return folder_ / "fake_overlay"; }
  const std::filesystem::path& folder() const { return folder_; }
  os::UniqueFd open_executable() const { return os::UniqueFd(::open(path().c_str(), O_RDONLY | O_CLOEXEC)); }

  // The pid written to a file once the program (or its helper) is set up; nothing when it does
  // not come within the deadline.
  std::optional<pid_t> wait_pid(const std::string& name = "ready") const {
    std::optional<pid_t> pid;
    eventually([&] {
      std::ifstream file(folder_ / name);
      long value = 0;
      if (file >> value) pid = static_cast<pid_t>(value);
      return pid.has_value();
    });
    return pid;
  }
  bool has_file(const std::string& name) const { return std::filesystem::exists(folder_ / name); }

  // The "key=value" lines of the dump, in order.
  std::vector<std::pair<std::string, std::string>> dump() const {
    std::vector<std::pair<std::string, std::string>> lines;
    std::ifstream file(folder_ / "dump");
    std::string line;
    while (std::getline(file, line)) {
      const auto equals = line.find('=');
      lines.emplace_back(line.substr(0, equals), equals == std::string::npos ? "" : line.substr(equals + 1));
    }
    return lines;
  }

 private:
  std::filesystem::path folder_;
};

}  // namespace zel::testing
