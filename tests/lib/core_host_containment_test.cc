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
#include <functional>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core_host_product.h"
#include "launch/job_record.h"
#include "os/processes.h"
#include "support/fake_overlay/fake_overlay.h"
#include "support/cgroup_files.h"
#include "support/frozen_processes.h"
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

  // The job's keeper (the main process's parent) and the guard above it.
  std::vector<pid_t> helpers_of(pid_t overlay) {
    std::vector<pid_t> helpers;
    std::string buffer;
    const auto main_process = zel::os::read_process_entry(zel::os::kProcRoot, overlay, buffer);
    if (!main_process) return helpers;
    helpers.push_back(main_process->parent);
    const auto keeper = zel::os::read_process_entry(zel::os::kProcRoot, main_process->parent, buffer);
    if (keeper) helpers.push_back(keeper->parent);
    return helpers;
  }

  // Waits until the host's record of its jobs names `pid`: from then on a start after the host and
  // the job's helpers were killed together knows it.
  bool remembered(pid_t pid) {
    const auto record = home_.runtime() / "zel-launcher" / zel::launch::overlay_job_record_name(host_->pid());
    return zel::testing::wait_file_state(
        record,
        [&] {
          const auto text = json::parse(zel::testing::read_file(record), nullptr, false);
          if (!text.is_object()) return false;
          for (const auto& member : text["members"])
            if (member["pid"] == pid) return true;
          return false;
        },
        Clock::now() + 30s);
  }

  // The overlay launched again by the running host, with `behaviour`: the launch's answer.
  json start_again(const std::string& behaviour) {
    std::filesystem::remove(launcher_data() / "ready");
    std::filesystem::remove(launcher_data() / "helper");
    std::ofstream(launcher_data() / "behaviour") << behaviour << "\n";
    const json started = value("lifecycle_launch_overlay", "{}");
    EXPECT_EQ(started["overlayStatus"], "starting") << started.dump();
    return started;
  }

  // The same, and its pid once ready.
  pid_t relaunch(const std::string& behaviour) {
    start_again(behaviour);
    return wait_pid("ready");
  }

  // Stops the overlay and waits for the end of the stop: the status that then stands (stopped, or
  // unavailable with the failure). An overlay that had ended already answers it at once; while
  // the stop runs, `meanwhile` is called.
  std::optional<json> stopped_by_stop(const std::function<void()>& meanwhile = {}) {
    const auto over = [](const json& m) {
      const std::string status = m.value("overlayStatus", "");
      return status != "starting" && status != "running" && status != "stopping";
    };
    const json stopping = value("lifecycle_stop_overlay", "{}");
    if (over(stopping)) return stopping;
    if (meanwhile) meanwhile();
    return host_->push(
        [&](const json& m) { return m.value("revision", 0) > stopping.value("revision", 0) && over(m); }, 30s);
  }

  // The cgroup v2 folder, as mounted, of a process.
  static std::filesystem::path cgroup_folder_of(pid_t pid) {
    for (const auto& mount : zel::testing::cgroup_mounts())
      if (mount.type == "cgroup2")
        if (auto folder = mount.folder_of(zel::testing::cgroup_path_of(pid, ""))) return *folder;
    return {};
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
    // Where it never comes, what the host says of the overlay and what its standard errors hold.
    EXPECT_TRUE(zel::testing::wait_file_state(
        file, [&] { return (std::ifstream(file) >> pid) && pid > 0; }, Clock::now() + 30s))
        << name << " never written; the product read: " << call("managed_product_read", R"({"request":{"productKey":"corvane-overlay"}})").dump()
        << "\n" << what_runs();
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

// A stop whose overlay leaves a helper that ignores it (a daemon of a session of its own, or a
// grandchild whose parent exited once the launch was running): the stop is over only once the
// helper was killed at the deadline, no launch starts meanwhile, and the failure then says that the
// stop needed a kill. Nothing of the job is left, so the next launch is admitted while the game runs.
TEST_P(CoreHostContainment, AStopThatHadToKillEndsTheWholeJobSaysSoAndLetsTheNextLaunchStart) {
  for (const std::string behaviour : {"detach", "grandchild-on-go"}) {
    SCOPED_TRACE(behaviour);
    if (behaviour == "detach") {
      launch_overlay(behaviour);
    } else {
      // Its parent ends only after the launch is running: an overlay that ended before that is a
      // launch that failed, not a stop.
      std::filesystem::remove(launcher_data() / "go");
      const json started = start_again(behaviour);
      ASSERT_TRUE(host_->push(
          [&](const json& m) {
            return m.value("revision", 0) > started.value("revision", 0) && m.value("overlayStatus", "") == "running";
          },
          30s));
      const pid_t overlay = wait_pid("ready");
      std::ofstream(launcher_data() / "go") << "\n";
      ASSERT_TRUE(ends_soon(overlay));
    }
    const pid_t daemon = wait_pid("helper");
    ASSERT_TRUE(process_alive(daemon));
    const auto ended = stopped_by_stop([&] {
      // A launch while the stop runs is refused, and says why.
      EXPECT_EQ(call("lifecycle_launch_overlay", "{}")["error"],
                json::parse(R"({"error":"busy","reason":"overlayActive"})"));
    });
    ASSERT_TRUE(ended.has_value());
    EXPECT_FALSE(process_alive(daemon));
    const json& failure = (*ended)["lastLaunchFailure"];
    EXPECT_EQ(failure["reason"], "originalProcessExited") << ended->dump();
    EXPECT_EQ(failure["originalDrained"], true) << ended->dump();
    EXPECT_EQ(failure["diagnostic"]["cause"], "deadline") << ended->dump();
    EXPECT_EQ((*ended)["canRequestLaunch"], true) << ended->dump();
  }
  EXPECT_TRUE(process_alive(relaunch("hang")));
}

// A member that leaves the job's cgroup for the host's own (which the user may write) and then
// loses the job's keeper, or its keeper and the guard above it: Stop, the host's orderly end, or
// the host killed outright and a new start, each still ends it. (Held by its keeper alone, the
// member has no cgroup to leave and is held the same way.)
TEST_P(CoreHostContainment, AMemberThatLeftTheJobsCgroupAndLostItsHelpersIsStillEnded) {
  enum class End { Stop, HostsEnd, HostKilled };
  const struct {
    const char* name;
    bool guard_too;
    End end;
  } cases[] = {
      {"keeper killed, then a stop", false, End::Stop},
      {"keeper and guard killed, then the host's end", true, End::HostsEnd},
      {"keeper and guard killed, then the host killed and started again", true, End::HostKilled},
  };
  std::unique_ptr<zel::testing::HostProcess> killed;
  std::optional<End> end_before;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Launched by the first host, again by the same host after a stop, or by the next host.
    pid_t overlay = 0;
    if (!end_before) {
      launch_overlay("leave-cgroup");
      overlay = wait_pid("ready");
    } else if (*end_before == End::Stop) {
      overlay = relaunch("leave-cgroup");
    } else {
      launches_again("leave-cgroup");
      overlay = wait_pid("ready");
    }
    end_before = c.end;
    const pid_t daemon = wait_pid("helper");
    if (GetParam() == Hold::Cgroup) {
      EXPECT_NE(cgroup_folder_of(daemon), cgroup_folder_of(overlay));
    }
    ASSERT_TRUE(remembered(daemon));
    const auto helpers = helpers_of(overlay);
    ASSERT_EQ(helpers.size(), 2u);
    ASSERT_NE(helpers[1], host_->pid());
    ASSERT_EQ(::kill(helpers[0], SIGKILL), 0);
    if (c.guard_too) {
      ASSERT_EQ(::kill(helpers[1], SIGKILL), 0);
    }
    EXPECT_TRUE(ends_soon(overlay));
    ASSERT_TRUE(process_alive(daemon));

    switch (c.end) {
      case End::Stop: {
        ASSERT_TRUE(stopped_by_stop().has_value());
        EXPECT_FALSE(process_alive(daemon));
        break;
      }
      case End::HostsEnd:
        restart("errors.next");
        EXPECT_FALSE(process_alive(daemon));
        break;
      case End::HostKilled:
        ASSERT_EQ(::kill(host_->pid(), SIGKILL), 0);
        killed = restart_after_kill("errors.killed");
        // The host answers once what the killed host left has been ended.
        EXPECT_TRUE(value("updater_status", "{}").is_object());
        EXPECT_TRUE(ends_soon(daemon));
        break;
    }
  }
  launches_again();
}

// Cgroups a member made below its job's cgroup (as its user may): one it moved its child into, one
// it froze with itself in it, and an empty one. Stop reaches the frozen member too, so the overlay
// stops cleanly, and the job's cgroup goes with all below it; the next launch starts.
TEST_P(CoreHostContainment, CgroupsAMemberMadeBelowItsJobGoWithItAndTheStopIsClean) {
  if (GetParam() != Hold::Cgroup) GTEST_SKIP() << "a job without a cgroup";
  launch_overlay("child");
  ASSERT_TRUE(host_->push([](const json& m) { return m.value("overlayStatus", "") == "running"; }, 30s));
  const pid_t overlay = wait_pid("ready");
  const pid_t child = wait_pid("helper");
  const auto folder = cgroup_folder_of(overlay);
  ASSERT_TRUE(folder.filename().string().starts_with("zel-overlay-job.")) << folder;
  const auto make = [&](const std::string& name, std::optional<pid_t> process, bool frozen) {
    ASSERT_TRUE(std::filesystem::create_directory(folder / name));
    if (process) std::ofstream(folder / name / "cgroup.procs") << *process;
    if (frozen) std::ofstream(folder / name / "cgroup.freeze") << "1";
  };
  make("plain", child, false);
  make("frozen", overlay, true);
  make("empty", std::nullopt, false);

  const auto ended = stopped_by_stop();
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ((*ended)["overlayStatus"], "stopped") << ended->dump();
  EXPECT_FALSE(ended->contains("lastLaunchFailure")) << ended->dump();
  EXPECT_FALSE(process_alive(overlay));
  EXPECT_FALSE(process_alive(child));
  EXPECT_TRUE(zel::testing::eventually([&] { return !std::filesystem::exists(folder); }, 30s));
  EXPECT_TRUE(process_alive(relaunch("hang")));
}

TEST_P(CoreHostContainment, NothingOfTheJobOutlivesTheHostKilledBySigkill) {
  const auto [overlay, daemon] = launch_detaching_overlay();
  ASSERT_TRUE(process_alive(overlay) && process_alive(daemon));
  ASSERT_EQ(::kill(host_->pid(), SIGKILL), 0);
  EXPECT_TRUE(ends_soon(overlay));
  EXPECT_TRUE(ends_soon(daemon));
}

// The host and the job's helpers all killed at once, before the host could see its helpers go: the
// next start ends what they left, whether the killed host is gone by then or not yet (still
// running its end, killed but not reaped: a pid that exists is no live launcher).
TEST_P(CoreHostContainment, WhatAHostKilledWithTheJobsKeeperLeftIsEndedAtTheNextStart) {
  for (const bool reaped_first : {true, false}) {
    SCOPED_TRACE(reaped_first ? "the killed host gone before the next start" : "the killed host not yet gone");
    std::optional<zel::testing::FrozenProcesses> frozen =
        reaped_first ? std::nullopt : zel::testing::FrozenProcesses::make();
    if (!reaped_first && !frozen) {
      std::cout << "no cgroup v1 freezer here: a killed host cannot be kept from ending\n";
      continue;
    }
    if (reaped_first) {
      launch_detaching_overlay();
    } else {
      launches_again("detach");
    }
    const pid_t overlay = wait_pid("ready");
    const pid_t daemon = wait_pid("helper");
    // The host remembers the daemon once it has seen it.
    ASSERT_TRUE(remembered(daemon));

    const auto helpers = helpers_of(overlay);
    ASSERT_EQ(helpers.size(), 2u);
    for (const pid_t helper : helpers) ASSERT_NE(helper, host_->pid());
    ASSERT_EQ(::kill(host_->pid(), SIGSTOP), 0);
    for (const pid_t helper : helpers) ASSERT_EQ(::kill(helper, SIGKILL), 0);
    // Held still by the freezer, the killed host keeps its kill pending: it runs, unended.
    if (frozen) {
      ASSERT_TRUE(frozen->add(host_->pid()) && frozen->freeze());
    }
    ASSERT_EQ(::kill(host_->pid(), SIGKILL), 0);
    EXPECT_TRUE(ends_soon(overlay));
    ASSERT_TRUE(process_alive(daemon));

    // The killed host's output stays open while the daemon, which inherited it, runs.
    std::unique_ptr<zel::testing::HostProcess> killed;
    if (frozen) {
      killed = std::move(host_);
      start_host("errors.frozen");
    } else {
      killed = restart_after_kill("errors.next");
    }
    EXPECT_TRUE(ends_soon(daemon));
    // The next start goes on as usual: the installed build launches again while the game runs. (A
    // killed host held still keeps the managed root's lock until it has ended, so that start is
    // the one after it.)
    if (frozen) {
      frozen.reset();
      killed->wait_reaped();
      restart("errors.after");
    }
    launches_again();
    restart();
  }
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
      30s)) << what_runs();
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
