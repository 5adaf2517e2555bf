// The update runtime over a real managed root in a temporary home: restore from the journal,
// offers from a fake feed, journal-first defer and confirm, the check cadence on a fake clock,
// and the launch gate.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <future>

#include "records/json_record.h"
#include "support/fault_file_system.h"
#include "update/install_locks.h"
#include "update_runtime/runtime_fixture.h"

namespace zel::update {
namespace {

using records::UpdateJournalRecord;
using records::UpdateJournalState;
using records::UpdatePriority;
using K = UpdateStatusKind;

UpdateJournalRecord journal_record(UpdateJournalState state, std::optional<UpdatePriority> priority,
                                   std::optional<std::string> last_accepted, std::optional<records::OfferBaseline> baseline) {
  UpdateJournalRecord record;
  record.schema_version = 2;
  record.state = state;
  record.product_id = "corvane-overlay";
  record.version = "1.4.0";
  record.release_sequence = 12;
  record.last_accepted_version = std::move(last_accepted);
  record.offer_channel = records::ReleaseChannel::Stable;
  record.offer_priority = priority;
  record.offer_baseline = baseline;
  return record;
}

TEST(RuntimeRestore, StatusFollowsTheJournal) {
  constexpr std::uint64_t now = 1'000'000;
  const auto installed = records::OfferBaseline::Installed;
  const auto ordinary = UpdatePriority::Ordinary;
  auto blocked = journal_record(UpdateJournalState::Blocked, UpdatePriority::Critical, "1.3.0", installed);
  blocked.restart_required = true;
  auto withdrawn = journal_record(UpdateJournalState::Available, ordinary, "1.3.0", installed);
  withdrawn.offer_withdrawn = true;
  withdrawn.deferral_used = true;
  withdrawn.deferred_until_seconds = now + 10;
  auto deferred = withdrawn;
  deferred.offer_withdrawn = false;
  auto deferral_over = deferred;
  deferral_over.deferred_until_seconds = now;
  auto critical_deferred = deferred;
  critical_deferred.offer_priority = UpdatePriority::Critical;
  auto rollback = journal_record(UpdateJournalState::RollbackPending, std::nullopt, "1.3.0", std::nullopt);

  struct Case {
    const char* name;
    std::optional<UpdateJournalRecord> journal;
    bool context;
    std::optional<K> status;
    bool offer;
    bool confirmed;
    std::optional<std::uint64_t> installed = std::nullopt;  // the release sequence installed now
  };
  const Case cases[] = {
      {"no journal", std::nullopt, true, K::Current, false, false},
      {"no journal, no context", std::nullopt, false, K::Disabled, false, false},
      {"blocked", blocked, true, K::RestartRequired, false, true},
      {"withdrawn", withdrawn, true, K::Current, true, false},
      {"withdrawn, no context", withdrawn, false, K::Disabled, true, false},
      {"rollback pending", rollback, true, K::RollbackPending, false, false},
      {"deferred", deferred, true, K::OrdinaryDeferred, true, false},
      {"deferral over", deferral_over, true, K::OrdinaryAvailable, true, false},
      {"critical ignores its deferral", critical_deferred, true, K::CriticalAvailable, true, false},
      {"ordinary offer without context", deferred, false, K::Disabled, false, false},
      {"critical offer without context", critical_deferred, false, K::CriticalAvailable, true, false},
      {"baseline installed without a version",
       journal_record(UpdateJournalState::Available, ordinary, std::nullopt, installed), true, K::Current, false, false},
      {"offer fields missing", journal_record(UpdateJournalState::Available, std::nullopt, "1.3.0", installed), true,
       K::Current, false, false},
      // The offer's release (12) installed since: by an install, a repair, a reinstall. Not offered; the
      // offer stays held as the journal holds it, for the next check to clear.
      {"the offer's release installed", deferral_over, true, K::Current, true, false, 12},
      {"a newer release installed", deferral_over, true, K::Current, true, false, 13},
      {"an older release installed", deferral_over, true, K::OrdinaryAvailable, true, false, 11},
      {"the confirmed release installed, its restart pending", blocked, true, K::RestartRequired, false, true, 12},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RuntimeState state = update_runtime_restore_state(c.journal, c.context, now, c.installed);
    ASSERT_TRUE(state.status);
    EXPECT_EQ(state.status->status, c.status);
    EXPECT_EQ(state.offer.has_value(), c.offer);
    EXPECT_EQ(state.confirmed.has_value(), c.confirmed);
  }
  const RuntimeState restart = update_runtime_restore_state(blocked, true, now);
  EXPECT_EQ(update_status_json(*restart.status),
            R"({"status":"restartRequired","version":"1.4.0","releaseSequence":12,"priority":"critical"})");
  EXPECT_EQ(update_status_json(*update_runtime_restore_state(rollback, true, now).status),
            R"({"status":"rollbackPending","version":"1.4.0","releaseSequence":12})");
  EXPECT_TRUE(update_runtime_restore_state(withdrawn, true, now).offer_withdrawn);
}

TEST_F(RuntimeTest, BlockedJournalRestoresRestartRequiredAndRefusesLaunches) {
  ASSERT_TRUE(make());  // makes the managed root
  auto record = journal_record(UpdateJournalState::Blocked, UpdatePriority::Ordinary, std::nullopt,
                               records::OfferBaseline::Absent);
  record.restart_required = true;
  testing::write_file(updates / "corvane-overlay" / "update-journal.v1.json",
                      records::update_journal_text(record).value());
  auto runtime = make();
  ASSERT_TRUE(runtime);
  EXPECT_EQ(kind(runtime->status()), K::RestartRequired);
  auto lifecycle = ready_lifecycle();
  EXPECT_FALSE(runtime->update_runtime_gate_launch(lifecycle, {}));
  EXPECT_EQ(lifecycle->lifecycle_snapshot().overlay_status, process::OverlayStatus::Stopped);
}

TEST_F(RuntimeTest, OfferIsDeferredOnceAndConfirmedJournalFirst) {
  auto runtime = make();
  ASSERT_TRUE(runtime);
  EXPECT_EQ(kind(runtime->status()), K::Current);
  offer_release(12, "1.4.0");
  ASSERT_TRUE(runtime->task_pass());
  EXPECT_EQ(feed->calls.load(), 1);
  EXPECT_EQ(update_status_json(*runtime->status()),
            R"({"status":"ordinaryAvailable","version":"1.4.0","releaseSequence":12})");
  ASSERT_TRUE(journal());
  EXPECT_EQ(journal()->state, UpdateJournalState::Available);
  EXPECT_EQ(journal()->offer_baseline, records::OfferBaseline::Absent);

  EXPECT_FALSE(runtime->defer(11));  // not the offered release
  const std::uint64_t now = static_cast<std::uint64_t>(clock.unix_seconds());
  auto deferred = runtime->defer(12);
  ASSERT_TRUE(deferred);
  EXPECT_EQ(update_status_json(*deferred), R"({"status":"ordinaryDeferred","version":"1.4.0","releaseSequence":12,)"
                                           R"("deferredUntilSeconds":)" +
                                               std::to_string(now + 86'400) + "}");
  EXPECT_TRUE(journal()->deferral_used);
  EXPECT_EQ(journal()->deferred_until_seconds, now + 86'400);
  EXPECT_FALSE(runtime->defer(12));  // the one deferral is used

  auto confirmed = runtime->confirm(12);
  ASSERT_TRUE(confirmed);
  EXPECT_EQ(update_status_json(*confirmed),
            R"({"status":"restartRequired","version":"1.4.0","releaseSequence":12,"priority":"ordinary"})");
  EXPECT_EQ(journal()->state, UpdateJournalState::Blocked);
  EXPECT_TRUE(journal()->restart_required);
  // A repeated confirm answers the same status and writes nothing.
  const auto before = std::filesystem::last_write_time(updates / "corvane-overlay" / "update-journal.v1.json");
  EXPECT_EQ(runtime->confirm(12), confirmed);
  EXPECT_EQ(std::filesystem::last_write_time(updates / "corvane-overlay" / "update-journal.v1.json"), before);
  EXPECT_FALSE(runtime->defer(12));
}

TEST_F(RuntimeTest, CriticalOfferIsNeverDeferredAndTheTaskConfirmsIt) {
  auto runtime = make();
  ASSERT_TRUE(runtime);
  offer_release(12, "1.4.0", UpdatePriority::Critical);
  ASSERT_TRUE(runtime->task_pass());
  EXPECT_EQ(kind(runtime->status()), K::CriticalAvailable);
  EXPECT_FALSE(runtime->defer(12));
  // The next pass confirms it on the user's behalf; launches then wait for the install.
  ASSERT_TRUE(runtime->task_pass());
  EXPECT_EQ(kind(runtime->status()), K::RestartRequired);
  EXPECT_EQ(journal()->state, UpdateJournalState::Blocked);
}

TEST_F(RuntimeTest, FailedJournalWriteChangesNothing) {
  testing::FaultInjectingFileSystem fs;
  auto runtime = make(fs);
  ASSERT_TRUE(runtime);
  offer_release(12, "1.4.0");
  ASSERT_TRUE(runtime->task_pass());
  const auto status = runtime->status();
  const auto written = journal();
  ASSERT_EQ(kind(status), K::OrdinaryAvailable);

  fs.fail(testing::FsOp::Rename, EIO, fs.calls(testing::FsOp::Rename) + 1);
  EXPECT_FALSE(runtime->defer(12));
  EXPECT_EQ(runtime->status(), status);
  EXPECT_EQ(journal(), written);

  fs.fail(testing::FsOp::Rename, EIO, fs.calls(testing::FsOp::Rename) + 1);
  EXPECT_FALSE(runtime->confirm(12));
  EXPECT_EQ(runtime->status(), status);
  EXPECT_EQ(journal(), written);
  // With the disk back, the same confirm goes through.
  EXPECT_EQ(kind(runtime->confirm(12)), K::RestartRequired);
}

TEST_F(RuntimeTest, FeedIsCheckedEverySixHoursAndWhenTheWallClockStepsBack) {
  testing::FaultInjectingFileSystem fs;
  auto runtime = make(fs);
  ASSERT_TRUE(runtime);
  ASSERT_TRUE(runtime->task_pass());  // the first pass checks at once
  EXPECT_EQ(feed->calls.load(), 1);
  EXPECT_EQ(runtime->check_completed(), CheckState::Completed);

  // The passes of every idle second touch no file while no check is due.
  const auto all_calls = [&fs] {
    std::size_t total = 0;
    for (std::size_t op = 0; op < static_cast<std::size_t>(testing::FsOp::Count); ++op)
      total += fs.calls(static_cast<testing::FsOp>(op));
    return total;
  };
  const std::size_t before_idle = all_calls();
  clock.advance(std::chrono::seconds(21'599));
  ASSERT_TRUE(runtime->task_pass());
  EXPECT_EQ(feed->calls.load(), 1);
  EXPECT_EQ(all_calls(), before_idle);
  clock.advance(std::chrono::seconds(1));
  ASSERT_TRUE(runtime->task_pass());
  EXPECT_EQ(feed->calls.load(), 2);

  // A wall clock set back an hour makes the check due; the status stays usable.
  clock.set_system(clock.system_now() - std::chrono::hours(1));
  ASSERT_TRUE(runtime->task_pass());
  EXPECT_EQ(feed->calls.load(), 3);
  EXPECT_EQ(kind(runtime->status()), K::Current);
  ASSERT_TRUE(runtime->task_pass());
  EXPECT_EQ(feed->calls.load(), 3);
}

// The started task at rest makes no pass until the next check is due, however often the clock
// moves before; a command that wants a pass gets one at once, and a wall clock stepped past the
// due time is seen at the next look at the clock.
TEST_F(RuntimeTest, StartedTaskRestsUntilTheCheckIsDueOrAPassIsAskedFor) {
  auto runtime = make();
  ASSERT_TRUE(runtime);
  ASSERT_FALSE(runtime->start());
  ASSERT_TRUE(testing::eventually([&] { return runtime->task_passes() == 1; }));
  EXPECT_EQ(feed->calls.load(), 1);

  const auto moves_without_a_pass = [&](std::chrono::seconds by) {
    SCOPED_TRACE(by.count());
    const int reads = clock.steady_reads();
    clock.advance(by);
    ASSERT_TRUE(testing::eventually([&] { return clock.steady_reads() > reads; })) << "the task never looked";
    EXPECT_EQ(runtime->task_passes(), 1U);
  };
  for (const auto by : {1s, 59s, 60s, std::chrono::seconds(1h), std::chrono::seconds(21'600 - 3'720 - 1)})
    ASSERT_NO_FATAL_FAILURE(moves_without_a_pass(by));
  EXPECT_EQ(feed->calls.load(), 1);
  clock.advance(1s);
  EXPECT_TRUE(testing::eventually([&] { return runtime->task_passes() == 2; }));
  EXPECT_EQ(feed->calls.load(), 2);

  ASSERT_FALSE(runtime->request_check());
  EXPECT_TRUE(testing::eventually([&] { return feed->calls.load() == 3; }));

  clock.set_system(clock.system_now() + std::chrono::hours(7));
  clock.advance(kRestRecheck);
  EXPECT_TRUE(testing::eventually([&] { return feed->calls.load() == 4; }));
  EXPECT_EQ(runtime->prepare_exit(), kExitClean);
}

// A confirm wakes the task at rest: the confirmed release is taken up at once, not when the next
// check is due (hours away on a clock that does not move).
TEST_F(RuntimeTest, AConfirmWakesTheTaskAtRest) {
  auto runtime = make();
  ASSERT_TRUE(runtime);
  offer_release(12, "1.4.0");
  ASSERT_FALSE(runtime->start());
  ASSERT_TRUE(testing::eventually([&] { return runtime->task_passes() == 1; }));
  ASSERT_EQ(kind(runtime->status()), K::OrdinaryAvailable);
  ASSERT_TRUE(runtime->confirm(12));
  EXPECT_TRUE(testing::eventually([&] { return runtime->task_passes() == 2; })) << "the task went on resting";
  EXPECT_EQ(feed->calls.load(), 1);
  EXPECT_EQ(runtime->prepare_exit(), kExitClean);
}

TEST_F(RuntimeTest, ManualCheckIsDebouncedAndFailedCheckShowsTemporarilyUnavailable) {
  auto runtime = make();
  ASSERT_TRUE(runtime);
  ASSERT_TRUE(runtime->task_pass());
  EXPECT_FALSE(runtime->request_check());
  EXPECT_EQ(kind(runtime->status()), K::Checking);
  EXPECT_EQ(runtime->check_completed(), CheckState::NotYet);
  feed->set(unexpected(FeedFailure::Network));
  ASSERT_TRUE(runtime->task_pass());
  EXPECT_EQ(feed->calls.load(), 2);
  EXPECT_EQ(runtime->check_completed(), CheckState::Completed);
  EXPECT_EQ(kind(runtime->status()), K::TemporarilyUnavailable);

  // Within 30 s a second request changes nothing and sees the finished check.
  clock.advance(std::chrono::seconds(29));
  EXPECT_FALSE(runtime->request_check());
  EXPECT_EQ(runtime->check_completed(), CheckState::Completed);
  clock.advance(std::chrono::seconds(1));
  EXPECT_FALSE(runtime->request_check());
  EXPECT_EQ(runtime->check_completed(), CheckState::NotYet);
}

// A check still running when the runtime stops can never complete: whoever waits for it (the
// check command, on a worker the shutdown joins) hears at once that none will come.
TEST_F(RuntimeTest, ACheckStillRunningWhenTheRuntimeStopsIsUnavailable) {
  auto runtime = make();
  ASSERT_TRUE(runtime);
  ASSERT_TRUE(runtime->task_pass());
  EXPECT_FALSE(runtime->request_check());
  EXPECT_EQ(runtime->check_completed(), CheckState::NotYet);
  runtime->shutdown();
  EXPECT_EQ(runtime->check_completed(), CheckState::Unavailable);
}

// The check command waits for the check it asked for: it is answered as the pass that made the
// check ends, and at the stop once none can come; a deadline that passed answers what stands.
TEST_F(RuntimeTest, AWaitForTheCheckEndsWithItsPassOrTheStop) {
  auto runtime = make();
  ASSERT_TRUE(runtime);
  ASSERT_TRUE(runtime->task_pass());
  const auto far = std::chrono::steady_clock::now() + std::chrono::hours(1);
  EXPECT_FALSE(runtime->request_check());
  EXPECT_EQ(runtime->check_settled(std::chrono::steady_clock::now()), CheckState::NotYet);
  auto waiting = std::async(std::launch::async, [&] { return runtime->check_settled(far); });
  ASSERT_TRUE(runtime->task_pass());
  EXPECT_EQ(waiting.get(), CheckState::Completed);

  clock.advance(std::chrono::seconds(30));
  EXPECT_FALSE(runtime->request_check());
  waiting = std::async(std::launch::async, [&] { return runtime->check_settled(far); });
  runtime->shutdown();
  EXPECT_EQ(waiting.get(), CheckState::Unavailable);
}

// A check meets a root that fails its verification (its folder opened up to others), before the
// feed is read or while it is: nothing it read stands, so it changes nothing and stays to be made;
// once the root is owner-only again, the next pass makes it.
TEST_F(RuntimeTest, ACheckOverARootThatFailsItsVerificationChangesNothing) {
  // The feed, with what happens to the root while it is read.
  struct Feed final : FeedChecker {
    explicit Feed(std::shared_ptr<FakeFeed> inner) : inner(std::move(inner)) {}
    FeedAnswer check(const ReleaseSource& source, std::stop_token stop) override {
      if (meanwhile) meanwhile();
      return inner->check(source, stop);
    }
    std::shared_ptr<FakeFeed> inner;
    std::function<void()> meanwhile;
  };
  const std::filesystem::path root = updates / "corvane-overlay";
  for (const bool while_read : {false, true}) {
    SCOPED_TRACE(while_read ? "while the feed is read" : "before the check");
    auto hooked = std::make_shared<Feed>(feed);
    auto runtime = UpdateRuntime::create(updates, RuntimeServices{sign_in, catalog},
                                         RuntimeSetup{os::LinuxFileSystem::instance(), clock, signers.source(),
                                                      signers.trusted_manifest_key(), hooked});
    ASSERT_TRUE(runtime);
    ASSERT_TRUE(runtime->task_pass());
    clock.advance(kCheckDebounce);
    EXPECT_FALSE(runtime->request_check());
    ASSERT_EQ(kind(runtime->status()), K::Checking);
    const int calls = feed->calls.load();
    const auto open_up = [&] { std::filesystem::permissions(root, std::filesystem::perms(0755)); };
    if (while_read) {
      hooked->meanwhile = open_up;
    } else {
      open_up();
    }
    ASSERT_TRUE(runtime->task_pass());
    EXPECT_EQ(feed->calls.load(), calls + (while_read ? 1 : 0));
    EXPECT_EQ(kind(runtime->status()), K::Checking);
    EXPECT_EQ(runtime->check_completed(), CheckState::NotYet);

    hooked->meanwhile = nullptr;
    std::filesystem::permissions(root, std::filesystem::perms(0700));
    ASSERT_TRUE(runtime->task_pass());
    EXPECT_EQ(runtime->check_completed(), CheckState::Completed);
    EXPECT_EQ(kind(runtime->status()), K::Current);
  }
}

TEST_F(RuntimeTest, RejectedFeedReleasesMakeNoOffer) {
  auto runtime = make();
  ASSERT_TRUE(runtime);
  auto manifest = offer_release(12, "1.4.0");
  // Signed by a key the launcher does not trust.
  manifest.signature_key_id = "corvane-other-key-0001";
  feed->set(std::optional<FeedRelease>(feed_release_of(manifest, signers.source())));
  ASSERT_TRUE(runtime->task_pass());
  EXPECT_EQ(kind(runtime->status()), K::TemporarilyUnavailable);
  EXPECT_FALSE(journal());
}

TEST_F(RuntimeTest, OfferThatLeavesTheFeedIsForgottenUnlessDeferred) {
  auto runtime = make();
  ASSERT_TRUE(runtime);
  offer_release(12, "1.4.0");
  ASSERT_TRUE(runtime->task_pass());
  feed->set(std::optional<FeedRelease>());
  EXPECT_FALSE(runtime->request_check());
  ASSERT_TRUE(runtime->task_pass());
  EXPECT_EQ(kind(runtime->status()), K::Current);
  EXPECT_FALSE(journal());

  const auto release = offer_release(13, "1.5.0");
  clock.advance(std::chrono::seconds(30));
  EXPECT_FALSE(runtime->request_check());
  ASSERT_TRUE(runtime->task_pass());
  ASSERT_TRUE(runtime->defer(13));
  feed->set(std::optional<FeedRelease>());
  clock.advance(std::chrono::seconds(30));
  EXPECT_FALSE(runtime->request_check());
  ASSERT_TRUE(runtime->task_pass());
  EXPECT_EQ(kind(runtime->status()), K::Current);
  ASSERT_TRUE(journal());
  EXPECT_TRUE(journal()->offer_withdrawn);
  // Offered again, it comes back with its deferral.
  feed->set(std::optional<FeedRelease>(feed_release_of(release, signers.source())));
  clock.advance(std::chrono::seconds(30));
  EXPECT_FALSE(runtime->request_check());
  ASSERT_TRUE(runtime->task_pass());
  EXPECT_EQ(kind(runtime->status()), K::OrdinaryDeferred);
  EXPECT_FALSE(runtime->defer(13));
}

TEST_F(RuntimeTest, LaunchGateAdmitsOnlyTheLaunchStatuses) {
  const std::pair<K, bool> cases[] = {
      {K::Disabled, true},           {K::Checking, false},         {K::Current, true},
      {K::TemporarilyUnavailable, true}, {K::StartupUnavailable, false}, {K::OrdinaryAvailable, true},
      {K::OrdinaryDeferred, true},   {K::CriticalAvailable, false}, {K::RestartRequired, false},
      {K::RollbackPending, false},
  };
  auto full = make();
  ASSERT_TRUE(full);
  for (const auto& [status, admits] : cases) {
    SCOPED_TRACE(kUpdateStatusWords.to_string(status));
    auto fallback = UpdateRuntime::fallback(clock, update_status_plain(status));
    (*full->state().lock())->status = update_status_plain(status);
    for (const auto& runtime : {fallback, full}) {
      auto lifecycle = ready_lifecycle();
      EXPECT_EQ(runtime->update_runtime_gate_launch(lifecycle, {}).has_value(), admits);
      EXPECT_EQ(lifecycle->lifecycle_snapshot().overlay_status,
                admits ? process::OverlayStatus::Starting : process::OverlayStatus::Stopped);
    }
  }
  (*full->state().lock())->status.reset();
  auto lifecycle = ready_lifecycle();
  EXPECT_FALSE(full->update_runtime_gate_launch(lifecycle, {}));
  // A fallback has no installed build to reserve.
  EXPECT_FALSE(UpdateRuntime::fallback(clock, update_status_plain(K::Disabled))->update_runtime_admit_launch());
}

TEST_F(RuntimeTest, FallbackAnswersOnlyItsStatus) {
  auto runtime = UpdateRuntime::fallback(clock, update_status_plain(K::StartupUnavailable));
  EXPECT_EQ(kind(runtime->status()), K::StartupUnavailable);
  EXPECT_FALSE(runtime->defer(1));
  EXPECT_FALSE(runtime->confirm(1));
  EXPECT_TRUE(runtime->request_check());
  EXPECT_TRUE(runtime->cancel_job(1, 1));
  EXPECT_TRUE(runtime->resume_job(1, 1));
  EXPECT_FALSE(runtime->start());
  EXPECT_FALSE(runtime->shutdown());
  EXPECT_EQ(runtime->prepare_exit(), kExitFailed);
  EXPECT_EQ(records::write_json_text(runtime->product_detail().value()).value(),
            R"({"available":false,"installedVersion":null,"update":{"status":"startupUnavailable"},"job":null,)"
            R"("canPrepare":false,"canCancel":false,"canResume":false,"cancelRequested":false,"originalUnknown":false})");
}

TEST_F(RuntimeTest, DetailShowsTheOfferedReleaseAndStartedRuntimeExitsCleanly) {
  auto runtime = make();
  ASSERT_TRUE(runtime);
  offer_release(12, "1.4.0");
  ASSERT_TRUE(runtime->task_pass());
  EXPECT_EQ(records::write_json_text(runtime->product_detail().value()).value(),
            R"({"available":true,"installedVersion":null,)"
            R"("availableReleaseNotes":{"version":"1.4.0","ru":["Исправления"],"en":["Fixes"]},)"
            R"("update":{"status":"ordinaryAvailable","version":"1.4.0","releaseSequence":12},"job":null,)"
            R"("canPrepare":true,"canCancel":false,"canResume":false,"cancelRequested":false,"originalUnknown":false})");
  EXPECT_FALSE(runtime->start());
  EXPECT_TRUE(runtime->start());  // one task per runtime
  EXPECT_EQ(runtime->prepare_exit(), kExitClean);
}

}  // namespace
}  // namespace zel::update

namespace zel::update {
namespace {

using namespace std::chrono_literals;

// The whole road of an update on the runtime: the feed served over HTTPS offers a release, the
// user confirms it, the task starts the install job, the job installs the build (its health
// launch scripted to pass) and a later pass settles the runtime.
TEST_F(SignedInRuntimeTest, ConfirmedReleaseIsInstalledBySignedInJobAndSettled) {
  (void)releases.serve(program, 3, "0.2.15");
  auto runtime = signed_in_runtime();
  ASSERT_TRUE(runtime);

  ASSERT_TRUE(runtime->task_pass());
  ASSERT_EQ(kind(runtime->status()), K::OrdinaryAvailable);
  ASSERT_EQ(kind(runtime->confirm(3)), K::RestartRequired);
  ASSERT_TRUE(runtime->task_pass());  // starts the job
  const auto job_state = [&] {
    auto progress = job(*runtime);
    return progress ? std::optional<ManagedJobState>(progress->state) : std::nullopt;
  };
  ASSERT_TRUE(testing::eventually([&] {
    const auto state = job_state();
    return state && is_terminal(*state);
  })) << "the job did not end";
  EXPECT_EQ(job_state(), ManagedJobState::Installed);
  EXPECT_EQ(launcher->launches(), 1);

  ASSERT_TRUE(install_job_threads_returned());
  ASSERT_TRUE(runtime->task_pass());  // settles the runtime
  EXPECT_EQ(kind(runtime->status()), K::Current);
  const auto detail = runtime->product_detail();
  ASSERT_TRUE(detail);
  EXPECT_EQ(detail->installed_version, "0.2.15");
  EXPECT_FALSE(detail->can_prepare);

  // A later check finds the installed release current and forgets its offer.
  ASSERT_FALSE(runtime->request_check());
  ASSERT_TRUE(runtime->task_pass());
  EXPECT_EQ(kind(runtime->status()), K::Current);

  // The uninstall through product recovery starts the runtime's state over and forgets the job.
  records::RecoveryAction uninstall;
  uninstall.kind = records::RecoveryActionKind::Uninstall;
  const auto removed = recovery::managed_product_recover_action(*runtime, uninstall);
  ASSERT_TRUE(removed) << recovery::recovery_error_serialize(removed.error());
  EXPECT_EQ(removed->status, "uninstalled");
  EXPECT_FALSE(*runtime->job_record().lock().value());
  // What the feed named last is offered at once for a new install, without another check.
  EXPECT_EQ(update_status_json(*runtime->status()),
            R"({"status":"ordinaryAvailable","version":"0.2.15","releaseSequence":3})");
  const auto removed_detail = runtime->product_detail();
  ASSERT_TRUE(removed_detail);
  EXPECT_EQ(removed_detail->installed_version, std::nullopt);
  EXPECT_TRUE(removed_detail->can_prepare);
  ASSERT_EQ(kind(runtime->confirm(3)), K::RestartRequired);
  ASSERT_EQ(run_job(*runtime), ManagedJobState::Installed);
  EXPECT_EQ(runtime->prepare_exit(), kExitClean);
}

}  // namespace
}  // namespace zel::update

namespace zel::update {
namespace {

// A user's cancel before the pointer switch keeps that release from a new job in the same
// sign-in session until the user resumes; the resumed job gets the next generation, and after it
// the release may be installed again.
TEST_F(SignedInRuntimeTest, CancelledJobBlocksTheReleaseUntilResumed) {
  const auto served = releases.serve(program, 3, "0.2.15");
  testing::Reply stalled = testing::Reply::text(200, program);
  stalled.stall_after = 0;
  platform.route("GET", served.artifact_path, stalled);
  auto runtime = signed_in_runtime();
  ASSERT_TRUE(runtime);
  ASSERT_TRUE(runtime->task_pass());
  ASSERT_EQ(kind(runtime->confirm(3)), K::RestartRequired);
  ASSERT_TRUE(runtime->task_pass());
  ASSERT_TRUE(testing::eventually([&] {
    auto progress = job(*runtime);
    return progress && progress->state == ManagedJobState::Downloading;
  }));
  EXPECT_TRUE(runtime->cancel_job(3, 2)) << "another job's generation";
  EXPECT_FALSE(runtime->product_detail()->cancel_requested);
  EXPECT_FALSE(runtime->cancel_job(3, 1));
  ASSERT_TRUE(testing::eventually([&] {
    auto progress = job(*runtime);
    return progress && progress->state == ManagedJobState::Cancelled;
  }));
  ASSERT_TRUE(runtime->task_pass());
  EXPECT_EQ(job(*runtime)->job_generation, 1u) << "no second job in the same session";
  EXPECT_TRUE(runtime->product_detail()->can_resume);

  platform.route("GET", served.artifact_path, testing::Reply::text(200, program));
  platform.release_stalls();
  EXPECT_FALSE(runtime->resume_job(3, 1));
  EXPECT_TRUE(runtime->resume_job(3, 1)) << "the job record is used up";
  ASSERT_TRUE(runtime->task_pass());
  ASSERT_TRUE(testing::eventually([&] {
    auto progress = job(*runtime);
    return progress && progress->job_generation == 2 && progress->state == ManagedJobState::Installed;
  }));
  ASSERT_TRUE(install_job_threads_returned());
  ASSERT_TRUE(runtime->task_pass());
  EXPECT_EQ(kind(runtime->status()), K::Current);

  // The cancel was answered by the resumed job: once the build is gone (removed by the user here),
  // installing the same release again in this session starts a job.
  records::RecoveryAction uninstall;
  uninstall.kind = records::RecoveryActionKind::Uninstall;
  const auto removed = recovery::managed_product_recover_action(*runtime, uninstall);
  ASSERT_TRUE(removed) << recovery::recovery_error_serialize(removed.error());
  ASSERT_EQ(kind(runtime->confirm(3)), K::RestartRequired);
  ASSERT_TRUE(runtime->task_pass());
  EXPECT_TRUE(testing::eventually([&] {
    auto progress = job(*runtime);
    return progress && progress->job_generation == 3 && progress->state == ManagedJobState::Installed;
  })) << "no new job for the release";
  ASSERT_TRUE(install_job_threads_returned());
  EXPECT_EQ(runtime->prepare_exit(), kExitClean);
}

// A confirmed release whose session stopped being usable is refused at the dispatch: no job
// starts, and the refusal names the dispatch's check on standard error, once while it repeats.
TEST_F(SignedInRuntimeTest, ARefusedDispatchNamesItsCheckOnStandardErrorOnce) {
  (void)releases.serve(program, 3, "0.2.15");
  auto runtime = signed_in_runtime();
  ASSERT_TRUE(runtime);
  ASSERT_TRUE(runtime->task_pass());
  ASSERT_EQ(kind(runtime->confirm(3)), K::RestartRequired);
  {
    auto hold = runtime->services()->sign_in->lock_state();
    ASSERT_TRUE(hold);
    (**hold).status = auth::LauncherAuthStatus::Unavailable;
  }
  ::testing::internal::CaptureStderr();
  const bool passed = runtime->task_pass() && runtime->task_pass();
  const std::string refused = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(passed);
  EXPECT_FALSE(job(*runtime)) << "no job started";
  const std::string line = "zel: update dispatch failed: denied at update_runtime/job_dispatch.cc:";
  const auto at = refused.find(line);
  EXPECT_NE(at, std::string::npos) << refused;
  EXPECT_EQ(refused.find(line, at + 1), std::string::npos) << "reported once: " << refused;
  EXPECT_NE(refused.find(" in zel::update::InstallJobDispatch::dispatch\n"), std::string::npos) << refused;
  EXPECT_EQ(runtime->prepare_exit(), kExitClean);
}

TEST_F(RuntimeTest, RecoveryErrorsAreKinds) {
  records::RecoveryAction uninstall;
  uninstall.kind = records::RecoveryActionKind::Uninstall;
  EXPECT_EQ(recovery::managed_product_recover_action(*UpdateRuntime::fallback(clock, update_status_plain(K::Disabled)),
                                                    uninstall)
                .error(),
            recovery::RecoveryError::Unavailable);
  auto runtime = make();
  ASSERT_TRUE(runtime);
  offer_release(12, "1.4.0");
  ASSERT_TRUE(runtime->task_pass());
  ASSERT_EQ(kind(runtime->confirm(12)), K::RestartRequired);
  // A job at work on the root (here: between its staging and its publication) keeps it: the
  // uninstall is a conflict, nothing moves.
  auto job = take_install_lock(os::LinuxFileSystem::instance(), clock, (updates / "corvane-overlay").native(),
                               InstallLock::Job);
  ASSERT_TRUE(job);
  EXPECT_EQ(recovery::managed_product_recover_action(*runtime, uninstall).error(), recovery::RecoveryError::Busy);
  EXPECT_EQ(kind(runtime->status()), K::RestartRequired);
}

}  // namespace
}  // namespace zel::update
