// The overlay's whole job through zel-core-host, with an installed build whose child daemonizes:
// it forks twice, leaves for a session of its own and ignores the request to stop. Nothing of
// the job may outlive a stop, the host killed outright, or the host killed together with the
// job's helpers (the next start ends it then, before anything else). Each test runs on both ways
// of holding a job: a cgroup of its own, and its keeper alone (as where no cgroup can be had).
// Each test runs with a process list of its own where one can be made, so no other test's overlay
// or game is seen or touched; what they kill they find through the host's own records and files
// either way.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core_host_product.h"
#include "launch/job_record.h"
#include "os/processes.h"
#include "support/fake_overlay/fake_overlay.h"
#include "support/named_process.h"
#include "support/waits.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using zel::testing::process_alive;
using Clock = std::chrono::steady_clock;

// What "within a few seconds" allows on a loaded machine.
constexpr auto kEndLimit = 10s;

enum class Hold { Cgroup, Keeper };
void PrintTo(Hold hold, std::ostream* out) { *out << (hold == Hold::Cgroup ? "in a cgroup" : "by its keeper"); }

class CoreHostContainment : public zel::testing::CoreHostProduct, public ::testing::WithParamInterface<Hold> {
 protected:
  void configure(json& config) override {
    if (GetParam() == Hold::Keeper) config["overlayJobs"] = "keeper";
  }

  // The job's keeper (the main process's parent) and, where there is one, the guard above it.
  std::vector<pid_t> helpers_of(pid_t overlay) {
    std::vector<pid_t> helpers;
    std::string buffer;
    const auto main_process = zel::os::read_process_entry(zel::os::kProcRoot, overlay, buffer);
    if (!main_process) return helpers;
    helpers.push_back(main_process->parent);
    const auto keeper = zel::os::read_process_entry(zel::os::kProcRoot, main_process->parent, buffer);
    if (GetParam() == Hold::Keeper && keeper) helpers.push_back(keeper->parent);
    return helpers;
  }

  // Installs the build (the health check runs it plainly), then has it daemonize a child when it
  // runs for the game, and launches it: the overlay's pid and its daemon's.
  std::pair<pid_t, pid_t> launch_detaching_overlay() {
    launch_overlay("detach");
    EXPECT_TRUE(host_->push([](const json& m) { return m.value("overlayStatus", "") == "running"; }, 30s));
    return {wait_pid("ready"), wait_pid("helper")};
  }

  // Installs the build and launches it, with `behaviour` when it runs for the game.
  void launch_overlay(const std::string& behaviour) {
    install();
    std::ofstream(launcher_data() / "behaviour") << behaviour << "\n";
    std::filesystem::remove(launcher_data() / "ready");
    game_.emplace("dota2");
    EXPECT_EQ(value("lifecycle_subscribe", R"({"onStatus":"__CHANNEL__:1"})"), nullptr);
    EXPECT_TRUE(host_->push([](const json& m) { return m.value("dotaStatus", "") == "running"; }, 30s));
    EXPECT_EQ(value("lifecycle_launch_overlay", "{}")["overlayStatus"], "starting");
  }

  // Whatever of the job a failing test finds still running is ended here, before the host's end
  // waits for an output that the job, having inherited it, would hold open.
  void TearDown() override {
    for (const pid_t pid : started_)
      if (process_alive(pid)) ::kill(pid, SIGKILL);
    for (const auto& program : programs_) zel::testing::end_all_running(program);
  }

  pid_t wait_pid(const std::string& name) {
    long pid = 0;
    const auto file = launcher_data() / name;
    EXPECT_TRUE(zel::testing::wait_file_state(
        file, [&] { return (std::ifstream(file) >> pid) && pid > 0; }, Clock::now() + 30s));
    started_.push_back(static_cast<pid_t>(pid));
    return static_cast<pid_t>(pid);
  }

  static bool ends_soon(pid_t pid) { return zel::testing::wait_process_ended(pid, Clock::now() + kEndLimit); }

  // After a new start the user goes on as usual: the installed build launches again while the
  // game runs (and behaves as `behaviour` says).
  void launches_again(const std::string& behaviour = "hang") {
    std::filesystem::remove(launcher_data() / "ready");
    std::ofstream(launcher_data() / "behaviour") << behaviour << "\n";
    ASSERT_EQ(value("launcher_initialize", "{}")["status"], "ready");
    ASSERT_EQ(value("lifecycle_subscribe", R"({"onStatus":"__CHANNEL__:1"})"), nullptr);
    ASSERT_TRUE(host_->push([](const json& m) { return m.value("dotaStatus", "") == "running"; }, 30s));
    ASSERT_TRUE(zel::testing::eventually([&] { return value("updater_status", "{}")["status"] == "current"; }, 30s));
    EXPECT_EQ(value("lifecycle_launch_overlay", "{}")["overlayStatus"], "starting");
    EXPECT_TRUE(process_alive(wait_pid("ready")));
  }

  std::optional<zel::testing::NamedProcess> game_;
  std::vector<pid_t> started_;
  // Programs a test ran whose every process is ended at its end, however many it started.
  std::vector<std::filesystem::path> programs_;
};

TEST_P(CoreHostContainment, AStopEndsTheWholeJobBeforeItIsReportedAndNothingRelaunchesMeanwhile) {
  const auto [overlay, daemon] = launch_detaching_overlay();
  ASSERT_TRUE(process_alive(overlay) && process_alive(daemon));
  const json stopping = value("lifecycle_stop_overlay", "{}");
  EXPECT_EQ(stopping["overlayStatus"], "stopping");
  // The overlay itself ends at the request; its daemon does not, so the job still runs.
  EXPECT_TRUE(ends_soon(overlay));
  EXPECT_EQ(call("lifecycle_launch_overlay", "{}")["ok"], false);
  // The stop is over only once the daemon was killed at the deadline: not a clean end.
  const auto ended = host_->push(
      [&](const json& m) {
        return m.value("revision", 0) > stopping.value("revision", 0) && m.value("overlayStatus", "") != "stopping";
      },
      30s);
  ASSERT_TRUE(ended.has_value());
  EXPECT_FALSE(process_alive(daemon));
  EXPECT_EQ((*ended)["lastLaunchFailure"]["reason"], "originalCompletionUnknown") << ended->dump();
}

TEST_P(CoreHostContainment, NothingOfTheJobOutlivesTheHostKilledBySigkill) {
  const auto [overlay, daemon] = launch_detaching_overlay();
  ASSERT_TRUE(process_alive(overlay) && process_alive(daemon));
  ASSERT_EQ(::kill(host_->pid(), SIGKILL), 0);
  EXPECT_TRUE(ends_soon(overlay));
  EXPECT_TRUE(ends_soon(daemon));
}

TEST_P(CoreHostContainment, WhatAHostKilledWithTheJobsKeeperLeftIsEndedAtTheNextStart) {
  const auto [overlay, daemon] = launch_detaching_overlay();
  // The host remembers the daemon once it has seen it.
  const auto record = home_.runtime() / "zel-launcher" / zel::launch::overlay_job_record_name(host_->pid());
  ASSERT_TRUE(zel::testing::wait_file_state(
      record,
      [&] {
        const auto text = json::parse(zel::testing::read_file(record), nullptr, false);
        if (!text.is_object()) return false;
        for (const auto& member : text["members"])
          if (member["pid"] == daemon) return true;
        return false;
      },
      Clock::now() + 30s));

  // All die at once, before the host could see its helpers go.
  const auto helpers = helpers_of(overlay);
  ASSERT_FALSE(helpers.empty());
  ASSERT_EQ(::kill(host_->pid(), SIGSTOP), 0);
  for (const pid_t helper : helpers) ASSERT_EQ(::kill(helper, SIGKILL), 0);
  ASSERT_EQ(::kill(host_->pid(), SIGKILL), 0);
  EXPECT_TRUE(ends_soon(overlay));
  ASSERT_TRUE(process_alive(daemon));

  // The killed host's output stays open while the daemon, which inherited it, runs.
  const auto killed = restart_after_kill("errors.next");
  EXPECT_TRUE(ends_soon(daemon));
  // The next start goes on as usual: the installed build launches again while the game runs.
  launches_again();
}

// The host reads its requests, passwords among them, on its standard input: the overlay it starts
// reads nothing there. An overlay that did would take the next request's line, which the host
// would then never answer.
TEST_P(CoreHostContainment, TheOverlayReadsNothingOfTheHostsInput) {
  launch_overlay("read-stdin");
  EXPECT_EQ(value("updater_status", "{}").is_object(), true);
  wait_pid("ready");
  EXPECT_EQ(zel::testing::read_file(launcher_data() / "stdin"), "");
}

// The job's keeper stopped (or hung) while the job forks: the stop does not give up on it, and
// whatever the session then says, after the host's orderly end and a new start nothing of the
// job runs, and the next launch is admitted.
TEST_P(CoreHostContainment, AStoppedKeeperLeavesNothingOfTheJobThroughAStopAndARestart) {
  launch_overlay("swarm");
  ASSERT_TRUE(host_->push([](const json& m) { return m.value("overlayStatus", "") == "running"; }, 30s));
  const pid_t overlay = wait_pid("ready");
  wait_pid("helper");
  std::string buffer;
  const auto main_process = zel::os::read_process_entry(zel::os::kProcRoot, overlay, buffer);
  ASSERT_TRUE(main_process.has_value());
  std::error_code error;
  const auto program = std::filesystem::read_symlink("/proc/" + std::to_string(overlay) + "/exe", error);
  ASSERT_FALSE(error);
  programs_.push_back(program);
  ASSERT_EQ(::kill(main_process->parent, SIGSTOP), 0);

  const json stopping = value("lifecycle_stop_overlay", "{}");
  EXPECT_EQ(stopping["overlayStatus"], "stopping");
  ASSERT_TRUE(host_->push(
      [&](const json& m) {
        return m.value("revision", 0) > stopping.value("revision", 0) && m.value("overlayStatus", "") != "stopping";
      },
      30s));
  EXPECT_EQ(zel::testing::processes_running(program), std::vector<pid_t>{});

  // An orderly end (the end of its input), then a new start on the same home.
  restart("errors.next");
  EXPECT_EQ(zel::testing::processes_running(program), std::vector<pid_t>{});
  launches_again();
}

// The keeper stopped (or hung) while the job forks every few milliseconds, the stop asked for, and
// the host killed outright before it could report it; the keeper goes on again before the launcher
// starts anew, or only after: either way nothing of the job runs once the new start is up, and the
// next launch is admitted.
TEST_P(CoreHostContainment, AStoppedKeeperAndAHostKilledDuringTheStopLeaveNothingOfTheJob) {
  for (const bool continued_before_the_start : {true, false}) {
    SCOPED_TRACE(continued_before_the_start ? "keeper continued before the new start" : "keeper continued after it");
    if (continued_before_the_start) launch_overlay("swarm");
    else launches_again("swarm");
    ASSERT_TRUE(host_->push([](const json& m) { return m.value("overlayStatus", "") == "running"; }, 30s));
    const pid_t overlay = wait_pid("ready");
    wait_pid("helper");
    std::error_code error;
    const auto program = std::filesystem::read_symlink("/proc/" + std::to_string(overlay) + "/exe", error);
    ASSERT_FALSE(error);
    programs_.push_back(program);
    const auto helpers = helpers_of(overlay);
    ASSERT_FALSE(helpers.empty());
    const pid_t keeper = helpers.front();
    ASSERT_EQ(::kill(keeper, SIGSTOP), 0);

    EXPECT_EQ(value("lifecycle_stop_overlay", "{}")["overlayStatus"], "stopping");
    ASSERT_EQ(::kill(host_->pid(), SIGKILL), 0);
    if (continued_before_the_start) (void)::kill(keeper, SIGCONT);

    // The killed host's output stays open while anything that inherited it runs.
    const auto killed = restart_after_kill("errors.next");
    // The host answers once what an earlier host left has been ended.
    EXPECT_TRUE(value("updater_status", "{}").is_object());
    EXPECT_EQ(zel::testing::processes_running(program), std::vector<pid_t>{});
    // What a failing run left would hold the killed host's output open.
    zel::testing::end_all_running(program);
    (void)::kill(keeper, SIGCONT);
    launches_again();
    // The next round starts from a host that stops what it launched.
    restart();
  }
}

INSTANTIATE_TEST_SUITE_P(Holds, CoreHostContainment, ::testing::Values(Hold::Cgroup, Hold::Keeper),
                         [](const ::testing::TestParamInfo<Hold>& info) {
                           return info.param == Hold::Cgroup ? "Cgroup" : "Keeper";
                         });

}  // namespace
