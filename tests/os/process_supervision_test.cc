#include "os/process_supervision.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "support/fake_overlay/fake_overlay.h"
#include "support/temp_home.h"
#include "support/test_files.h"

namespace zel::os {
namespace {

using namespace std::chrono_literals;
using zel::testing::eventually;
using zel::testing::FakeOverlay;
using zel::testing::process_alive;

class ProcessSupervisionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = ProcessSpawner::start();
    ASSERT_TRUE(started.has_value());
    spawner_ = *started;
  }

  SpawnRequest request_for(const FakeOverlay& overlay, UniqueFd executable) {
    return SpawnRequest{std::move(executable), overlay.path().string(), {"HOME=/nowhere"},
                        UniqueFd(::open("/usr", O_PATH | O_DIRECTORY | O_CLOEXEC))};
  }

  SupervisedJob spawn(const FakeOverlay& overlay) {
    auto job = spawner_->spawn(request_for(overlay, overlay.open_executable()));
    EXPECT_TRUE(job.has_value());
    if (!job) throw std::runtime_error("spawn failed");
    return std::move(*job);
  }

  bool ends(SupervisedJob& job) {
    return job.wait_main(60s) == MainState::Exited;
  }

  bool empties(SupervisedJob& job) {
    return eventually([&] {
      auto alive = job.any_alive();
      return alive && !*alive;
    });
  }

  zel::testing::TempHome home_;
  std::shared_ptr<ProcessSpawner> spawner_;
};

TEST_F(ProcessSupervisionTest, AHeldProgramRunsOnlyOnceReleasedInAGroupOfItsOwn) {
  FakeOverlay overlay(home_.root() / "overlay", "exit 90");
  SupervisedJob job = spawn(overlay);
  EXPECT_EQ(::getsid(job.pid()), job.pid());
  EXPECT_EQ(::getpgid(job.pid()), job.pid());
  EXPECT_TRUE(job.owned_by_current_user());
  EXPECT_EQ(job.wait_main(50ms), MainState::Running);
  EXPECT_FALSE(overlay.has_file("ready"));

  ASSERT_TRUE(job.release().has_value());
  EXPECT_FALSE(job.release().has_value());
  ASSERT_TRUE(ends(job));
  EXPECT_EQ(job.main_exit_code(), 90u);
  EXPECT_TRUE(overlay.has_file("ready"));
  EXPECT_TRUE(empties(job));
}

TEST_F(ProcessSupervisionTest, ExitCodesOfTheMainProcess) {
  const struct {
    const char* behaviour;
    std::uint32_t code;
  } cases[] = {
      {"exit 0", 0},
      {"exit 1", 1},
      {"exit 90", 90},
      {"segv", kSignalExitFlag | SIGSEGV},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.behaviour);
    FakeOverlay overlay(home_.root() / c.behaviour, c.behaviour);
    SupervisedJob job = spawn(overlay);
    ASSERT_TRUE(job.release().has_value());
    ASSERT_TRUE(ends(job));
    EXPECT_EQ(job.main_exit_code(), c.code);
  }
}

TEST_F(ProcessSupervisionTest, TheImageRunningIsTheHeldDescriptorsEvenWhenThePathIsReplaced) {
  FakeOverlay overlay(home_.root() / "overlay", "hang");
  SupervisedJob job = spawn(overlay);
  std::filesystem::remove(overlay.path());
  zel::testing::write_file(overlay.path(), "#!/bin/sh\nexit 3\n", 0755);
  ASSERT_TRUE(job.release().has_value());
  ASSERT_TRUE(overlay.wait_pid().has_value());
  auto held = job.held_executable_identity();
  auto running = job.running_image_identity();
  ASSERT_TRUE(held && running);
  EXPECT_EQ(held->st_ino, running->st_ino);
  EXPECT_EQ(held->st_dev, running->st_dev);
}

TEST_F(ProcessSupervisionTest, AFailedExecComesBackFromTheReleaseAndLeavesNoProcess) {
  FakeOverlay overlay(home_.root() / "overlay", "exit 0");
  const auto not_a_program = home_.root() / "text";
  zel::testing::write_file(not_a_program, "plain text\n", 0600);
  auto job = spawner_->spawn(request_for(overlay, UniqueFd(::open(not_a_program.c_str(), O_RDONLY | O_CLOEXEC))));
  ASSERT_TRUE(job.has_value());
  const auto released = job->release();
  ASSERT_FALSE(released.has_value());
  EXPECT_EQ(released.error().code, EACCES);
  EXPECT_TRUE(ends(*job));
  EXPECT_TRUE(empties(*job));
}

TEST_F(ProcessSupervisionTest, AnExecutableOpenForWritingIsRefused) {
  FakeOverlay overlay(home_.root() / "overlay", "exit 0");
  auto job = spawner_->spawn(request_for(overlay, UniqueFd(::open(overlay.path().c_str(), O_RDWR | O_CLOEXEC))));
  ASSERT_FALSE(job.has_value());
  EXPECT_EQ(job.error().code, EBADF);
}

TEST_F(ProcessSupervisionTest, DroppingAHeldProgramEndsIt) {
  FakeOverlay overlay(home_.root() / "overlay", "exit 0");
  pid_t pid = 0;
  {
    SupervisedJob job = spawn(overlay);
    pid = job.pid();
    EXPECT_TRUE(process_alive(pid));
  }
  EXPECT_FALSE(process_alive(pid));
  EXPECT_FALSE(overlay.has_file("ready"));
}

TEST_F(ProcessSupervisionTest, AnOrphanedGrandchildStaysInTheJobUntilKilledAndIsReaped) {
  FakeOverlay overlay(home_.root() / "overlay", "grandchild");
  SupervisedJob job = spawn(overlay);
  ASSERT_TRUE(job.release().has_value());
  const auto helper = overlay.wait_pid("helper");
  ASSERT_TRUE(helper.has_value());
  ASSERT_TRUE(ends(job));
  EXPECT_EQ(job.main_exit_code(), 90u);
  auto alive = job.any_alive();
  ASSERT_TRUE(alive.has_value());
  EXPECT_TRUE(*alive);
  EXPECT_EQ(job.members(), std::vector<pid_t>{*helper});

  job.signal_all(SIGTERM);  // ignored by the grandchild
  alive = job.any_alive();
  ASSERT_TRUE(alive.has_value());
  EXPECT_TRUE(*alive);

  job.signal_all(SIGKILL);
  EXPECT_TRUE(empties(job));
  // Reaped, not left as a zombie of ours.
  std::string buffer;
  EXPECT_TRUE(eventually([&] { return !read_process_entry(kProcRoot, *helper, buffer).has_value(); }));
}

TEST_F(ProcessSupervisionTest, AnOrphanThatEscapedTheJobIsCollectedRatherThanLeftAZombie) {
  FakeOverlay overlay(home_.root() / "overlay", "escape");
  SupervisedJob job = spawn(overlay);
  ASSERT_TRUE(job.release().has_value());
  const auto escaped = overlay.wait_pid("helper");
  ASSERT_TRUE(escaped.has_value());
  // Never a member: it left the group before any walk of the job could see it.
  EXPECT_EQ(std::ranges::count(job.members(), *escaped), 0);
  std::string buffer;
  EXPECT_TRUE(eventually([&] { return !read_process_entry(kProcRoot, *escaped, buffer).has_value(); }));
  // The job's own main process is not taken from it.
  EXPECT_EQ(job.wait_main(0ms), MainState::Running);
}

TEST_F(ProcessSupervisionTest, AChildOfTheProgramIsAMemberAndEndsWithIt) {
  FakeOverlay overlay(home_.root() / "overlay", "child");
  SupervisedJob job = spawn(overlay);
  ASSERT_TRUE(job.release().has_value());
  const auto helper = overlay.wait_pid("helper");
  ASSERT_TRUE(helper.has_value());
  ASSERT_TRUE(overlay.wait_pid().has_value());
  auto members = job.members();
  std::ranges::sort(members);
  std::vector<pid_t> expected{job.pid(), *helper};
  std::ranges::sort(expected);
  EXPECT_EQ(members, expected);
  job.signal_all(SIGTERM);
  EXPECT_TRUE(ends(job));
  EXPECT_EQ(job.main_exit_code(), kSignalExitFlag | SIGTERM);
  EXPECT_TRUE(empties(job));
}

}  // namespace
}  // namespace zel::os
