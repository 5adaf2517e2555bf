// A bench run leaves nothing behind however it ends: its scratch folder is removed and every
// process it started ended, whether it returns, aborts, or its supervising process or the run
// itself is stopped or killed outright; a folder that a run killed with its whole process list
// left is removed by the next run, and a folder whose run still holds it is not.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>

#include "support/temp_home.h"
#include "support/waits.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kLimit = 30s;

// One run of the probe bench, with the temporary folder `base`.
struct ProbeRun {
  ProbeRun(const fs::path& base, const std::string& how) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    supervisor = ::fork();
    if (supervisor == 0) {
      ::dup2(out[1], 1);
      ::setenv("TMPDIR", base.c_str(), 1);
      ::execl(ZEL_SCRATCH_RUN_PROBE, ZEL_SCRATCH_RUN_PROBE, how.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    std::istringstream words(line);
    std::string ready;
    int supervising = 0;
    words >> ready >> folder >> supervising >> run >> child >> grandchild;
    started = ready == "ready" && supervising == supervisor;
  }

  // The supervisor's end: its exit status, or 128 + the signal that ended it.
  int wait_end() {
    int status = 0;
    ::waitpid(supervisor, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  bool all_gone() const {
    const auto deadline = std::chrono::steady_clock::now() + kLimit;
    for (const pid_t pid : {run, child, grandchild})
      if (!zel::testing::wait_process_ended(pid, deadline)) return false;
    return zel::testing::wait_file_state(folder, [&] { return !fs::exists(folder); }, deadline);
  }

  pid_t supervisor = -1;
  pid_t run = -1, child = -1, grandchild = -1;
  fs::path folder;
  bool started = false;
};

TEST(ScratchRun, NothingIsLeftHoweverTheRunEnds) {
  const struct {
    const char* name;
    const char* how;
    int signal_number;  // sent to...
    bool to_run;        // ...the run, else to the supervising process
    int status;         // the supervising process's end
  } cases[] = {
      {"a return", "exit 3", 0, false, 3},
      {"an abort", "abort", 0, false, 128 + SIGABRT},
      {"SIGTERM to the bench", "wait", SIGTERM, false, 128 + SIGTERM},
      {"SIGINT to the bench", "wait", SIGINT, false, 128 + SIGINT},
      {"SIGKILL to the bench", "wait", SIGKILL, false, 128 + SIGKILL},
      {"SIGKILL to the run", "wait", SIGKILL, true, 128 + SIGKILL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    zel::testing::TempHome home;
    ProbeRun probe(home.root(), c.how);
    ASSERT_TRUE(probe.started);
    EXPECT_EQ(probe.folder.parent_path(), home.root());
    if (c.signal_number != 0) {
      ASSERT_EQ(::kill(c.to_run ? probe.run : probe.supervisor, c.signal_number), 0);
    }
    EXPECT_EQ(probe.wait_end(), c.status);
    EXPECT_TRUE(probe.all_gone());
  }
}

TEST(ScratchRun, TheNextRunRemovesOnlyFoldersWhoseRunIsGone) {
  zel::testing::TempHome home;
  const fs::path left = home.root() / "zel-bench-run.window_bench.AbCdEf";
  const fs::path held = home.root() / "zel-bench-run.window_bench.GhIjKl";
  const fs::path other = home.root() / "zel-bench-other";
  for (const auto& folder : {left, held, other}) fs::create_directories(folder / "inside");
  const int lock = ::open(held.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);

  ProbeRun probe(home.root(), "exit 0");
  ASSERT_TRUE(probe.started);
  EXPECT_EQ(probe.wait_end(), 0);
  EXPECT_FALSE(fs::exists(left));
  EXPECT_TRUE(fs::exists(held / "inside"));
  EXPECT_TRUE(fs::exists(other / "inside"));
  ::close(lock);
}

}  // namespace
