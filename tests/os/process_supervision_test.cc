#include "os/process_supervision.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>

#include <sys/syscall.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "support/fake_overlay/fake_overlay.h"
#include "support/cgroup_files.h"
#include "support/pids_limit.h"
#include "support/same_user_reader.h"
#include "support/temp_home.h"
#include "support/test_files.h"
#include "support/thread_names.h"
#include "support/waits.h"
#include "os/job_keeper.h"
#include "os/process_supervision_cgroup.h"
#include "os/processes.h"

namespace zel::os {
namespace {

using namespace std::chrono_literals;
using zel::testing::eventually;
using zel::testing::FakeOverlay;
using zel::testing::process_alive;

// The state letter of a process from its stat file ('S' sleeping, 'T' stopped, 'Z' ended and not
// yet reaped...); none once it is gone.
std::optional<char> process_state(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(stat, text);
  // The name in parentheses may hold anything; the state follows its closing one.
  const std::size_t close = text.rfind(')');
  if (close == std::string::npos || close + 2 >= text.size()) return std::nullopt;
  return text[close + 2];
}

// What a link opener does to start a browser: an intermediate child forks the program (which runs
// `body`) and exits, so the program is nobody's child. Its pid, once the intermediate is reaped;
// 0 when something failed.
pid_t start_double_forked(void (*body)()) {
  int written[2];
  if (::pipe(written) != 0) return 0;
  const pid_t intermediate = ::fork();
  if (intermediate == 0) {
    const pid_t program = ::fork();
    if (program == 0) body();
    (void)!::write(written[1], &program, sizeof(program));
    ::_exit(0);
  }
  ::close(written[1]);
  pid_t program = 0;
  if (intermediate < 0 || ::read(written[0], &program, sizeof(program)) != static_cast<ssize_t>(sizeof(program)))
    program = 0;
  ::close(written[0]);
  if (intermediate > 0) ::waitpid(intermediate, nullptr, 0);
  return program;
}

// The end of a pipe a double-forked program waits on until the test closes its other end.
int g_held_open = -1;
int g_held_close = -1;

// What the spawner's thread is blocked in, and whether it sleeps until something happens.
constexpr std::string_view kSpawnerThread = std::string_view("zel-overlay-spawner").substr(0, 15);
std::vector<std::string> spawner_blocked_in() { return zel::testing::thread_blocked_in(kSpawnerThread); }
bool spawner_sleeps_without_timer() { return zel::testing::thread_sleeps_without_timer(kSpawnerThread); }

bool launcher_adopts_orphans() {
  int adopts = 0;
  return ::prctl(PR_GET_CHILD_SUBREAPER, &adopts) == 0 && adopts != 0;
}

// The generation the "swarm" behaviour's chain has reached; 0 before it started.
long chain_generation(const FakeOverlay& overlay) {
  long generation = 0;
  std::ifstream(overlay.folder() / "chain") >> generation;
  return generation;
}

// Where the jobs are held: in cgroups of their own, the program born in its cgroup or moving
// itself in (as on a kernel that cannot fork straight into a cgroup), or by their keepers alone
// (as where no cgroup can be had). Every behaviour holds on all three.
enum class Hold { Cgroup, CgroupMovedInto, Keeper };

std::string hold_name(const ::testing::TestParamInfo<Hold>& info) {
  switch (info.param) {
    case Hold::Cgroup:
      return "Cgroup";
    case Hold::CgroupMovedInto:
      return "CgroupMovedInto";
    case Hold::Keeper:
      return "Keeper";
  }
  return "";
}
void PrintTo(Hold hold, std::ostream* out) {
  *out << (hold == Hold::Keeper ? "by its keeper" : hold == Hold::Cgroup ? "in a cgroup" : "in a cgroup moved into");
}

// The cgroup v2 path the kernel shows for a process; empty when it cannot be read.
std::string cgroup_of(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/cgroup");
  std::string line;
  while (std::getline(file, line))
    if (line.starts_with("0::")) return line.substr(3);
  return {};
}

class ProcessSupervisionTest : public ::testing::TestWithParam<Hold> {
 protected:
  void SetUp() override {
    spawner_ = start_spawner();
    if (in_cgroup() && !spawner_->job_cgroups()) GTEST_SKIP() << "no cgroup v2 this user may make cgroups in";
  }

  bool in_cgroup() const { return GetParam() != Hold::Keeper; }
  SpawnerOptions options() const {
    return SpawnerOptions{.cgroups = in_cgroup(), .program_moves_in = GetParam() == Hold::CgroupMovedInto};
  }

  std::shared_ptr<ProcessSpawner> start_spawner(JobMembersListener listener = {}) {
    auto started = ProcessSpawner::start(std::move(listener), options());
    EXPECT_TRUE(started.has_value());
    if (!started) throw std::runtime_error("no spawner");
    return *started;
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

  // Releases a job of the "detach" behaviour and waits until its daemon runs: the daemon's pid.
  pid_t release_detaching(SupervisedJob& job, const FakeOverlay& overlay) {
    EXPECT_TRUE(job.release().has_value());
    const auto daemon = overlay.wait_pid("helper");
    EXPECT_TRUE(daemon.has_value() && overlay.wait_pid().has_value());
    if (!daemon) throw std::runtime_error("no daemon");
    EXPECT_EQ(std::ranges::count(job.members(), *daemon), 1);
    return *daemon;
  }

  // Where the job's cgroup is mounted.
  std::filesystem::path job_folder(const SupervisedJob& job) const {
    return std::filesystem::path(*spawner_->job_cgroups()) / std::filesystem::path(job.cgroup()).filename();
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

TEST_P(ProcessSupervisionTest, AHeldProgramRunsOnlyOnceReleasedInAGroupOfItsOwn) {
  FakeOverlay overlay(home_.root() / "overlay", "exit 90");
  SupervisedJob job = spawn(overlay);
  EXPECT_EQ(::getsid(job.pid()), job.pid());
  EXPECT_EQ(::getpgid(job.pid()), job.pid());
  EXPECT_TRUE(job.owned_by_current_user());
  // In its job's cgroup before it runs anything of its own.
  if (in_cgroup()) {
    EXPECT_TRUE(job.cgroup().starts_with("/")) << job.cgroup();
    EXPECT_EQ(cgroup_of(job.pid()), job.cgroup());
    EXPECT_NE(cgroup_of(job.keeper_pid()), job.cgroup());
  } else {
    EXPECT_EQ(job.cgroup(), "");
  }
  EXPECT_EQ(job.wait_main(50ms), MainState::Running);
  EXPECT_FALSE(overlay.has_file("ready"));

  ASSERT_TRUE(job.release().has_value());
  EXPECT_FALSE(job.release().has_value());
  ASSERT_TRUE(ends(job));
  EXPECT_EQ(job.main_exit_code(), 90u);
  EXPECT_TRUE(overlay.has_file("ready"));
  EXPECT_TRUE(empties(job));
}

TEST_P(ProcessSupervisionTest, ExitCodesOfTheMainProcess) {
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

TEST_P(ProcessSupervisionTest, TheImageRunningIsTheHeldDescriptorsEvenWhenThePathIsReplaced) {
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

TEST_P(ProcessSupervisionTest, AFailedExecComesBackFromTheReleaseAndLeavesNoProcess) {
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

TEST_P(ProcessSupervisionTest, AnExecutableOpenForWritingIsRefused) {
  FakeOverlay overlay(home_.root() / "overlay", "exit 0");
  auto job = spawner_->spawn(request_for(overlay, UniqueFd(::open(overlay.path().c_str(), O_RDWR | O_CLOEXEC))));
  ASSERT_FALSE(job.has_value());
  EXPECT_EQ(job.error().code, EBADF);
}

TEST_P(ProcessSupervisionTest, DroppingAHeldProgramEndsIt) {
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

TEST_P(ProcessSupervisionTest, AnOrphanedGrandchildStaysInTheJobUntilKilledAndIsReaped) {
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

  // The stop request goes out ahead of a SIGSTOP. A process that took the request would be gone
  // before it could stop, so once the grandchild has settled either way, it must be stopped.
  job.signal_all(SIGTERM);  // ignored by the grandchild
  job.signal_all(SIGSTOP);
  ASSERT_TRUE(eventually([&] {
    const auto state = process_state(*helper);
    return state != 'S' && state != 'R';
  }));
  EXPECT_EQ(process_state(*helper), 'T');
  alive = job.any_alive();
  ASSERT_TRUE(alive.has_value());
  EXPECT_TRUE(*alive);

  job.signal_all(SIGKILL);
  EXPECT_TRUE(empties(job));
  // Reaped, not left as a zombie of ours.
  std::string buffer;
  EXPECT_TRUE(eventually([&] { return !read_process_entry(kProcRoot, *helper, buffer).has_value(); }));
}

TEST_P(ProcessSupervisionTest, AProcessThatLeavesTheGroupAtOnceIsReapedRatherThanLeftAZombie) {
  FakeOverlay overlay(home_.root() / "overlay", "escape");
  SupervisedJob job = spawn(overlay);
  ASSERT_TRUE(job.release().has_value());
  const auto escaped = overlay.wait_pid("helper");
  ASSERT_TRUE(escaped.has_value());
  std::string buffer;
  EXPECT_TRUE(eventually([&] { return !read_process_entry(kProcRoot, *escaped, buffer).has_value(); }));
  EXPECT_EQ(job.wait_main(0ms), MainState::Running);
}

TEST_P(ProcessSupervisionTest, AMemberThatDaemonizesStaysInTheJobUntilKilled) {
  FakeOverlay overlay(home_.root() / "overlay", "detach");
  SupervisedJob job = spawn(overlay);
  const pid_t daemon = release_detaching(job, overlay);
  EXPECT_NE(::getsid(daemon), ::getsid(job.pid()));

  // The stop request reaches it too; it ignores it and outlives the main process.
  job.signal_all(SIGTERM);
  ASSERT_TRUE(ends(job));
  EXPECT_EQ(job.main_exit_code(), kSignalExitFlag | SIGTERM);
  auto alive = job.any_alive();
  ASSERT_TRUE(alive.has_value());
  EXPECT_TRUE(*alive);
  EXPECT_TRUE(process_alive(daemon));

  job.signal_all(SIGKILL);
  EXPECT_TRUE(empties(job));
  // Reaped by the keeper, not left a zombie.
  std::string buffer;
  EXPECT_TRUE(eventually([&] { return !read_process_entry(kProcRoot, daemon, buffer).has_value(); }));
}

TEST_P(ProcessSupervisionTest, AJobThatEndsWithRequestsStillUnreadTellsHowItsProgramEnded) {
  // The keeper ends as soon as the job is empty, leaving the later requests unread; the socket
  // then reports a reset ahead of the keeper's last words.
  FakeOverlay overlay(home_.root() / "overlay", "hang");
  SupervisedJob job = spawn(overlay);
  ASSERT_TRUE(job.release().has_value());
  ASSERT_TRUE(overlay.wait_pid().has_value());
  for (int i = 0; i < 50; ++i) job.signal_all(SIGTERM);
  ASSERT_TRUE(zel::testing::wait_process_ended(job.keeper_pid(), std::chrono::steady_clock::now() + 60s));
  ASSERT_TRUE(ends(job));
  EXPECT_EQ(job.main_exit_code(), kSignalExitFlag | SIGTERM);
  EXPECT_TRUE(empties(job));
}

TEST_P(ProcessSupervisionTest, WithItsKeeperKilledTheJobIsWhatWasLastSeenOfIt) {
  FakeOverlay overlay(home_.root() / "overlay", "detach");
  SupervisedJob job = spawn(overlay);
  const pid_t daemon = release_detaching(job, overlay);

  ASSERT_EQ(::kill(job.keeper_pid(), SIGKILL), 0);
  // The main process ends with its keeper; how cannot be learned any more.
  EXPECT_TRUE(eventually([&] { return job.wait_main(10ms) == MainState::Failed; }));
  auto alive = job.any_alive();
  ASSERT_TRUE(alive.has_value());
  EXPECT_TRUE(*alive);
  job.signal_all(SIGKILL);
  EXPECT_TRUE(empties(job));
  EXPECT_FALSE(process_alive(daemon));
}

// The resident memory of a process in bytes, from its status file.
std::size_t resident_bytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmRSS:")) return std::stoul(line.substr(6)) * 1024;
  return 0;
}

TEST_P(ProcessSupervisionTest, TheKeeperHoldsNoneOfTheLaunchersDescriptorsOrMemory) {
  // A pipe of the launcher's, like its lock files and sockets, must close when the launcher
  // closes it (or dies), not live on in the keeper.
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  UniqueFd read_end(ends[0]);
  UniqueFd write_end(ends[1]);
  // Memory the launcher holds and goes on writing while the job runs: a keeper that shared it
  // would keep a copy of every page written.
  constexpr std::size_t kHeld = 64u << 20;
  std::vector<char> held(kHeld, 'a');
  FakeOverlay overlay(home_.root() / "overlay", "hang");
  SupervisedJob job = spawn(overlay);
  ASSERT_TRUE(job.release().has_value());
  ASSERT_TRUE(overlay.wait_pid().has_value());
  std::fill(held.begin(), held.end(), 'b');
  std::string buffer;
  const auto keeper = read_process_entry(kProcRoot, job.keeper_pid(), buffer);
  ASSERT_TRUE(keeper.has_value());
  EXPECT_EQ(keeper->name, ZEL_KEEPER_NAME);
  EXPECT_LT(resident_bytes(job.keeper_pid()), kHeld / 4);
  write_end.reset();
  char byte;
  EXPECT_EQ(::read(read_end.get(), &byte, 1), 0);
}

TEST_P(ProcessSupervisionTest, TheListenerIsToldEveryProcessOfTheJobsAndTheirEnd) {
  std::mutex mutex;
  std::vector<std::vector<ProcessIdentity>> told;
  const auto spawner = start_spawner([&](const JobsHeld& held) {
    std::lock_guard lock(mutex);
    told.push_back(held.processes);
  });
  const auto last_told = [&](const std::function<bool(const std::vector<pid_t>&)>& wanted) {
    return eventually([&] {
      std::lock_guard lock(mutex);
      if (told.empty()) return false;
      std::vector<pid_t> pids;
      for (const auto& member : told.back()) pids.push_back(member.pid);
      return wanted(pids);
    });
  };
  FakeOverlay overlay(home_.root() / "overlay", "detach");
  std::optional<pid_t> daemon;
  {
    auto job = spawner->spawn(request_for(overlay, overlay.open_executable()));
    ASSERT_TRUE(job.has_value());
    ASSERT_TRUE(job->release().has_value());
    daemon = overlay.wait_pid("helper");
    ASSERT_TRUE(daemon.has_value());
    const std::vector<pid_t> whole{job->keeper_pid(), job->pid(), *daemon};
    EXPECT_TRUE(last_told([&](const std::vector<pid_t>& pids) {
      return std::ranges::all_of(whole, [&](pid_t pid) { return std::ranges::count(pids, pid) == 1; });
    }));
    // Each named with its start time.
    std::string buffer;
    const auto entry = read_process_entry(kProcRoot, *daemon, buffer);
    ASSERT_TRUE(entry.has_value());
    std::lock_guard lock(mutex);
    EXPECT_EQ(std::ranges::count(told.back(), ProcessIdentity{*daemon, entry->start_time}), 1);
  }
  EXPECT_FALSE(process_alive(*daemon));
  EXPECT_TRUE(last_told([](const std::vector<pid_t>& pids) { return pids.empty(); }));
}

// A link opener's double fork: once the program ends it must be reaped by the system, not wait for
// the launcher as a zombie for good.
TEST_P(ProcessSupervisionTest, AnOrphanOfTheLaunchersOtherChildrenIsNeverItsZombie) {
  const pid_t program = start_double_forked([] { ::_exit(0); });
  ASSERT_GT(program, 0);
  std::string buffer;
  EXPECT_TRUE(eventually(
      [&] {
        const auto entry = read_process_entry(kProcRoot, program, buffer);
        return !entry || entry->parent != ::getpid();
      },
      10s));
}

// A launcher left open for hours with no job running must not wake once a second for nothing: its
// spawner then sleeps until something happens. It adopts the orphans of its children only while a
// job may leave some, and one adopted then is still reaped when it ends after the job has gone.
TEST_P(ProcessSupervisionTest, AtRestTheSpawnerSleepsUntilAChildEndsAndStillReapsWhatItAdopted) {
  EXPECT_TRUE(eventually([] { return spawner_sleeps_without_timer(); }, 10s)) << "blocked in: "
      << ::testing::PrintToString(spawner_blocked_in());
  EXPECT_FALSE(launcher_adopts_orphans());

  FakeOverlay overlay(home_.root() / "overlay", "exit 0");
  std::optional<SupervisedJob> job = spawn(overlay);
  ASSERT_TRUE(job->release().has_value());
  ASSERT_TRUE(ends(*job));
  EXPECT_TRUE(launcher_adopts_orphans());
  int held[2];
  ASSERT_EQ(::pipe2(held, O_CLOEXEC), 0);
  g_held_open = held[0];
  g_held_close = held[1];
  const pid_t program = start_double_forked([] {
    ::close(g_held_close);
    char byte;
    (void)!::read(g_held_open, &byte, 1);
    ::_exit(0);
  });
  ::close(held[0]);
  ASSERT_GT(program, 0);
  std::string buffer;
  const auto parent_is_us = [&] {
    const auto entry = read_process_entry(kProcRoot, program, buffer);
    return entry && entry->parent == ::getpid();
  };
  EXPECT_TRUE(parent_is_us());

  job.reset();
  EXPECT_TRUE(eventually([] { return spawner_sleeps_without_timer() && !launcher_adopts_orphans(); }, 10s))
      << "blocked in: " << ::testing::PrintToString(spawner_blocked_in()) << ", adopting: " << launcher_adopts_orphans();
  ::close(held[1]);
  EXPECT_TRUE(eventually([&] { return !parent_is_us(); }, 10s));
}

TEST_P(ProcessSupervisionTest, AChildOfTheProgramIsAMemberAndEndsWithIt) {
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

// A job that keeps starting processes (a daemon of its own session, and a chain whose process
// changes every 2 ms) whose keeper is killed or stopped. The moments differ from case to case:
// right at the release, or some links of the chain after the program is ready. None of them can
// be caught up with by the launcher's once-a-second look at the job.
class KeeperFaultTest : public ProcessSupervisionTest {
 protected:
  // What the listener saw still running each time it was told that no job holds anything: a
  // record dropped while a member lives would leave it to no one.
  struct EmptyReports {
    std::mutex mutex;
    std::vector<std::vector<pid_t>> running_when_told_empty;
    bool told_empty = false;
  };

  std::shared_ptr<ProcessSpawner> watched_spawner(const FakeOverlay& overlay) {
    return start_spawner([told = told_, program = overlay.path()](const JobsHeld& held) {
      if (!held.empty()) return;
      std::lock_guard lock(told->mutex);
      told->told_empty = true;
      told->running_when_told_empty.push_back(zel::testing::processes_running(program));
    });
  }

  // Releases the job and waits for the moment: at once (links < 0), or once the program is ready
  // and its chain has gone `links` links further.
  void reach(SupervisedJob& job, const FakeOverlay& overlay, long links) {
    ASSERT_TRUE(job.release().has_value());
    if (links < 0) return;
    ASSERT_TRUE(overlay.wait_pid().has_value());
    ASSERT_TRUE(overlay.wait_pid("helper").has_value());
    const auto chain = overlay.folder() / "chain";
    ASSERT_TRUE(zel::testing::wait_file_state(chain, [&] { return chain_generation(overlay) > 0; }, zel::testing::in(60s)));
    const long first = chain_generation(overlay);
    ASSERT_TRUE(zel::testing::wait_file_state(
        chain, [&] { return chain_generation(overlay) >= first + links; }, zel::testing::in(60s)));
  }

  // Nothing runs the overlay any more, and the listener was told so only once that held.
  void expect_nothing_left(const FakeOverlay& overlay) {
    EXPECT_TRUE(eventually([&] { return zel::testing::processes_running(overlay.path()).empty(); }));
    EXPECT_TRUE(eventually([&] {
      std::lock_guard lock(told_->mutex);
      return told_->told_empty;
    }));
    std::lock_guard lock(told_->mutex);
    for (const auto& left : told_->running_when_told_empty) EXPECT_EQ(left, std::vector<pid_t>{});
  }

  void TearDown() override {
    for (const auto& program : programs_) zel::testing::end_all_running(program);
    for (const ProcessIdentity& keeper : keepers_)
      if (auto process = open_own_process(keeper)) ::syscall(SYS_pidfd_send_signal, process->get(), SIGKILL, nullptr, 0);
  }

  FakeOverlay swarm(const std::string& name) {
    FakeOverlay overlay(home_.root() / name, "swarm");
    programs_.push_back(overlay.path());
    return overlay;
  }
  ProcessIdentity keeper_of(const SupervisedJob& job) {
    std::string buffer;
    const auto entry = read_process_entry(kProcRoot, job.keeper_pid(), buffer);
    keepers_.push_back({job.keeper_pid(), entry ? entry->start_time : 0});
    return keepers_.back();
  }

  // The processes the spawner last told of.
  struct LastTold {
    std::mutex mutex;
    std::vector<ProcessIdentity> processes;
  };
  std::shared_ptr<ProcessSpawner> seeing_spawner(const std::shared_ptr<LastTold>& seen) {
    return start_spawner([seen](const JobsHeld& held) {
      std::lock_guard lock(seen->mutex);
      seen->processes = held.processes;
    });
  }
  // Waits until the spawner has seen the process: with both helpers killed at once, the members
  // are what the launcher saw of the job.
  static bool comes_to_be_seen(LastTold& seen, pid_t pid) {
    return eventually([&] {
      std::lock_guard lock(seen.mutex);
      return std::ranges::any_of(seen.processes, [&](const ProcessIdentity& process) { return process.pid == pid; });
    });
  }
  // The guard above the job's keeper (remembered, so that the test's end kills it should a test
  // leave it stopped).
  ProcessIdentity guard_of(const SupervisedJob& job) {
    std::string buffer;
    const auto keeper = read_process_entry(kProcRoot, job.keeper_pid(), buffer);
    const pid_t guard = keeper ? keeper->parent : 0;
    const auto entry = read_process_entry(kProcRoot, guard, buffer);
    keepers_.push_back({guard, entry ? entry->start_time : 0});
    return keepers_.back();
  }
  // Kills the job's keeper and, with `guard_too`, the guard above it; waits until the job knows
  // its keeper is gone.
  void kill_helpers(SupervisedJob& job, bool guard_too) {
    const ProcessIdentity keeper = keeper_of(job);
    const ProcessIdentity guard = guard_of(job);
    ASSERT_NE(guard.pid, ::getpid());
    ASSERT_EQ(::kill(keeper.pid, SIGKILL), 0);
    if (guard_too) {
      ASSERT_EQ(::kill(guard.pid, SIGKILL), 0);
    }
    EXPECT_TRUE(eventually([&] { return job.wait_main(10ms) == MainState::Failed; }));
    // The launcher learns of the keeper's loss as its files close, before the kernel has handed its
    // children on: a look meanwhile may find a member between two parents. The case begins once the
    // killed helpers have ended.
    EXPECT_TRUE(zel::testing::wait_process_ended(keeper.pid, zel::testing::in(60s)));
    if (guard_too) {
      EXPECT_TRUE(zel::testing::wait_process_ended(guard.pid, zel::testing::in(60s)));
    }
  }

  static constexpr long kMoments[] = {-1, 0, 1, 4, 16};
  // Which of the job's helpers a case kills: the keeper alone, or both it and its guard at once
  // (the job's processes are then what the launcher saw of it).
  struct HelpersKilled {
    const char* name;
    bool guard_too;
  };
  static constexpr HelpersKilled kHelpersKilled[] = {{"keeper killed", false}, {"keeper and its guard killed", true}};
  std::shared_ptr<EmptyReports> told_ = std::make_shared<EmptyReports>();
  std::vector<std::filesystem::path> programs_;
  std::vector<ProcessIdentity> keepers_;
};

TEST_P(KeeperFaultTest, NothingOfAJobOutlivesItsKeeperKilledWhileTheJobForks) {
  for (const long links : kMoments) {
    SCOPED_TRACE(links);
    told_ = std::make_shared<EmptyReports>();
    const FakeOverlay overlay = swarm("killed" + std::to_string(links + 1));
    auto spawner = watched_spawner(overlay);
    {
      auto job = spawner->spawn(request_for(overlay, overlay.open_executable()));
      ASSERT_TRUE(job.has_value());
      reach(*job, overlay, links);
      ASSERT_EQ(::kill(keeper_of(*job).pid, SIGKILL), 0);
      EXPECT_TRUE(eventually([&] { return job->wait_main(10ms) == MainState::Failed; }));
      if (links >= 0) {
        // The daemon outlives the keeper until it is ended: the job is not empty.
        const auto daemon = overlay.wait_pid("helper");
        EXPECT_EQ(std::ranges::count(job->members(), *daemon), 1);
        const auto alive = job->any_alive();
        EXPECT_TRUE(alive && *alive);
      }
    }
    expect_nothing_left(overlay);
  }
}

TEST_P(KeeperFaultTest, NothingOfAJobOutlivesItsKeeperStoppedWhileTheJobForks) {
  const struct {
    long links;
    bool killed_first;  // killed and waited for, then dropped; else dropped at once
  } cases[] = {{-1, true}, {0, false}, {1, true}, {4, false}, {16, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.links);
    told_ = std::make_shared<EmptyReports>();
    const FakeOverlay overlay = swarm("stopped" + std::to_string(c.links + 1));
    auto spawner = watched_spawner(overlay);
    {
      auto job = spawner->spawn(request_for(overlay, overlay.open_executable()));
      ASSERT_TRUE(job.has_value());
      reach(*job, overlay, c.links);
      const ProcessIdentity keeper = keeper_of(*job);
      ASSERT_EQ(::kill(keeper.pid, SIGSTOP), 0);
      ASSERT_TRUE(eventually([&] { return process_state(keeper.pid) == 'T'; }));
      if (c.killed_first) {
        // A stop is clean only once nothing of the job is alive.
        job->signal_all(SIGKILL);
        const auto alive = job->wait_empty(30s);
        ASSERT_TRUE(alive.has_value());
        EXPECT_FALSE(*alive);
        EXPECT_EQ(zel::testing::processes_running(overlay.path()), std::vector<pid_t>{});
      }
    }
    expect_nothing_left(overlay);
    EXPECT_FALSE(process_alive(keepers_.back().pid));
  }
}

// Dropping a job whose keeper is stopped: the drop kills the members itself and returns soon,
// leaving the keeper (killed only once its time to answer has passed) to the spawner. A start
// asked for right after comes only once nothing of the dropped job is left, its keeper included.
TEST_P(KeeperFaultTest, ADroppedJobIsLeftToTheSpawnerAndNothingStartsBeforeItIsGone) {
  const auto spawner = start_spawner();
  const FakeOverlay overlay = swarm("dropped");
  FakeOverlay next(home_.root() / "next", "hang");
  programs_.push_back(next.path());
  ProcessIdentity keeper;
  {
    auto job = spawner->spawn(request_for(overlay, overlay.open_executable()));
    ASSERT_TRUE(job.has_value());
    reach(*job, overlay, 1);
    keeper = keeper_of(*job);
    ASSERT_EQ(::kill(keeper.pid, SIGSTOP), 0);
    ASSERT_TRUE(eventually([&] { return process_state(keeper.pid) == 'T'; }));
  }
  // The drop did not wait for the keeper. (A killed member may take longer to end than the drop
  // waits on a loaded machine; the spawner sees to it before the next start.)
  EXPECT_EQ(process_state(keeper.pid), 'T');

  auto second = spawner->spawn(request_for(next, next.open_executable()));
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(open_own_process(keeper).has_value());
  EXPECT_EQ(zel::testing::processes_running(overlay.path()), std::vector<pid_t>{});
  ASSERT_TRUE(second->release().has_value());
  EXPECT_TRUE(next.wait_pid().has_value());
}

// Children the launcher started elsewhere (a process of its own session, a link opener's double
// fork) are none of a job's, whenever they started: after the job's helpers are killed, ending
// the job signals none of them, and their ends are left to whoever waits for them.
TEST_P(KeeperFaultTest, TheLaunchersOtherChildrenAreNeverTakenForMembers) {
  for (const HelpersKilled& c : kHelpersKilled) {
    SCOPED_TRACE(c.name);
    const auto seen = std::make_shared<LastTold>();
    const auto spawner = seeing_spawner(seen);
    FakeOverlay overlay(home_.root() / (std::string("detach ") + c.name), "detach");
    programs_.push_back(overlay.path());
    auto job = spawner->spawn(request_for(overlay, overlay.open_executable()));
    ASSERT_TRUE(job.has_value());
    const pid_t daemon = release_detaching(*job, overlay);
    ASSERT_TRUE(comes_to_be_seen(*seen, daemon));
    // Started after the job, each in a session of its own: one the test waits for itself, and
    // one whose parent ended, so that it came back to the launcher.
    const pid_t own = ::fork();
    ASSERT_GE(own, 0);
    if (own == 0) {
      ::setsid();
      for (;;) ::pause();
    }
    const pid_t detached = start_double_forked([] {
      ::setsid();
      for (;;) ::pause();
    });
    ASSERT_GT(detached, 0);

    kill_helpers(*job, c.guard_too);
    job->signal_all(SIGKILL);
    const auto alive = job->wait_empty(60s);
    ASSERT_TRUE(alive.has_value());
    EXPECT_FALSE(*alive);
    EXPECT_FALSE(process_alive(daemon));
    { const SupervisedJob dropped = std::move(*job); }

    EXPECT_TRUE(process_alive(own));
    EXPECT_TRUE(process_alive(detached));
    for (const pid_t other : {own, detached}) {
      ASSERT_EQ(::kill(other, SIGTERM), 0);
      int status = 0;
      EXPECT_EQ(::waitpid(other, &status, 0), other);
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
    }
  }
}

// A member that leaves the job's cgroup for the one the job's cgroup lies in (which its user may
// write), and then loses its keeper, or its keeper and the guard above it: it descends from the
// program all the same, so it is still a member, and ending the job ends it.
TEST_P(KeeperFaultTest, AMemberThatLeftTheJobsCgroupIsStillHeldWhenItsHelpersAreKilled) {
  for (const HelpersKilled& c : kHelpersKilled) {
    SCOPED_TRACE(c.name);
    const auto seen = std::make_shared<LastTold>();
    const auto spawner = seeing_spawner(seen);
    FakeOverlay overlay(home_.root() / (std::string("leave ") + c.name), "leave-cgroup");
    programs_.push_back(overlay.path());
    auto job = spawner->spawn(request_for(overlay, overlay.open_executable()));
    ASSERT_TRUE(job.has_value());
    const pid_t daemon = release_detaching(*job, overlay);
    if (in_cgroup()) {
      EXPECT_NE(cgroup_of(daemon), job->cgroup());
    }
    ASSERT_TRUE(comes_to_be_seen(*seen, daemon));

    kill_helpers(*job, c.guard_too);
    EXPECT_EQ(std::ranges::count(job->members(), daemon), 1);
    const auto running = job->any_alive();
    EXPECT_TRUE(running && *running);
    job->signal_all(SIGKILL);
    const auto alive = job->wait_empty(60s);
    ASSERT_TRUE(alive.has_value());
    EXPECT_FALSE(*alive);
    EXPECT_FALSE(process_alive(daemon));
  }
}

// A cgroup that refuses to be killed whole (the write of cgroup.kill fails), with the job's keeper
// and guard stopped, so that nothing but the launcher ends the job while it forks: its processes
// are killed one by one until none is left, and the log says so. The launcher runs in a child of
// the test under a process cap of its own: should it fail to end the job, the job's forks (whose
// ends no stopped keeper reaps) stop at the cap rather than at the machine's last pid.
TEST_P(KeeperFaultTest, ACgroupThatRefusesToBeKilledWholeIsKilledProcessByProcess) {
  if (!in_cgroup()) GTEST_SKIP() << "a job without a cgroup";
  const auto cap = zel::testing::PidsLimit::make(400);
  if (!cap) GTEST_SKIP() << "no pids cgroup can be made here";
  const FakeOverlay overlay = swarm("refused");
  const auto log = home_.root() / "log";
  SpawnerOptions refusing = options();
  refusing.refuse_cgroup_kill = true;
  // The child is forked with no other thread running: the fixture's spawner is ended first.
  spawner_.reset();
  // In the child, each step that fails answers its own number; 0 once the job was ended.
  const int outcome = cap->run(
      [&]() -> int {
        const int written = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (written < 0 || ::dup2(written, STDERR_FILENO) != STDERR_FILENO) return 10;
        auto started = ProcessSpawner::start({}, refusing);
        if (!started) return 11;
        auto job = (*started)->spawn(request_for(overlay, overlay.open_executable()));
        if (!job || !job->release()) return 12;
        const auto chain = overlay.folder() / "chain";
        if (!overlay.wait_pid() || !overlay.wait_pid("helper") ||
            !zel::testing::wait_file_state(chain, [&] { return chain_generation(overlay) > 1; }, zel::testing::in(60s)))
          return 13;
        std::string buffer;
        const auto keeper = read_process_entry(kProcRoot, job->keeper_pid(), buffer);
        if (!keeper) return 14;
        for (const pid_t helper : {keeper->pid, keeper->parent})
          if (::kill(helper, SIGSTOP) != 0 || !eventually([&] { return process_state(helper) == 'T'; })) return 15;
        job->signal_all(SIGKILL);
        const auto alive = job->wait_empty(60s);
        if (!alive) return 16;
        if (*alive) return 17;
        return zel::testing::processes_running(overlay.path()).empty() ? 0 : 18;
      },
      120s);
  EXPECT_EQ(outcome, 0);
  EXPECT_EQ(zel::testing::processes_running(overlay.path()), std::vector<pid_t>{});
  const std::string said = zel::testing::read_file(log);
  EXPECT_NE(said.find("refused to be killed whole"), std::string::npos) << said;
}

// A member makes cgroups of its own below its job's (as its user may): one it moves a process
// into, one it freezes with a process in it, and one it leaves empty and frozen. A stop reaches
// the frozen process too, the job ends by itself, and its cgroup goes with all below it; the next
// start does not wait on it.
TEST_P(ProcessSupervisionTest, CgroupsAMemberMadeBelowItsJobGoWithTheJob) {
  if (!in_cgroup()) GTEST_SKIP() << "a job without a cgroup";
  FakeOverlay overlay(home_.root() / "overlay", "child");
  FakeOverlay next(home_.root() / "next", "hang");
  std::filesystem::path folder;
  {
    SupervisedJob job = spawn(overlay);
    ASSERT_TRUE(job.release().has_value());
    const auto helper = overlay.wait_pid("helper");
    ASSERT_TRUE(helper.has_value() && overlay.wait_pid().has_value());
    folder = job_folder(job);
    const auto make = [&](const std::string& name, std::optional<pid_t> process, bool frozen) {
      ASSERT_TRUE(std::filesystem::create_directory(folder / name));
      if (process) std::ofstream(folder / name / "cgroup.procs") << *process;
      if (frozen) std::ofstream(folder / name / "cgroup.freeze") << "1";
    };
    make("plain", *helper, false);
    make("frozen", job.pid(), true);
    make("empty", std::nullopt, true);
    EXPECT_EQ(cgroup_of(job.pid()), job.cgroup() + "/frozen");

    job.signal_all(SIGTERM);
    ASSERT_TRUE(ends(job));
    EXPECT_EQ(job.main_exit_code(), kSignalExitFlag | SIGTERM);
    EXPECT_TRUE(empties(job));
    EXPECT_FALSE(process_alive(*helper));
  }
  EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(folder); }));
  const auto asked = std::chrono::steady_clock::now();
  auto second = spawner_->spawn(request_for(next, next.open_executable()));
  ASSERT_TRUE(second.has_value()) << second.error().code;
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s);
}

// What a start finds below its cgroup that no launcher holds any more and in which nothing runs:
// a probe of a launcher that ended during its look for a place, and a job's cgroup below which a
// member had made cgroups (one frozen). Both go; a live job's cgroup stays, whatever is below it.
TEST_P(ProcessSupervisionTest, ANewStartRemovesTheEmptyCgroupsNoLauncherHolds) {
  if (!in_cgroup()) GTEST_SKIP() << "a job without a cgroup";
  const std::filesystem::path place(*spawner_->job_cgroups());
  // Named for a launcher of its own (tests in pid namespaces of their own share pids).
  const std::string gone = std::string(kJobCgroupPrefix) + std::to_string(std::random_device{}()) + ".";
  const auto probe = place / (gone + "probe.4242");
  const auto left = place / (gone + "4242");
  ASSERT_TRUE(std::filesystem::create_directory(probe));
  {
    // Held while it is laid out, as a launcher holds its jobs' cgroups: a look for leftovers by a
    // test running beside this one leaves it alone meanwhile.
    ASSERT_TRUE(std::filesystem::create_directory(left));
    const UniqueFd held(::open(left.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);
    ASSERT_TRUE(std::filesystem::create_directories(left / "made" / "below"));
    std::ofstream(left / "made" / "cgroup.freeze") << "1";
  }

  FakeOverlay overlay(home_.root() / "overlay", "hang");
  SupervisedJob job = spawn(overlay);
  ASSERT_TRUE(std::filesystem::create_directory(job_folder(job) / "made"));

  remove_job_cgroups_left_behind();
  EXPECT_FALSE(std::filesystem::exists(probe));
  EXPECT_FALSE(std::filesystem::exists(left));
  EXPECT_TRUE(std::filesystem::exists(job_folder(job) / "made"));
  ASSERT_TRUE(job.release().has_value());
  EXPECT_TRUE(overlay.wait_pid().has_value());
}

// A machine that starts processes all the time (a build beside the launcher) does not hold back
// the next start: a job whose keeper was killed is ended and let go of by looking at the job's
// own processes, never by waiting for a moment in which nothing else on the machine forks. (The
// bound is a loaded machine's start; the wait it guards against ran to 10 s and a refusal.)
TEST_P(KeeperFaultTest, ABusyProcessTableDoesNotHoldBackTheNextStart) {
  // A process table of a few hundred processes, and processes that fork short-lived ones as fast
  // as they can, until the test ends: no look at the whole table ever sees it stand still.
  struct Load {
    std::vector<pid_t> processes;
    Load() {
      for (int i = 0; i < 300; ++i) start([] {
          for (;;) ::pause();
        });
      for (int i = 0; i < 4; ++i) start([] {
          for (;;) {
            if (::fork() == 0) ::_exit(0);
            while (::waitpid(-1, nullptr, WNOHANG) > 0) {
            }
          }
        });
    }
    void start(void (*body)()) {
      const pid_t process = ::fork();
      if (process == 0) body();
      if (process > 0) processes.push_back(process);
    }
    ~Load() {
      for (const pid_t process : processes) ::kill(process, SIGKILL);
      for (const pid_t process : processes) ::waitpid(process, nullptr, 0);
    }
  } load;
  ASSERT_EQ(load.processes.size(), 304u);

  for (const HelpersKilled& c : kHelpersKilled) {
    SCOPED_TRACE(c.name);
    const auto seen = std::make_shared<LastTold>();
    const auto spawner = seeing_spawner(seen);
    FakeOverlay overlay(home_.root() / (std::string("busy ") + c.name), "detach");
    FakeOverlay next(home_.root() / (std::string("next ") + c.name), "hang");
    programs_.push_back(overlay.path());
    programs_.push_back(next.path());
    {
      auto job = spawner->spawn(request_for(overlay, overlay.open_executable()));
      ASSERT_TRUE(job.has_value());
      ASSERT_TRUE(comes_to_be_seen(*seen, release_detaching(*job, overlay)));
      kill_helpers(*job, c.guard_too);
    }
    const auto asked = std::chrono::steady_clock::now();
    auto second = spawner->spawn(request_for(next, next.open_executable()));
    const auto waited = std::chrono::steady_clock::now() - asked;
    ASSERT_TRUE(second.has_value()) << second.error().code;
    EXPECT_LT(waited, 5s);
    EXPECT_EQ(zel::testing::processes_running(overlay.path()), std::vector<pid_t>{});
  }
}

// A host driven over its standard input must not hand what comes there next (a password
// included) to the program it starts.
TEST_P(ProcessSupervisionTest, TheProgramReadsNothingOfTheLaunchersStandardInput) {
  FakeOverlay overlay(home_.root() / "overlay", "read-stdin");
  int input[2];
  ASSERT_EQ(::pipe(input), 0);
  ASSERT_EQ(::write(input[1], "secret\n", 7), 7);
  const UniqueFd saved(::dup(0));
  ASSERT_EQ(::dup2(input[0], 0), 0);
  auto job = spawner_->spawn(request_for(overlay, overlay.open_executable()));
  ASSERT_EQ(::dup2(saved.get(), 0), 0);
  ::close(input[0]);
  ASSERT_TRUE(job.has_value());
  ASSERT_TRUE(job->release().has_value());
  ASSERT_TRUE(ends(*job));
  EXPECT_EQ(zel::testing::read_file(overlay.folder() / "stdin"), "");
  ::close(input[1]);
}

INSTANTIATE_TEST_SUITE_P(Holds, ProcessSupervisionTest,
                         ::testing::Values(Hold::Cgroup, Hold::CgroupMovedInto, Hold::Keeper), hold_name);
INSTANTIATE_TEST_SUITE_P(Holds, KeeperFaultTest,
                         ::testing::Values(Hold::Cgroup, Hold::CgroupMovedInto, Hold::Keeper), hold_name);

// The same as a user who is not root, in a cgroup delegated to them (as a user's service manager
// delegates a scope): a member that leaves its job's cgroup for the user's own, which the user
// may write, and loses its keeper and guard, is still ended.
TEST(ProcessSupervisionUserTest, AMemberThatLeftItsJobsCgroupIsStillHeldForAUserInADelegatedCgroup) {
  if (!zel::testing::can_give_files_away()) GTEST_SKIP() << "needs root to give another user a cgroup";
  std::optional<std::filesystem::path> delegated;
  for (const auto& mount : zel::testing::cgroup_mounts())
    if (mount.type == "cgroup2")
      if (const auto own = mount.folder_of(zel::testing::cgroup_path_of(::getpid(), "")))
        delegated = *own / ("zel-test-delegated." + std::to_string(std::random_device{}()));
  if (!delegated || !std::filesystem::create_directory(*delegated)) GTEST_SKIP() << "no cgroup v2 to delegate";
  const struct Removed {
    std::filesystem::path folder;
    ~Removed() {
      std::error_code error;
      for (int round = 0; round < 10 && std::filesystem::exists(folder, error); ++round) {
        std::vector<std::filesystem::path> below;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(folder, error))
          if (entry.is_directory(error)) below.push_back(entry.path());
        for (auto it = below.rbegin(); it != below.rend(); ++it) std::filesystem::remove(*it, error);
        std::filesystem::remove(folder, error);
      }
    }
  } removed{*delegated};
  const uid_t user = zel::testing::kOtherUid;
  for (const char* file : {".", "cgroup.procs", "cgroup.threads", "cgroup.subtree_control"})
    ASSERT_EQ(::chown((*delegated / file).c_str(), user, user), 0) << file;
  zel::testing::TempHome home;
  FakeOverlay overlay(home.root() / "overlay", "leave-cgroup");
  ASSERT_TRUE(zel::testing::give_tree_to(home.root(), user));
  const std::string procs = (*delegated / "cgroup.procs").string();

  // The launcher, as that user in that cgroup; each step that fails answers its own number.
  const pid_t launcher = ::fork();
  ASSERT_GE(launcher, 0);
  if (launcher == 0) {
    const int entered = ::open(procs.c_str(), O_WRONLY | O_CLOEXEC);
    if (entered < 0 || ::write(entered, "0", 1) != 1 || !zel::testing::become_user_in_child(user)) ::_exit(10);
    // What the spawner last told it holds: with both helpers killed, the members are what the
    // launcher saw of the job.
    const auto told = std::make_shared<std::pair<std::mutex, std::vector<ProcessIdentity>>>();
    auto spawner = ProcessSpawner::start([told](const JobsHeld& held) {
      std::lock_guard lock(told->first);
      told->second = held.processes;
    });
    if (!spawner || !(*spawner)->job_cgroups()) ::_exit(11);
    auto job = (*spawner)->spawn(SpawnRequest{overlay.open_executable(), overlay.path().string(), {},
                                              UniqueFd(::open("/usr", O_PATH | O_DIRECTORY | O_CLOEXEC))});
    if (!job || !job->release()) ::_exit(12);
    const auto daemon = overlay.wait_pid("helper");
    if (!daemon || cgroup_of(*daemon) == job->cgroup() || !eventually([&] {
          std::lock_guard lock(told->first);
          return std::ranges::count(job->members(), *daemon) == 1 &&
                 std::ranges::any_of(told->second, [&](const ProcessIdentity& seen) { return seen.pid == *daemon; });
        }))
      ::_exit(13);
    std::string buffer;
    const auto keeper = read_process_entry(kProcRoot, job->keeper_pid(), buffer);
    if (!keeper || keeper->parent == ::getpid()) ::_exit(14);  // no guard above the keeper
    if (::kill(keeper->pid, SIGKILL) != 0 || ::kill(keeper->parent, SIGKILL) != 0) ::_exit(15);
    if (!eventually([&] { return job->wait_main(10ms) == MainState::Failed; })) ::_exit(16);
    job->signal_all(SIGKILL);
    const auto alive = job->wait_empty(60s);
    if (!alive || *alive) ::_exit(17);
    ::_exit(process_alive(*daemon) ? 18 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(launcher, &status, 0), launcher);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << (WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status));
  EXPECT_EQ(zel::testing::processes_running(overlay.path()), std::vector<pid_t>{});
  zel::testing::end_all_running(overlay.path());
}

// A launcher whose threads the system refuses (it may have only one or two tasks): the spawner's
// start fails with the cause, and leaves nothing waiting for ever (a thread it did make is ended).
TEST(ProcessSpawnerStartTest, ASpawnerWhoseThreadsCannotBeMadeFailsToStart) {
  for (const int most : {1, 2}) {
    SCOPED_TRACE(std::to_string(most) + " tasks");
    auto limit = zel::testing::PidsLimit::make(most);
    if (!limit) GTEST_SKIP() << "no pids cgroup can be made here";
    // 0: refused with EAGAIN; 1: started; 2: refused otherwise; -1: it hung (killed after 60 s).
    const int outcome = limit->run(
        [] {
          const auto started = ProcessSpawner::start([](const JobsHeld&) {});
          return started ? 1 : started.error().code == EAGAIN ? 0 : 2;
        },
        60s);
    EXPECT_EQ(outcome, 0);
  }
}

// The launcher killed outright, with no chance to stop anything: its jobs' helpers end their jobs.
// So they do when the keeper was killed before, after a member had left the job's cgroup (where
// the launcher has one): the guard above the keeper holds that member.
TEST(ProcessSupervisionLauncherTest, NothingOfAJobOutlivesALauncherKilledBySigkill) {
  const struct {
    const char* behaviour;
    bool keeper_killed_first;
  } cases[] = {{"detach", false}, {"leave-cgroup", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.behaviour);
    zel::testing::TempHome home;
    FakeOverlay overlay(home.root() / "overlay", c.behaviour);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    // This test runs no other thread, so the forked launcher may start threads of its own.
    const pid_t launcher = ::fork();
    ASSERT_GE(launcher, 0);
    if (launcher == 0) {
      auto spawner = ProcessSpawner::start();
      if (!spawner) ::_exit(1);
      auto job = (*spawner)->spawn(SpawnRequest{overlay.open_executable(), overlay.path().string(), {},
                                                UniqueFd(::open("/usr", O_PATH | O_DIRECTORY | O_CLOEXEC))});
      if (!job || !job->release()) ::_exit(2);
      (void)!::write(ready[1], "r", 1);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char byte;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    const auto main = overlay.wait_pid();
    const auto daemon = overlay.wait_pid("helper");
    ASSERT_TRUE(main && daemon);
    ASSERT_TRUE(process_alive(*main) && process_alive(*daemon));
    if (c.keeper_killed_first) {
      std::string buffer;
      const auto entry = read_process_entry(kProcRoot, *main, buffer);
      ASSERT_TRUE(entry.has_value());
      ASSERT_EQ(::kill(entry->parent, SIGKILL), 0);
      ASSERT_TRUE(zel::testing::wait_process_ended(*main, std::chrono::steady_clock::now() + 60s));
    }

    ASSERT_EQ(::kill(launcher, SIGKILL), 0);
    ASSERT_EQ(::waitpid(launcher, nullptr, 0), launcher);
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    EXPECT_TRUE(zel::testing::wait_process_ended(*main, deadline));
    EXPECT_TRUE(zel::testing::wait_process_ended(*daemon, deadline));
    if (process_alive(*daemon)) ::kill(*daemon, SIGKILL);
  }
}

}  // namespace
}  // namespace zel::os
