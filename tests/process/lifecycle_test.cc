/*
 * Drives a LifecycleService through launches, stops, failures and settings changes, and checks
 * both what its methods return and what it sends to subscribers. The fixture builds a service over
 * a temporary home and a hand-moved clock, and recording channels keep the JSON snapshots the
 * service publishes. Most scenarios follow one path: Dota 2 is reported running, a launch is
 * admitted and yields a stop signal, then the overlay is marked running, stopped or failed.
 * Revisions and send counts show whether a call changed state, published again or did nothing.
 * Other cases break a lock, the clock or the key store to pin down the fallback answers.
 */
#include "process/lifecycle.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/task.h"
#include "os/file_system.h"
#include "process/config_home.h"
#include "support/json_values.h"
#include "support/recording_channel.h"
#include "support/temp_home.h"

namespace zel::process {
namespace {

using namespace std::chrono_literals;

using testing::RecordingChannel;

// The latest record the channel was sent.
nlohmann::json last(const RecordingChannel& channel) { return nlohmann::json::parse(channel.last()); }

// Only the two values the tests vary are parameters; the reason is fixed. Leaving out the exit
// code gives an empty optional, which the log line prints as exit=None, while 3 prints as
// exit=Some(3).
AppLaunchFailure failure(bool drained, std::optional<std::uint32_t> exit_code = std::nullopt) {
  AppLaunchFailure f;
  f.reason = records::AppLaunchReason::BuildUnavailable;
  f.exit_code = exit_code;
  f.original_drained = drained;
  return f;
}

class LifecycleTest : public ::testing::Test {
 protected:
  std::shared_ptr<AutostartSettings> settings(std::optional<std::string> executable = std::nullopt) {
    return std::make_shared<AutostartSettings>(os::LinuxFileSystem::instance(), SystemClock::instance(), config_home(),
                                               std::move(executable));
  }
  // Each call makes a new service over the same config home. A second call therefore acts like a
  // restart: it sees what an earlier service stored on disk, but none of that service's in-memory
  // state.
  std::shared_ptr<LifecycleService> service(std::optional<std::string> executable = std::nullopt) {
    return LifecycleService::create(settings(std::move(executable)), clock_);
  }
  // Adding a subscriber sends it the current snapshot at once, so a channel returned from here
  // already has a count of 1. The send counts in the tests below include that first one.
  std::shared_ptr<RecordingChannel> subscribe(LifecycleService& lifecycle) {
    auto channel = std::make_shared<RecordingChannel>();
    EXPECT_TRUE(lifecycle.add_lifecycle_subscriber(channel));
    return channel;
  }
  // The state and subscriber locks, poisoned the way a real fault would: a subscriber
  // whose first send throws while both are held.
  static void poison(LifecycleService& lifecycle) {
    auto broken = std::make_shared<RecordingChannel>();
    broken->throws = true;
    // The exception has to come out through the add call itself. It is what leaves the locks
    // poisoned, so a service passed through here keeps giving fallback answers afterwards.
    EXPECT_THROW(lifecycle.add_lifecycle_subscriber(broken), std::runtime_error);
  }

  testing::TempHome home_;
  // The service reads this same object, not a copy: advancing it after creation moves the times
  // that the history reports.
  FakeClock clock_;
};

TEST_F(LifecycleTest, FreshServiceWithoutAutostartWritesTheInitialSnapshot) {
  auto lifecycle = service();
  // The whole text is compared, not single fields, so key names, key order and the absence of
  // lastLaunchFailure before any failure are all fixed here.
  EXPECT_EQ(write_lifecycle_snapshot(lifecycle->lifecycle_snapshot()),
            R"({"revision":0,"dotaStatus":"notRunning","overlayStatus":"stopped","autostartEnabled":false,)"
            R"("autostartAvailable":false,"canRequestLaunch":false})");
}

TEST_F(LifecycleTest, PoisonedStateGivesTheDefaultSnapshotAndRefusesEverything) {
  auto lifecycle = service();
  // Moves the real state away from its initial values first. The revision 0 and "unavailable"
  // expected below can then only be the fallback, not the state as it stood.
  lifecycle->set_dota_status(DotaStatus::Running);
  poison(*lifecycle);

  EXPECT_EQ(write_lifecycle_snapshot(lifecycle->lifecycle_snapshot()),
            R"({"revision":0,"dotaStatus":"unavailable","overlayStatus":"unavailable","autostartEnabled":false,)"
            R"("autostartAvailable":false,"canRequestLaunch":false})");
  EXPECT_FALSE(lifecycle->add_lifecycle_subscriber(std::make_shared<RecordingChannel>()));
  EXPECT_FALSE(lifecycle->begin_overlay_launch({LaunchKind::Manual}));
  EXPECT_FALSE(lifecycle->take_automatic_launch_request());
  EXPECT_FALSE(lifecycle->mark_overlay_running(7));
  EXPECT_FALSE(lifecycle->try_reserve_self_update_install());
  EXPECT_FALSE(lifecycle->wait_overlay_stopped(0ns));
  // This checks for an empty optional, not for a setting that is off. A stored "off" would be an
  // optional holding false, and that would fail here.
  EXPECT_FALSE(lifecycle->lifecycle_get_dota_autostart());
  EXPECT_FALSE(lifecycle->lifecycle_set_dota_autostart(true));

  ::testing::internal::CaptureStderr();
  // Reporting the failure does not depend on the state: the line still reaches stderr when the
  // state can no longer be updated.
  lifecycle->record_launch_failure(failure(true));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "launcherLaunchFailure reason=BuildUnavailable exit=None originalDrained=true\n");
}

TEST_F(LifecycleTest, LaunchFailureWritesOneLineAndBlocksUntilDrained) {
  struct Case {
    AppLaunchFailure failure;
    std::string_view line;
    bool can_launch_after;
  };
  // The two rows differ in whether the original was drained, and that alone decides the last
  // column. With true a new launch is admitted right after the failure; with false it stays
  // blocked, although Dota 2 is still running.
  const Case cases[] = {
      {failure(true), "launcherLaunchFailure reason=BuildUnavailable exit=None originalDrained=true\n", true},
      {failure(false, 3), "launcherLaunchFailure reason=BuildUnavailable exit=Some(3) originalDrained=false\n", false},
  };
  for (const Case& c : cases) {
    auto lifecycle = service();
    auto channel = subscribe(*lifecycle);
    lifecycle->set_dota_status(DotaStatus::Running);
    ASSERT_TRUE(lifecycle->begin_overlay_launch({LaunchKind::Manual}));

    ::testing::internal::CaptureStderr();
    lifecycle->record_launch_failure(c.failure);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.line);

    const auto pushed = last(*channel);
    EXPECT_EQ(pushed["overlayStatus"], "unavailable");
    EXPECT_EQ(pushed["lastLaunchFailure"]["reason"], "buildUnavailable");
    EXPECT_EQ(pushed["lastLaunchFailure"]["originalDrained"], c.failure.original_drained);
    EXPECT_EQ(pushed["canRequestLaunch"], c.can_launch_after);
    // The published canRequestLaunch has to agree with what a launch attempt really gets, so the
    // same expected value is checked against both.
    EXPECT_EQ(lifecycle->begin_overlay_launch({LaunchKind::Manual}).has_value(), c.can_launch_after);
  }
}

TEST_F(LifecycleTest, AdmittedLaunchClearsTheFailureAndDotaLeavingStopsIt) {
  auto lifecycle = service();
  auto channel = subscribe(*lifecycle);
  EXPECT_FALSE(lifecycle->begin_overlay_launch({LaunchKind::Manual}));  // Dota 2 not running

  lifecycle->set_dota_status(DotaStatus::Running);
  ASSERT_TRUE(lifecycle->begin_overlay_launch({LaunchKind::Manual}));
  lifecycle->record_launch_failure(failure(true));
  // A drained failure does not block, so this second launch is admitted. Admission itself removes
  // the old failure from the snapshot, before the outcome of the new launch is known.
  auto stop = lifecycle->begin_overlay_launch({LaunchKind::Manual});
  ASSERT_TRUE(stop);
  EXPECT_FALSE(last(*channel).contains("lastLaunchFailure"));
  EXPECT_EQ(last(*channel)["overlayStatus"], "starting");
  EXPECT_FALSE(lifecycle->begin_overlay_launch({LaunchKind::Manual}));  // already starting

  const auto before = last(*channel)["revision"].get<std::uint64_t>();
  const std::size_t sends = channel->count();
  lifecycle->set_dota_status(DotaStatus::NotRunning);
  // Dota 2 leaving changes two fields, the Dota 2 status and the overlay status, but they go out
  // together as one send and one revision. A subscriber never sees "notRunning" beside "starting"
  // here.
  ASSERT_EQ(channel->count(), sends + 1);
  EXPECT_EQ(last(*channel)["revision"], before + 1);
  EXPECT_EQ(last(*channel)["dotaStatus"], "notRunning");
  EXPECT_EQ(last(*channel)["overlayStatus"], "stopping");
  // The launch learns of the stop through the value it was handed on admission, which now reads
  // true.
  EXPECT_TRUE((*stop)->read().value);

  lifecycle->mark_overlay_stopped();
  // Marking the overlay stopped also drops the sending side of the stop signal, so a holder sees
  // it closed.
  EXPECT_TRUE((*stop)->is_closed());
  EXPECT_EQ(last(*channel)["overlayStatus"], "stopped");
  const auto stopped = last(*channel)["revision"];
  lifecycle->mark_overlay_stopped();  // publishes again, same revision
  EXPECT_EQ(last(*channel)["revision"], stopped);
  // One send came from Dota 2 leaving and one from each of the two mark_overlay_stopped calls, the
  // second without a change of state.
  EXPECT_EQ(channel->count(), sends + 3);
}

TEST_F(LifecycleTest, RepeatedScansPublishOnlyChanges) {
  auto lifecycle = service();
  auto channel = subscribe(*lifecycle);
  lifecycle->set_dota_status(DotaStatus::Running);
  lifecycle->set_dota_status(DotaStatus::Running);
  EXPECT_EQ(channel->count(), 2u);  // the first snapshot and one change

  lifecycle->set_dota_status(DotaStatus::NotRunning);
  lifecycle->set_dota_status(DotaStatus::NotRunning);
  lifecycle->set_dota_status(DotaStatus::Unavailable);
  lifecycle->set_dota_status(DotaStatus::Unavailable);
  EXPECT_EQ(channel->count(), 4u);
  // The revision starts at 0 and rises once per real change: Running, NotRunning, Unavailable
  // gives 3. The count is 4 because the first snapshot is a send but not a change.
  EXPECT_EQ(last(*channel)["revision"], 3);
}

TEST_F(LifecycleTest, AutomaticLaunchesAreArmedOncePerDotaRun) {
  auto lifecycle = service();
  // Autostart goes on before Dota 2 is seen running, so the change to Running is what arms the
  // request.
  ASSERT_EQ(lifecycle->lifecycle_set_dota_autostart(true), true);
  lifecycle->set_dota_status(DotaStatus::Running);

  auto sequence = lifecycle->take_automatic_launch_request();
  ASSERT_TRUE(sequence);
  EXPECT_FALSE(lifecycle->take_automatic_launch_request());  // taken for this run
  lifecycle->stop_overlay();                                  // stopped overlay: no publish, but the request is stale
  // The sequence taken earlier ties the request to the state of that moment. After stop_overlay it
  // no longer matches, so a launch decided before the stop cannot bring the overlay up after it.
  EXPECT_FALSE(lifecycle->begin_overlay_launch({LaunchKind::Automatic, *sequence}));

  // Turning autostart off and on while Dota 2 keeps running arms nothing.
  ASSERT_EQ(lifecycle->lifecycle_set_dota_autostart(false), false);
  ASSERT_EQ(lifecycle->lifecycle_set_dota_autostart(true), true);
  EXPECT_FALSE(lifecycle->take_automatic_launch_request());

  // Only Dota 2 leaving and coming back begins a new run, and with it a new request carrying a
  // fresh sequence.
  lifecycle->set_dota_status(DotaStatus::NotRunning);
  lifecycle->set_dota_status(DotaStatus::Running);
  sequence = lifecycle->take_automatic_launch_request();
  ASSERT_TRUE(sequence);
  auto stop = lifecycle->begin_overlay_launch({LaunchKind::Automatic, *sequence});
  ASSERT_TRUE(stop);

  // Switching autostart off stops an automatic launch that is still starting.
  auto channel = subscribe(*lifecycle);
  ASSERT_EQ(lifecycle->lifecycle_set_dota_autostart(false), false);
  EXPECT_EQ(last(*channel)["overlayStatus"], "stopping");
  EXPECT_TRUE((*stop)->read().value);
  EXPECT_EQ(lifecycle->lifecycle_get_dota_autostart(), false);
}

// The counterpart of the automatic case above: the kind given at admission decides whether
// switching autostart off reaches a launch that is still starting.
TEST_F(LifecycleTest, SwitchingAutostartOffLeavesAManualLaunchAlone) {
  auto lifecycle = service();
  ASSERT_EQ(lifecycle->lifecycle_set_dota_autostart(true), true);
  lifecycle->set_dota_status(DotaStatus::Running);
  ASSERT_TRUE(lifecycle->begin_overlay_launch({LaunchKind::Manual}));
  ASSERT_EQ(lifecycle->lifecycle_set_dota_autostart(false), false);
  EXPECT_EQ(lifecycle->lifecycle_snapshot().overlay_status, OverlayStatus::Starting);
}

TEST_F(LifecycleTest, SubscribersWhoseChannelIsGoneAreDropped) {
  auto lifecycle = service();
  auto first = subscribe(*lifecycle);
  auto gone = subscribe(*lifecycle);
  auto third = subscribe(*lifecycle);

  auto refused = std::make_shared<RecordingChannel>();
  refused->open = false;
  // A channel that is already closed is turned away when it is added and gets no first snapshot,
  // hence its count of 0 at the end.
  EXPECT_FALSE(lifecycle->add_lifecycle_subscriber(refused));

  gone->open = false;
  lifecycle->set_dota_status(DotaStatus::Running);
  // Opening the channel again shows that it was dropped for good at the failed send. Were it
  // merely skipped while closed, the next change would raise its count to 2.
  gone->open = true;
  lifecycle->set_dota_status(DotaStatus::Unavailable);
  // The first snapshot plus two changes make 3. The dropped channel sat between these two in order
  // of adding, so its removal must not make the publisher skip the one after it.
  EXPECT_EQ(first->count(), 3u);
  EXPECT_EQ(third->count(), 3u);
  EXPECT_EQ(gone->count(), 1u);  // nothing after the failed send
  EXPECT_EQ(refused->count(), 0u);
}

TEST_F(LifecycleTest, HistoryKeepsTheLastTwelveDistinctStates) {
  auto lifecycle = service();
  auto history = nlohmann::json::parse(testing::text_of(lifecycle->runtime_history_value()));
  ASSERT_EQ(history["events"].size(), 1u);
  // The starting state is itself the first event, at 0 ms, measured from the service's creation.
  // Without it the total below would be 13, not 14.
  EXPECT_EQ(history["events"][0], (nlohmann::json{{"atMs", 0}, {"dota", "absent"}, {"overlay", "stopped"}}));

  lifecycle->set_dota_status(DotaStatus::Running);
  // Each round adds two events one second apart: starting at 1000 and stopped at 2000 in the
  // first, 11000 and 12000 in the last. With the initial state and the change to Running that
  // makes 2 + 12 = 14.
  for (int i = 0; i < 6; ++i) {
    clock_.advance(1s);
    ASSERT_TRUE(lifecycle->begin_overlay_launch({LaunchKind::Manual}));
    clock_.advance(1s);
    lifecycle->mark_overlay_stopped();
  }
  // A change of the autostart fields alone leaves the Dota 2 and overlay states as they were.
  lifecycle->mark_autostart_unavailable();
  lifecycle->set_autostart_state(false);
  clock_.advance(1500ms);

  history = nlohmann::json::parse(testing::text_of(lifecycle->runtime_history_value()));
  ASSERT_EQ(history["events"].size(), 12u);  // 14 distinct states seen, the oldest two gone
  EXPECT_EQ(history["events"][0], (nlohmann::json{{"atMs", 1000}, {"dota", "running"}, {"overlay", "starting"}}));
  EXPECT_EQ(history["events"][11], (nlohmann::json{{"atMs", 12000}, {"dota", "running"}, {"overlay", "stopped"}}));
  // The capture time is the clock at the moment of the call, not that of the last event: 12000 +
  // 1500 = 13500.
  EXPECT_EQ(history["capturedAtMs"], 13500);
  EXPECT_EQ(history["dota"], "running");
  EXPECT_EQ(history["overlay"], "stopped");
}

// A clock that fails on demand, to leave the history lock the way a fault inside it would.
class FailingClock final : public Clock {
 public:
  // While not failing it returns one fixed time, so no time passes between creation and any later
  // reading.
  SteadyTime steady_now() const override {
    if (fail) throw std::runtime_error("clock failed");
    return SteadyTime{};
  }
  SystemTime system_now() const override { return SystemTime{}; }
  bool fail = false;
};

TEST_F(LifecycleTest, PoisonedHistoryGivesTheFallbackValue) {
  FailingClock clock;
  auto lifecycle = LifecycleService::create(settings(), clock);
  // Set only after creation, so the throw comes from building the history value and not from
  // setting up the service.
  clock.fail = true;
  EXPECT_THROW(lifecycle->runtime_history_value(), std::runtime_error);
  // With the clock working again, the fallback below can only come from the earlier fault, not
  // from a new exception.
  clock.fail = false;
  EXPECT_EQ(testing::text_of(lifecycle->runtime_history_value()),
            R"({"capturedAtMs":0,"dota":"unavailable","events":[],"overlay":"unavailable"})");
  // Publishing still reaches subscribers.
  auto channel = subscribe(*lifecycle);
  // The history has its own lock, so losing it costs only the history: the first snapshot and this
  // change still arrive, which makes 2 sends.
  lifecycle->set_dota_status(DotaStatus::Running);
  EXPECT_EQ(channel->count(), 2u);
}

TEST_F(LifecycleTest, RevisionStaysAtItsLimitAndStillPublishes) {
  LifecycleService::LifecycleState state;
  // One below the limit, so the first change reaches the maximum and the second would overflow.
  // The revision must stay there rather than wrap to 0, where a newer snapshot would look older
  // than the last.
  state.revision = std::numeric_limits<std::uint64_t>::max() - 1;
  auto lifecycle = std::make_shared<LifecycleService>(settings(), clock_, state);
  auto channel = subscribe(*lifecycle);
  lifecycle->set_dota_status(DotaStatus::Running);
  lifecycle->set_dota_status(DotaStatus::Unavailable);
  EXPECT_EQ(channel->count(), 3u);
  EXPECT_EQ(last(*channel)["revision"], std::numeric_limits<std::uint64_t>::max());
}

TEST_F(LifecycleTest, WaitingForTheOverlayToStop) {
  auto lifecycle = service();
  EXPECT_TRUE(lifecycle->wait_overlay_stopped(0ns));

  lifecycle->set_dota_status(DotaStatus::Running);
  ASSERT_TRUE(lifecycle->begin_overlay_launch({LaunchKind::Manual}));
  ASSERT_TRUE(lifecycle->mark_overlay_running(4242));
  // A running overlay that nobody stops lets the limit pass, and the result is false.
  EXPECT_FALSE(lifecycle->wait_overlay_stopped(20ms));

  std::thread launch([&] {
    std::this_thread::sleep_for(10ms);
    lifecycle->mark_overlay_stopped();
  });
  // The limit is far longer than the 10 ms delay, so a true result means the stop woke the wait,
  // even on a slow machine.
  EXPECT_TRUE(lifecycle->wait_overlay_stopped(10s));
  launch.join();

  lifecycle->mark_overlay_unavailable();
  // An unavailable overlay counts as stopped for a waiter: there is nothing left to wait for.
  EXPECT_TRUE(lifecycle->wait_overlay_stopped(0ns));
}

TEST_F(LifecycleTest, TheWaitForTheOverlayToStopRunsOnTheClockItIsGiven) {
  auto lifecycle = service();
  lifecycle->set_dota_status(DotaStatus::Running);
  ASSERT_TRUE(lifecycle->begin_overlay_launch({LaunchKind::Manual}));
  ASSERT_TRUE(lifecycle->mark_overlay_running(4242));
  // On a clock that stands still even a limit of 1 ns never passes: the wait ends with the stop.
  // The stop comes once the waiter has read the clock twice, the second time under the lock it
  // then waits on, so it is waiting by then.
  FakeClock still;
  auto waiting = std::async(std::launch::async, [&] { return lifecycle->wait_overlay_stopped(1ns, still); });
  // Without this the stop could come before the other thread had begun to wait, and the test would
  // pass without exercising the wait at all.
  still.wait_steady_reads(2);
  lifecycle->mark_overlay_stopped();
  EXPECT_TRUE(waiting.get());
}

TEST_F(LifecycleTest, SelfUpdateGatesHoldLaunchesBack) {
  auto lifecycle = service();
  auto channel = subscribe(*lifecycle);
  lifecycle->set_dota_status(DotaStatus::Running);
  EXPECT_EQ(last(*channel)["canRequestLaunch"], true);

  lifecycle->set_self_update_active(true);
  // Setting the gate is published like any other change, so a subscriber learns that launches are
  // held back without having to try one.
  EXPECT_EQ(last(*channel)["canRequestLaunch"], false);
  EXPECT_FALSE(lifecycle->begin_overlay_launch({LaunchKind::Manual}));
  lifecycle->set_self_update_active(false);
  const std::size_t sends = channel->count();
  lifecycle->set_self_update_active(false);
  // Clearing a gate that is already clear changes nothing and sends nothing.
  EXPECT_EQ(channel->count(), sends);

  ASSERT_TRUE(lifecycle->begin_overlay_launch({LaunchKind::Manual}));
  EXPECT_FALSE(lifecycle->try_reserve_self_update_install());  // overlay starting
  lifecycle->mark_overlay_stopped();
  // The reservation needs a stopped overlay and can be had once. From here on it keeps launches
  // out, as the two checks after the repeated attempt show.
  EXPECT_TRUE(lifecycle->try_reserve_self_update_install());
  EXPECT_FALSE(lifecycle->try_reserve_self_update_install());
  EXPECT_FALSE(lifecycle->begin_overlay_launch({LaunchKind::Manual}));
  EXPECT_FALSE(lifecycle->lifecycle_snapshot().can_request_launch);
}

TEST_F(LifecycleTest, OnlyOneUnfinishedLaunchTaskIsKept) {
  auto lifecycle = service();
  Runtime runtime(1, 1);
  std::stop_source release;
  auto first = runtime.spawn([token = release.get_token()] {
    while (!token.stop_requested()) std::this_thread::sleep_for(1ms);
  });
  EXPECT_TRUE(lifecycle->store_launch_task(first));
  auto second = runtime.spawn([] {});
  EXPECT_FALSE(lifecycle->store_launch_task(second));
  // The refused task is not left running on its own: it is aborted, and its owner sees that when
  // joining it.
  EXPECT_EQ(std::move(second).join().error(), SyncError::Aborted);

  // The first task loops until this request, so it has to come before the join below, which would
  // otherwise never return.
  release.request_stop();
  auto taken = lifecycle->take_launch_task();
  ASSERT_TRUE(taken);
  EXPECT_TRUE(std::move(*taken).join().has_value());
  // Taking the task empties the slot, so the same task cannot be joined twice.
  EXPECT_FALSE(lifecycle->take_launch_task());
}

TEST_F(LifecycleTest, DisplayStateCountsOnlyForTheSameRunningOverlay) {
  auto lifecycle = service();
  lifecycle->set_dota_status(DotaStatus::Running);
  ASSERT_TRUE(lifecycle->begin_overlay_launch({LaunchKind::Manual}));
  // Returns the process id it is given, so the 4242 expected below also proves which process was
  // asked about.
  auto read = [](std::uint32_t pid) { return std::optional<std::uint32_t>(pid); };
  EXPECT_FALSE(lifecycle->overlay_display_status(lifecycle->lifecycle_snapshot(), read));  // only starting

  ASSERT_TRUE(lifecycle->mark_overlay_running(4242));
  EXPECT_EQ(lifecycle->overlay_display_status(lifecycle->lifecycle_snapshot(), read), 4242u);

  // A change while the display state is read makes the answer stale.
  const auto snapshot = lifecycle->lifecycle_snapshot();
  auto racing = [&](std::uint32_t pid) {
    // The overlay keeps running under the same id here; only an autostart field changes. That
    // alone is enough for the answer to be thrown away.
    lifecycle->set_autostart_state(true);
    return std::optional<std::uint32_t>(pid);
  };
  EXPECT_FALSE(lifecycle->overlay_display_status(snapshot, racing));
}

TEST_F(LifecycleTest, StartAtLoginFollowsTheEntry) {
  // The space in the path is deliberate: such a path can still be written to an entry, unlike the
  // one with quotes further down. Giving an executable is also what makes autostart available,
  // which it is not for a service created without one.
  auto lifecycle = service("/opt/zel launcher/zel");
  EXPECT_TRUE(lifecycle->lifecycle_snapshot().autostart_available);
  EXPECT_FALSE(lifecycle->lifecycle_snapshot().autostart_enabled);

  auto on = lifecycle->lifecycle_set_autostart(true);
  EXPECT_TRUE(on.autostart_enabled && on.autostart_available);
  // Enabled goes from false to true, which is one change, so the revision goes from 0 to 1.
  EXPECT_EQ(on.revision, 1u);
  EXPECT_TRUE(service("/opt/zel launcher/zel")->lifecycle_snapshot().autostart_enabled);  // read at creation

  auto off = lifecycle->lifecycle_set_autostart(false);
  EXPECT_TRUE(!off.autostart_enabled && off.autostart_available);
  EXPECT_FALSE(std::filesystem::exists(home_.config() / "autostart" / "zel-launcher.desktop"));

  // A path no entry can carry: unavailable, and nothing written.
  auto quoted = service("/opt/\"zel\"/zel");
  auto refused = quoted->lifecycle_set_autostart(true);
  EXPECT_FALSE(refused.autostart_available || refused.autostart_enabled);
  EXPECT_FALSE(std::filesystem::exists(home_.config() / "autostart" / "zel-launcher.desktop"));
}

TEST_F(LifecycleTest, OverlayAutostartIsStoredAndReadBack) {
  auto lifecycle = service();
  EXPECT_EQ(lifecycle->lifecycle_get_dota_autostart(), false);
  EXPECT_EQ(lifecycle->lifecycle_set_dota_autostart(true), true);
  EXPECT_EQ(service()->lifecycle_get_dota_autostart(), true);  // read at creation

  // A value the key store cannot hold back (a file where its folder belongs): the command
  // fails and the setting stays as it was.
  std::filesystem::remove_all(home_.config() / "zel-launcher/registry");
  std::filesystem::create_directories(home_.config() / "zel-launcher");
  // The temporary stream is closed at the end of this statement, so the file is in place before
  // the next call tries to use that path as a folder.
  std::ofstream(home_.config() / "zel-launcher/registry") << "x";
  // An empty result means the command failed; false would mean that the setting was stored as off.
  EXPECT_EQ(lifecycle->lifecycle_set_dota_autostart(false), std::nullopt);
  // The stored value was deleted above, so this true comes from what the service holds in memory,
  // which a failed write must leave untouched.
  EXPECT_EQ(lifecycle->lifecycle_get_dota_autostart(), true);
}

}  // namespace
}  // namespace zel::process
