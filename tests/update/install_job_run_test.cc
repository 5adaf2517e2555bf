// Whole install jobs on their own thread: a signed release served by the fake platform, a signed-in
// user, the managed root of a fresh home and a health launch without a process. What the job
// publishes, what it leaves on disk and in the diagnostics journal, and how it ends when it is
// cancelled, refused or deferred.

#include <algorithm>
#include "update/install_job_run.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "auth/auth_service.h"
#include "auth/sign_in_commands.h"
#include "auth/sign_in_fixture.h"
#include <nlohmann/json.hpp>
#include "support/fake_platform.h"
#include "support/read_counting_file_system.h"
#include "support/test_releases.h"
#include "update/diagnostics_journal.h"
#include "update/fake_health_launcher.h"
#include "update/install_job_fixture.h"
#include "update/install_job_slot.h"
#include "support/eventually.h"
#include "update/update_test.h"
#include "decided_in.h"

namespace zel::update {
namespace {

using namespace std::chrono_literals;
using records::DiagnosticCode;
using records::DiagnosticStage;
using testing::FakePlatform;
using testing::Reply;
using testing::ServedRelease;
using testing::TestReleases;

using Event = std::pair<std::string, std::string>;

// A state with `terminal` false is the last one seen before the deadline, not an end. `failure` is
// filled in by run() alone, so a test that calls wait_end() itself finds it empty and has to ask
// the record.
struct Ended {
  ManagedJobProgress progress;
  bool terminal = false;
  std::optional<Origin> failure;  // where a failed end was decided (kept by run())
};

class InstallJobRunTest : public UpdateTest {
 protected:
  // Runs as the initializer of `auth`, so of the members declared below it may use only `fake`,
  // which stands before `auth`. The 5s limits keep a platform that does not answer from holding up
  // a sign-in for long.
  std::shared_ptr<auth::AuthService> make_auth() {
    platform::PlatformClientConfig config;
    config.base_address = fake.base_url();
    config.ca_file = fake.ca_file();
    config.connect_timeout = 5s;
    config.request_timeout = 5s;
    return auth::launcher_auth_service_new(config, files, SystemClock::instance());
  }

  // Call it before spawn(), which reads the session's generation. An ASSERT that fails in here
  // returns from this helper only: the test that called it is marked failed but goes on.
  void sign_in() {
    // Expiry times are counted from the real clock, since the service runs on SystemClock: the
    // access token gets ten minutes and the refresh token a day, so neither runs out within a
    // test. A fixed date would one day lie in the past.
    const auto in = [](std::chrono::seconds span) {
      const auto at = std::chrono::system_clock::now() + span;
      const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count();
      return auth::rfc3339(seconds);
    };
    fake.route("POST", "/v1/auth/login",
               Reply::json(200, R"({"accessToken":"access-1","accessExpiresAt":")" + in(10min) +
                                    R"(","refreshToken":"refresh-1","refreshExpiresAt":")" + in(24h) + R"("})"));
    const std::string status =
        auth::launcher_login("launcher", auth, records::WireRequest{"user@example.com", SecureString("password")});
    ASSERT_EQ(status, R"({"status":"ready"})");
  }

  // Throws where a test body would assert: it runs while the fixture is being built and has a
  // value to return, which an ASSERT does not allow. The context takes its source and manifest key
  // from the same `releases` that makes the builds, so their signatures can be checked.
  std::shared_ptr<const ManagedRootContext> make_shared_context() {
    auto handle = managed_root_handle_new(store, 1);
    if (!handle) throw std::runtime_error("no handle");
    return std::make_shared<ManagedRootContext>(*handle, releases.source(), store, std::nullopt,
                                                releases.manifest_key());
  }

  // One job for the served release: spawned, started, waited for until it published a terminal
  // state (or the deadline), joined.
  struct RunningJob {
    std::shared_ptr<InstallJobRecord> record;
    std::shared_ptr<InstallJobHandle> handle;
    InstallJobThread thread;
    // Empty until spawn() fills it. Nothing in this struct unregisters the root: whoever ends the
    // job moves the registration out to managed_root_unregister after the join, or hands it to the
    // slot as dispatch() does.
    std::optional<ManagedRootRegistration> registration;
  };

  // Builds the job but leaves its thread waiting: the caller decides between start() and
  // abandon(), and can still wire up the record before the first step runs. Without a lease the
  // record gets a null pointer, which is how a job that lost its hold on the root is set up. Setup
  // failures throw, as there is a value to return.
  RunningJob spawn(const ServedRelease& served, bool with_lease = true) {
    RunningJob job;
    job.registration.emplace(managed_root_register(store, 1).value());
    auto lease = with_lease ? managed_root_weak_handle_new(*job.registration) : nullptr;
    // The handle shares the auth service's own generation cell, not a copy of it, and takes the
    // number as it stands now. A cell with an equal number is not enough: the preflight refuses a
    // handle made over another one.
    job.handle = install_job_handle_new(auth->shared_generation(), auth->generation().value());
    // The record opens in Checking with no error, so a reader that looks before the thread's first
    // step gets a state that is not terminal and waits on.
    job.record = std::make_shared<InstallJobRecord>(
        job.handle,
        ManagedJobProgress{served.manifest.release_sequence, 1, ManagedJobState::Checking, 0,
                           served.manifest.artifact.byte_length, std::nullopt},
        lease);
    auto install = std::make_unique<InstallJob>();
    install->manifest = std::make_shared<const records::ReleaseManifest>(served.manifest);
    auto feed = feed_release_from_document(served.feed, releases.source());
    if (!feed) throw std::runtime_error("feed does not read");
    install->feed_release = std::make_shared<const FeedRelease>(std::move(*feed));
    install->context = context;
    install->services.auth = auth;
    // A scripted launcher, when set, takes the place of the fake one, whose launch count then
    // stays at 0. This pointer, the backup and the child wait are copied into the job here, so a
    // test has to set them before it spawns; a change between two runs reaches the second run
    // only.
    install->services.health_launcher =
        scripted_launcher ? scripted_launcher : std::static_pointer_cast<HealthLauncher>(launcher);
    install->services.transport = DownloadTransport{.client = artifact_https_client(fake.ca_file())};
    install->services.settings_backup = backup;
    install->services.child_wait = child_wait;
    auto spawned = install_job_spawn(std::move(install), job.record);
    if (!spawned) throw std::runtime_error("no thread");
    job.thread = std::move(*spawned);
    return job;
  }

  // The deadline is set once, so the 120s cover the whole job and do not start again with each
  // state. Waiting on the version already seen means that a change published between the read and
  // the wait is not missed: the wait then returns at once.
  static Ended wait_end(const InstallJobRecord& record) {
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    auto snapshot = record.progress()->read();
    while (!is_terminal(snapshot.value.state)) {
      auto next = record.progress()->wait_changed(snapshot.version, deadline);
      if (!next) return {snapshot.value, false};
      snapshot = *next;
    }
    return {snapshot.value, true};
  }

  // The order matters: the terminal state is published while the thread may still be finishing, so
  // the join comes next, and the root is unregistered only when no job thread can use it any more.
  Ended run(const ServedRelease& served) {
    RunningJob job = spawn(served);
    EXPECT_TRUE(job.thread.start());
    Ended ended = wait_end(*job.record);
    job.thread.join();
    (void)managed_root_unregister(std::move(*job.registration));
    // Read after the join, when the job's thread can no longer write to the record.
    ended.failure = job.record->failure_origin();
    return ended;
  }

  // The stages (with codes) the journal holds, oldest first.
  std::vector<Event> journal() {
    std::vector<Event> events;
    const auto text = zel::testing::read_file(root / std::string(kDiagnosticsFileName));
    // With exceptions turned off, text that does not parse gives a discarded value, which is not
    // an object. Such a journal reads as an empty list, so a test that indexes from the end relies
    // on the job having written its events.
    const auto document = nlohmann::json::parse(text, nullptr, false);
    if (!document.is_object()) return events;
    for (const auto& event : document["events"]) {
      // An event without a code gets an empty string: Event("finished", "") means that the job
      // ended with no error code, as an installed or a cancelled one does.
      events.emplace_back(event["stage"].get<std::string>(), event.value("code", std::string()));
    }
    return events;
  }

  // A pointer that cannot be read and a root with nothing installed both come back as nullopt.
  // Each call reads the store again, so a test that compares before and after keeps the first
  // answer in a variable.
  std::optional<records::InstalledIdentity> current() {
    auto pointer = current_pointer_read(*store);
    return pointer ? *pointer : std::nullopt;
  }

  // The order of these members is part of the setup, as each initializer uses those above it: the
  // releases and the auth service need the platform, the store needs the counting layer, and the
  // context needs both the store and the releases. They are destroyed in reverse, so the platform
  // outlives its users.
  FakePlatform fake;
  TestReleases releases{fake};
  std::shared_ptr<auth::AuthService> auth = make_auth();
  // The root is reached through a layer that counts what is read from disk.
  zel::testing::ReadCountingFileSystem counted{files};
  // Only what goes through this store is counted. The auth service works on `files` directly and
  // the fixture program is read by a plain helper, so neither adds to the number of bytes read.
  std::shared_ptr<ManagedRootStore> store = make_store(counted);
  std::shared_ptr<const ManagedRootContext> context = make_shared_context();
  std::shared_ptr<FakeHealthLauncher> launcher = std::make_shared<FakeHealthLauncher>();
  std::shared_ptr<HealthLauncher> scripted_launcher;
  std::chrono::milliseconds child_wait = 30s;
  SettingsBackup backup = [](const catalog::PinnedDirectory&, const Baseline&) { return true; };
  const std::string program = fixture(ZEL_CATALOG_FIXTURES, "program");
};

TEST_F(InstallJobRunTest, AServedReleaseIsInstalledAndQualified) {
  sign_in();
  const ServedRelease served = releases.serve(program, 3, "0.2.15");
  const Ended ended = run(served);
  ASSERT_TRUE(ended.terminal);
  EXPECT_EQ(ended.progress.state, ManagedJobState::Installed);
  EXPECT_EQ(ended.progress.error, std::nullopt);
  EXPECT_EQ(launcher->launches(), 1);
  ASSERT_TRUE(current().has_value());
  EXPECT_EQ(current()->release_sequence, 3u);
  EXPECT_EQ(managed_install_transaction_read(*store).value()->phase, records::TransactionPhase::Qualified);
  // Every step in its order, those written together included.
  const std::vector<Event> steps = {
      {"started", ""},      {"authenticate", ""},       {"candidateAdmission", ""}, {"candidateAdmission", ""},
      {"recover", ""},      {"download", ""},           {"stagePayload", ""},       {"candidateAdmission", ""},
      {"publish", ""},      {"healthReservation", ""},  {"finished", ""}};
  // The whole list is compared, so a step that is added, lost or written twice fails here.
  // candidateAdmission belongs in it three times: twice before recover, and once more between
  // stagePayload and publish.
  EXPECT_EQ(journal(), steps);
}

// The artifact's bytes are read from disk at most twice after the download, whatever the
// number of gates the job passes: one build's checks read it once per change of its files.
TEST_F(InstallJobRunTest, AWholeInstallReadsItsArtifactAtMostTwice) {
  sign_in();
  std::string artifact = program;
  artifact.resize(8u << 20, '\0');  // still the same program: the padding follows its sections
  const ServedRelease served = releases.serve(artifact, 3, "0.2.15");
  // Reset after the release is made and before the job starts, so that reads made by the fixture's
  // own setup do not count against the job.
  counted.reset_bytes_read();
  const Ended ended = run(served);
  ASSERT_TRUE(ended.terminal);
  EXPECT_EQ(ended.progress.state, ManagedJobState::Installed);
  // The small records (transaction, pointer, journals, release) fit many times in the slack.
  EXPECT_LE(counted.bytes_read(), 2 * artifact.size() + (1u << 20));
}

// The job names the step that runs: with no overlay started from the install it never says it
// waits for one to exit; it prepares the publication (the settings backup runs then) as staging.
TEST_F(InstallJobRunTest, AJobThatWaitsForNoOverlayDoesNotSayItDoes) {
  sign_in();
  const ServedRelease served = releases.serve(program, 3, "0.2.15");
  // Null until spawn() has returned, yet the backup below uses it on the job's thread. That is why
  // this test does not call run(): the record has to be assigned between the spawn and the start.
  // Both locals are captured by reference and stay valid because the thread is joined before the
  // test ends.
  std::shared_ptr<InstallJobRecord> record;
  std::optional<ManagedJobState> while_preparing;
  backup = [&](const catalog::PinnedDirectory&, const Baseline&) {
    while_preparing = record->progress()->read().value.state;
    return true;
  };
  RunningJob job = spawn(served);
  record = job.record;
  ASSERT_TRUE(job.thread.start());
  const Ended ended = wait_end(*job.record);
  job.thread.join();
  (void)managed_root_unregister(std::move(*job.registration));
  EXPECT_EQ(ended.progress.state, ManagedJobState::Installed);
  EXPECT_EQ(while_preparing, ManagedJobState::Staging);
}

TEST_F(InstallJobRunTest, CancellingDuringTheDownloadEndsCancelledWithoutAnError) {
  sign_in();
  // make() leaves the routes to the test, where serve() also has the platform answer for the
  // release. That is needed here, as the artifact's answer has to stall.
  const ServedRelease served = releases.make(program, 3, "0.2.15");
  fake.route("GET", served.feed_path, Reply::json(200, served.feed));
  Reply stalled = Reply::text(200, program);
  stalled.stall_after = 1000;
  fake.route("GET", served.artifact_path, stalled);
  RunningJob job = spawn(served);
  ASSERT_TRUE(job.thread.start());
  // Without this wait the cancel could arrive before the download had begun, and the journal would
  // not show the download step just before the end.
  ASSERT_TRUE(fake.wait_until_stalled(1, 60s));
  // The kernel keeps the first 15 bytes of the job thread's name.
  EXPECT_TRUE(thread_named("zel-product-ins"));
  // Working on the bare handle, the test takes both steps itself: it records the request and then
  // sets the cancel flag. Through the slot, install_job_slot_cancel is one call that does for a
  // stalled download what these two do.
  ASSERT_EQ(install_job_cancel_request(*job.handle).outcome, InstallOutcome::Ok);
  (void)job.handle->cancel->set(true);
  const Ended ended = wait_end(*job.record);
  job.thread.join();
  (void)managed_root_unregister(std::move(*job.registration));
  ASSERT_TRUE(ended.terminal);
  EXPECT_EQ(ended.progress.state, ManagedJobState::Cancelled);
  EXPECT_EQ(ended.progress.error, std::nullopt);
  const auto events = journal();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[events.size() - 2], Event("download", ""));
  EXPECT_EQ(events.back(), Event("finished", ""));
  EXPECT_FALSE(current().has_value());
}

TEST_F(InstallJobRunTest, ADownloadThatFailsEndsTheJobWithVerification) {
  sign_in();
  struct Case {
    const char* name;
    std::function<void(ServedRelease&)> arrange;
    bool artifact_requested;
    bool verifying_shown;
    std::string_view refusal;  // the check's reason
  };
  // Each case starts from a fresh release and spoils one thing about its delivery before the job
  // is spawned. They share one root, one journal and one request list, so the checks below look at
  // the last journal event and at the difference in requests.
  const Case cases[] = {
      {"404", [&](ServedRelease& r) { fake.route("GET", r.artifact_path, Reply::text(404, "missing")); }, true, false,
       "the artifact download failed"},
      {"302",
       [&](ServedRelease& r) {
         // The target is on the same server, so a client that followed the redirect would reach it
         // and leave two requests. The case expects one: the 302 itself ends the download.
         Reply moved = Reply::text(302, "");
         moved.headers.emplace_back("Location", fake.base_url() + "/corvane/mirror.exe");
         fake.route("GET", r.artifact_path, moved);
       },
       true, false, "the artifact download failed"},
      {"wrong digest",
       [&](ServedRelease& r) { fake.route("GET", r.artifact_path, Reply::text(200, program + "x")); }, true, false,
       "the artifact download failed"},
      {"query in the address",
       [&](ServedRelease& r) {
         // The feed is rewritten to carry a query while the plain path still answers with good
         // bytes. The count of 0 requests shows that the address is refused before anything is
         // asked for.
         r.feed = releases.feed_document(r.manifest, r.artifact_url + "?v=1");
         fake.route("GET", r.artifact_path, Reply::text(200, program));
       },
       false, false, "the artifact download failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServedRelease served = releases.make(program, 3, "0.2.15");
    c.arrange(served);
    // Taken after the sign-in and after arrange(), so the difference is what the job itself asks
    // for. The feed does not add to it, because spawn() hands it over already read.
    const std::size_t before = fake.requests().size();
    const Ended ended = run(served);
    ASSERT_TRUE(ended.terminal);
    EXPECT_EQ(ended.progress.state, ManagedJobState::Failed);
    EXPECT_EQ(ended.progress.error, ManagedJobError::Verification);
    EXPECT_EQ(fake.requests().size() - before, c.artifact_requested ? 1u : 0u);
    EXPECT_EQ(journal().back(), Event("finished", "Verification"));
    ASSERT_TRUE(ended.failure);
    EXPECT_TRUE(decided_in(*ended.failure, "install_job_run.cc", "install_steps", c.refusal));
  }
  EXPECT_FALSE(current().has_value());
}

// A download cut short (the link lost, the server gone) says nothing of the build: the job ends
// unavailable, which may be tried again, never as a build that failed its verification.
TEST_F(InstallJobRunTest, ADownloadCutShortIsNotAFailedVerification) {
  sign_in();
  const struct {
    const char* name;
    std::function<void(Reply&)> cut;
  } cases[] = {
      {"the link lost in the body", [&](Reply& r) { r.reset_after = program.size() / 2; }},
      {"closed before an answer", [](Reply& r) { r.drop = true; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ServedRelease served = releases.make(program, 3, "0.2.15");
    Reply reply = Reply::text(200, program);
    c.cut(reply);
    fake.route("GET", served.artifact_path, reply);
    const Ended ended = run(served);
    ASSERT_TRUE(ended.terminal);
    EXPECT_EQ(ended.progress.state, ManagedJobState::Failed);
    EXPECT_EQ(ended.progress.error, ManagedJobError::Unavailable);
    ASSERT_TRUE(ended.failure);
    EXPECT_TRUE(decided_in(*ended.failure, "install_job_run.cc", "install_steps", "the artifact download was cut short"));
  }
  EXPECT_FALSE(current().has_value());
}

TEST_F(InstallJobRunTest, ABodyWithTheWrongDigestFailsVerificationWithNoStepOutOfOrder) {
  sign_in();
  ServedRelease served = releases.make(program, 3, "0.2.15");
  std::string other = program;
  // Flips one bit in the middle byte and keeps the length. The \"wrong digest\" case above adds a
  // byte, so a length check could catch that one; this body can be told apart by its digest alone.
  other[other.size() / 2] ^= 1;
  fake.route("GET", served.artifact_path, Reply::text(200, other));
  RunningJob job = spawn(served);
  std::vector<ManagedJobState> states;
  ASSERT_TRUE(job.thread.start());
  auto snapshot = job.record->progress()->read();
  states.push_back(snapshot.value.state);
  while (!is_terminal(snapshot.value.state)) {
    // Unlike wait_end(), the 60s here start again with every change, as the loop is after the
    // sequence of states and not just the last one.
    auto next = job.record->progress()->wait_changed(snapshot.version, std::chrono::steady_clock::now() + 60s);
    ASSERT_TRUE(next.has_value());
    snapshot = *next;
    if (states.back() != snapshot.value.state) states.push_back(snapshot.value.state);
  }
  job.thread.join();
  (void)managed_root_unregister(std::move(*job.registration));
  // The progress is a watch: a reader sees the latest state, so a short-lived one may be passed over. What
  // it must never show is a step out of order or one past verifying (staging, publishing) before the failure.
  const std::vector<ManagedJobState> allowed{ManagedJobState::Checking, ManagedJobState::Downloading,
                                             ManagedJobState::Verifying, ManagedJobState::Failed};
  // The search resumes at the last match and not after it. Checking then Failed passes, at places
  // 0 and 3 with the two between skipped. Downloading then Checking fails: from place 1 on there
  // is no Checking, so the search runs off the end. A state missing from the list, such as
  // Staging, fails the same way.
  auto next_allowed = allowed.begin();
  for (const ManagedJobState state : states) {
    next_allowed = std::find(next_allowed, allowed.end(), state);
    ASSERT_NE(next_allowed, allowed.end()) << "state out of order: " << static_cast<int>(state);
  }
  EXPECT_EQ(states.back(), ManagedJobState::Failed);
  EXPECT_EQ(snapshot.value.error, ManagedJobError::Verification);
}

TEST_F(InstallJobRunTest, AJobWithoutItsLeaseFailsUnavailableAtOnce) {
  sign_in();
  const ServedRelease served = releases.serve(program, 3, "0.2.15");
  RunningJob job = spawn(served, /*with_lease=*/false);
  ASSERT_TRUE(job.thread.start());
  const Ended ended = wait_end(*job.record);
  job.thread.join();
  (void)managed_root_unregister(std::move(*job.registration));
  EXPECT_EQ(ended.progress.error, ManagedJobError::Unavailable);
  // The two events are the whole journal: the job stops before it authenticates or downloads,
  // although the user is signed in and the release is served.
  EXPECT_EQ(journal(), (std::vector{Event("started", ""), Event("finished", "Unavailable")}));
}

TEST_F(InstallJobRunTest, AnAbandonedStartPublishesUnavailableAndRecordsNothing) {
  const ServedRelease served = releases.make(program, 3, "0.2.15");
  RunningJob job = spawn(served);
  // Takes the place of start(). The record must still reach a terminal state, or those waiting on
  // it would hang, and the join is still due. No sign-in is needed, as no step of the job runs.
  job.thread.abandon();
  const Ended ended = wait_end(*job.record);
  job.thread.join();
  (void)managed_root_unregister(std::move(*job.registration));
  EXPECT_EQ(ended.progress.state, ManagedJobState::Failed);
  EXPECT_EQ(ended.progress.error, ManagedJobError::Unavailable);
  EXPECT_FALSE(std::filesystem::exists(root / std::string(kDiagnosticsFileName)));
}

// --- the health check ------------------------------------------------------------------------------

TEST_F(InstallJobRunTest, AChildLeftRunningParksTheOutcomeAndDefers) {
  sign_in();
  launcher->set_script(FakeHealthLauncher::Script::ChildLeftRunning);
  const ServedRelease served = releases.serve(program, 3, "0.2.15");
  RunningJob job = spawn(served);
  ASSERT_TRUE(job.thread.start());
  const Ended ended = wait_end(*job.record);
  job.thread.join();
  EXPECT_EQ(ended.progress.state, ManagedJobState::Failed);
  EXPECT_EQ(ended.progress.error, ManagedJobError::Unavailable);
  // The record has to be kept for this check, which is why the test does not use run(): that
  // returns only the end and lets the record go.
  EXPECT_TRUE(job.record->outcome_pending());
  const auto events = journal();
  EXPECT_EQ(events[events.size() - 2], Event("healthDeferred", "BootstrapUnavailable"));
  EXPECT_EQ(events.back(), Event("finished", "Unavailable"));
  (void)managed_root_unregister(std::move(*job.registration));
}

TEST_F(InstallJobRunTest, AStartedBuildThatFailsIsRolledBack) {
  sign_in();
  launcher->set_script(FakeHealthLauncher::Script::OriginalFailed);
  const ServedRelease served = releases.serve(program, 3, "0.2.15");
  const Ended ended = run(served);
  EXPECT_EQ(ended.progress.error, ManagedJobError::Unavailable);
  ASSERT_TRUE(ended.failure);
  EXPECT_TRUE(decided_in(*ended.failure, "install_job_run.cc", "install_job_end",
                         "the health check failed and was rolled back"));
  EXPECT_FALSE(current().has_value()) << "the first install is taken back";
  EXPECT_EQ(journal().back(), Event("finished", "Unavailable"));
}

TEST_F(InstallJobRunTest, AFailedCheckAfterThePointerSwitchedIsRecoveryFailed) {
  sign_in();
  launcher->set_script(FakeHealthLauncher::Script::CheckFailed);
  // In this script the fake takes the lease and then returns a storage failure without delivering
  // a health outcome. The job therefore has no verdict on the build to roll back on, unlike in the
  // test above, and ends with a different error.
  const ServedRelease served = releases.serve(program, 3, "0.2.15");
  const Ended ended = run(served);
  EXPECT_EQ(ended.progress.error, ManagedJobError::RecoveryFailed);
  ASSERT_TRUE(ended.failure);
  // The health launch's own verdict is the check that decided it.
  EXPECT_TRUE(decided_in(*ended.failure, "fake_health_launcher.h", "launch_for_health_check"));
  EXPECT_EQ(journal().back(), Event("finished", "RecoveryFailed"));
}

TEST_F(InstallJobRunTest, ARecheckWhoseStartedBuildFailsNeedsARepairAndKeepsTheBuild) {
  sign_in();
  const ServedRelease served = releases.serve(program, 3, "0.2.15");
  ASSERT_EQ(run(served).progress.state, ManagedJobState::Installed);
  const auto installed = current();
  launcher->set_script(FakeHealthLauncher::Script::OriginalFailed);
  const std::size_t artifact_requests = fake.requests().size();
  // The same release again, now that it is the current build: this makes the run a recheck. The
  // launcher is asked a second time, but the platform gets no request at all, which the unchanged
  // count below shows.
  const Ended ended = run(served);
  EXPECT_EQ(ended.progress.error, ManagedJobError::RepairRequired);
  ASSERT_TRUE(ended.failure);
  EXPECT_TRUE(decided_in(*ended.failure, "health_check.cc", "roll_back"));
  EXPECT_EQ(current(), installed) << "a recheck never rolls back";
  EXPECT_EQ(fake.requests().size(), artifact_requests) << "nothing is downloaded for a recheck";
  EXPECT_EQ(launcher->launches(), 2);
  const auto events = journal();
  EXPECT_NE(std::find(events.begin(), events.end(), Event("currentHealthPreparation", "")), events.end());
  EXPECT_NE(std::find(events.begin(), events.end(), Event("childWait", "")), events.end());
  EXPECT_EQ(events.back(), Event("finished", "RepairRequired"));
}

TEST_F(InstallJobRunTest, ARecheckWhileTheOverlayKeepsRunningDefersAfterTheWait) {
  sign_in();
  const ServedRelease served = releases.serve(program, 3, "0.2.15");
  ASSERT_EQ(run(served).progress.state, ManagedJobState::Installed);
  // A user launch holds the current build for the whole wait.
  ASSERT_TRUE(user_run_reserve(context->record(), *current()).has_value());
  // Set after the install and before the second spawn, so it applies to the recheck alone. The
  // user's reservation is never given back, so the wait is certain to run out: after 300ms here,
  // where the fixture's default would take 30s.
  child_wait = 300ms;
  const Ended ended = run(served);
  EXPECT_EQ(ended.progress.error, ManagedJobError::Unavailable);
  const auto events = journal();
  EXPECT_EQ(events[events.size() - 2], Event("healthDeferred", "Interrupted"));
  EXPECT_EQ(events.back(), Event("finished", "Unavailable"));
  // The one launch is that of the first install. The recheck gives up before it reaches the
  // launcher.
  EXPECT_EQ(launcher->launches(), 1);
}

// A health launch whose body the test writes.
class ScriptedLauncher : public HealthLauncher {
 public:
  // The body runs inside the launch call, on the job's thread, and gets the request by reference
  // so that it can use up the reservation. What it captures must outlive the job; run() sees to
  // that by joining before it returns.
  explicit ScriptedLauncher(std::function<HealthLaunchOutcome(HealthLaunchRequest&)> body) : body_(std::move(body)) {}
  HealthLaunchOutcome launch_for_health_check(HealthLaunchRequest request) override { return body_(request); }

 private:
  std::function<HealthLaunchOutcome(HealthLaunchRequest&)> body_;
};

TEST_F(InstallJobRunTest, TheReservationIsHandedToTheLaunchOnce) {
  sign_in();
  std::optional<Outcome> second_take;
  std::optional<UserRunState> after_take;
  scripted_launcher = std::make_shared<ScriptedLauncher>([&](HealthLaunchRequest& request) -> HealthLaunchOutcome {
    EXPECT_EQ(health_check_launch_ready(request.context, request.reservation), InstallOutcome::Ok);
    auto lease = health_launch_lease_take(request.context, request.reservation);
    if (!lease) return {HealthLaunchOutcome::Interrupted{}};
    // The first take has emptied the reservation, so a second one on the same object must be
    // refused. The error is kept in a local and compared after run(), when the job's thread has
    // been joined.
    second_take = health_launch_lease_take(request.context, request.reservation).error();
    // Looks at the record while the lease is held: a health launch must not show up as a user's
    // run. The lock guard is a temporary and is released at the end of this statement, before the
    // outcome is delivered below.
    after_take = (*context->record().lock().lock())->user_run;
    return {HealthLaunchOutcome::Launched{health_outcome_deliver(request.context, std::nullopt, *lease, HealthRunEnd{0})}};
  });
  const ServedRelease served = releases.serve(program, 3, "0.2.15");
  const Ended ended = run(served);
  EXPECT_EQ(ended.progress.state, ManagedJobState::Installed);
  EXPECT_EQ(second_take, InstallOutcome::Conflict);
  EXPECT_EQ(after_take, UserRunState::Idle);
}

TEST_F(InstallJobRunTest, AUserLaunchBetweenTheGatesInterruptsTheCheck) {
  sign_in();
  std::optional<Outcome> gate;
  scripted_launcher = std::make_shared<ScriptedLauncher>([&](HealthLaunchRequest& request) -> HealthLaunchOutcome {
    auto lease = health_launch_lease_take(request.context, request.reservation);
    if (!lease) return {HealthLaunchOutcome::Interrupted{}};
    // The lease is taken first and the user's reservation second, so the launch has already passed
    // its first gate when the user comes in. The next gate has to notice this by itself and answer
    // Conflict.
    auto user = user_run_reserve(context->record(), request.context.identity);
    gate = health_check_current(request.context);
    // Gives the user's reservation back, so that the deferral checked below comes from the
    // launcher's answer and not from a run still held in the record.
    if (user) (void)user_run_set(context->record(), *user, UserRunState::Idle);
    return {HealthLaunchOutcome::Interrupted{}};
  });
  const ServedRelease served = releases.serve(program, 3, "0.2.15");
  const Ended ended = run(served);
  EXPECT_EQ(gate, InstallOutcome::Conflict);
  EXPECT_EQ(ended.progress.error, ManagedJobError::Unavailable);
  const auto events = journal();
  EXPECT_EQ(events[events.size() - 2], Event("healthDeferred", "Interrupted"));
}

// --- the job slot ---------------------------------------------------------------------------------

class InstallJobSlotTest : public InstallJobRunTest {
 protected:
  // Starts a job for the release in the slot, as the runtime's dispatch does.
  std::shared_ptr<InstallJobRecord> dispatch(const ServedRelease& served) {
    // Settling first clears away the job before this one. It fails while a health outcome is
    // parked, so a later job cannot be put over it.
    EXPECT_TRUE(install_job_slot_settle(slot).has_value());
    RunningJob job = spawn(served);
    EXPECT_TRUE(job.thread.start());
    // Copied out before the parts of `job` are moved away. From here on the slot owns the thread
    // and the registration, so tests that dispatch neither join nor unregister; they follow the
    // job through this record.
    auto record = job.record;
    install_job_slot_store(slot, std::move(job.thread), record, std::move(*job.registration));
    return record;
  }

  // As a member of the derived fixture it is destroyed before those of the base, so the thread and
  // registration it holds go while the store, the session and the platform still exist.
  InstallJobSlot slot;
};

TEST_F(InstallJobSlotTest, AnInstalledJobSettlesAndReportsItsRelease) {
  sign_in();
  const ServedRelease served = releases.serve(program, 3, "0.2.15");
  auto record = dispatch(served);
  ASSERT_EQ(wait_end(*record).progress.state, ManagedJobState::Installed);
  // The state turns terminal a little before the thread is done, so the slot may not give its
  // answer yet. value_or(false) turns a refusal into another try.
  ASSERT_TRUE(zel::testing::eventually([&] { return install_job_slot_installed(slot, 3, 1, *auth).value_or(false); }));
  EXPECT_FALSE(install_job_slot_installed(slot, 4, 1, *auth).value());
  auto detail = install_job_slot_detail(slot, 3, *auth);
  ASSERT_TRUE(detail.has_value() && detail->has_value());
  EXPECT_FALSE((*detail)->can_cancel);
  EXPECT_TRUE((*detail)->can_resume);
}

TEST_F(InstallJobSlotTest, AParkedHealthOutcomeHoldsOffEveryLaterJob) {
  sign_in();
  launcher->set_script(FakeHealthLauncher::Script::ChildLeftRunning);
  const ServedRelease served = releases.serve(program, 3, "0.2.15");
  auto record = dispatch(served);
  ASSERT_EQ(wait_end(*record).progress.error, ManagedJobError::Unavailable);
  // Waits for the thread itself and not just for the published state, so that the settle below
  // meets a finished job. The guard is local to the lambda and is dropped between tries, which
  // leaves the slot free for others.
  ASSERT_TRUE(zel::testing::eventually([&] {
    auto fields = slot.lock().lock();
    return (*fields)->thread && (*fields)->thread->finished();
  }));
  EXPECT_EQ(install_job_slot_settle(slot).error(), ManagedJobError::Unavailable);
  EXPECT_EQ(install_job_slot_settle(slot).error(), ManagedJobError::Unavailable) << "and it stays so";
  EXPECT_EQ(install_job_slot_detail(slot, 3, *auth).error(), ManagedJobError::Unavailable);
  EXPECT_EQ(install_job_slot_resume(slot, served.manifest, 1, *auth).error(), ManagedJobError::Unavailable);
  EXPECT_EQ(install_job_slot_installed(slot, 3, 1, *auth).error(), ManagedJobError::Unavailable);
}

TEST_F(InstallJobSlotTest, ACancelledJobCanBeResumed) {
  sign_in();
  const ServedRelease served = releases.make(program, 3, "0.2.15");
  Reply stalled = Reply::text(200, program);
  stalled.stall_after = 1000;
  fake.route("GET", served.artifact_path, stalled);
  auto record = dispatch(served);
  ASSERT_TRUE(fake.wait_until_stalled(1, 60s));
  auto detail = install_job_slot_detail(slot, 3, *auth);
  ASSERT_TRUE(detail.has_value() && detail->has_value());
  EXPECT_TRUE((*detail)->can_cancel);
  EXPECT_FALSE((*detail)->can_resume) << "its thread still runs";

  // The three refusals come before the cancel that is granted, while the download still hangs: a
  // wrong caller is Denied, and the numbers 0 and 2, on either side of the right 1, are Stale. Had
  // one of them got through, the job would already be ending.
  EXPECT_EQ(install_job_slot_cancel(slot, "settings", served.manifest, 1, *auth).error(), ManagedJobError::Denied);
  EXPECT_EQ(install_job_slot_cancel(slot, "launcher", served.manifest, 0, *auth).error(), ManagedJobError::Stale);
  EXPECT_EQ(install_job_slot_cancel(slot, "launcher", served.manifest, 2, *auth).error(), ManagedJobError::Stale);
  ASSERT_TRUE(install_job_slot_cancel(slot, "launcher", served.manifest, 1, *auth).has_value());
  const Ended ended = wait_end(*record);
  EXPECT_EQ(ended.progress.state, ManagedJobState::Cancelled);
  // A resume is refused while the old thread still runs, so it is tried until it is taken. It acts
  // on the slot: the successful call leaves the resume request that the next line reads.
  ASSERT_TRUE(zel::testing::eventually([&] { return install_job_slot_resume(slot, served.manifest, 1, *auth).has_value(); }));
  EXPECT_TRUE((*slot.lock().lock())->cancel->resume_requested);
}

// --- the preflight -------------------------------------------------------------------------------

class InstallPreflightTest : public InstallJobRunTest {
 protected:
  // Calls the preflight on the test's own thread, with no job spawned. The catalog is empty unless
  // a test passes one, so nothing vouches for a manifest by default.
  Result<InstallAdmission, ManagedJobError> preflight(const records::ReleaseManifest& manifest,
                                                      const std::shared_ptr<InstallJobHandle>& handle,
                                                      std::vector<catalog::CatalogProduct> catalog = {}) {
    return install_job_preflight(*auth, manifest, *context, catalog, *handle, SystemClock::instance());
  }
  std::shared_ptr<InstallJobHandle> current_handle() {
    return install_job_handle_new(auth->shared_generation(), auth->generation().value());
  }
  records::ReleaseManifest signed_manifest(const std::function<void(records::ReleaseManifest&)>& change = {}) {
    records::ReleaseManifest m = releases.make(program, 3, "0.2.15").manifest;
    // A changed manifest is signed again, so a refusal is due to the changed field and not to a
    // signature that no longer fits.
    if (change) {
      change(m);
      releases.sign(m);
    }
    return m;
  }
};

TEST_F(InstallPreflightTest, ASupportedSignedReleaseIsAdmittedForItsDigest) {
  sign_in();
  const records::ReleaseManifest manifest = signed_manifest();
  auto admission = preflight(manifest, current_handle());
  ASSERT_TRUE(admission.has_value());
  EXPECT_EQ(admission->manifest_sha256, release_manifest_sha256(manifest));
  EXPECT_EQ(admission->generation, auth->generation().value());
}

TEST_F(InstallPreflightTest, AReleaseThisLauncherDoesNotAcceptIsDenied) {
  sign_in();
  const std::size_t requests_before = fake.requests().size();
  struct Case {
    const char* name;
    records::ReleaseManifest manifest;
  };
  records::ReleaseManifest bad_signature = signed_manifest();
  // Swaps the character for one that surely differs: an 'A' becomes 'B' and anything else becomes
  // 'A'. Writing a fixed letter would leave the signature intact whenever that letter was already
  // there.
  bad_signature.manifest_signature[10] = bad_signature.manifest_signature[10] == 'A' ? 'B' : 'A';
  const Case cases[] = {
      {"minimum launcher 0.2.68", signed_manifest([](auto& m) { m.minimum_launcher_version = "0.2.68"; })},
      {"beta channel", signed_manifest([](auto& m) { m.channel = records::ReleaseChannel::Beta; })},
      {"another product", signed_manifest([](auto& m) { m.product_id = "corvane-other"; })},
      {"bad signature", bad_signature},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto admission = preflight(c.manifest, current_handle());
    ASSERT_FALSE(admission.has_value());
    EXPECT_EQ(admission.error(), ManagedJobError::Denied);
  }
  EXPECT_EQ(fake.requests().size(), requests_before) << "the session is not touched";
}

TEST_F(InstallPreflightTest, ASchema2ManifestIsAdmittedOnlyWhenTheCatalogVouchesForIt) {
  sign_in();
  records::ReleaseManifest manifest = signed_manifest([](auto& m) {
    m.schema_version = 2;
    m.managed_release.reset();
    m.release_notes.reset();
  });
  manifest.manifest_signature[10] = manifest.manifest_signature[10] == 'A' ? 'B' : 'A';  // never checked here
  catalog::CatalogBuild build{manifest.version, "commercial", {}, {}};
  // The digest is taken over the same bytes the manifest was made from, and the build carries the
  // manifest's version, so the catalog entry matches this release. The signature is spoiled above,
  // which leaves the catalog as the one thing that can admit it.
  const auto digest = storage::sha256_digest(zel::testing::as_bytes(program));
  std::copy(digest.begin(), digest.end(), build.executable_sha256.begin());
  const std::vector<catalog::CatalogProduct> vouching{{"corvane-overlay", "Corvane", "corvane-overlay.exe", {build}}};
  EXPECT_TRUE(preflight(manifest, current_handle(), vouching).has_value());
  EXPECT_EQ(preflight(manifest, current_handle()).error(), ManagedJobError::Denied);
}

TEST_F(InstallPreflightTest, ASignedOutUserIsDeniedWithoutAnyPlatformRequest) {
  auto admission = preflight(signed_manifest(), current_handle());
  ASSERT_FALSE(admission.has_value());
  EXPECT_EQ(admission.error(), ManagedJobError::Denied);
  // Nothing in this test signs in, so the list must be empty as a whole; no earlier count is
  // needed to compare with.
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(InstallPreflightTest, ACancelledJobIsStaleBeforeTheSessionLockIsAsked) {
  sign_in();
  auto handle = current_handle();
  ASSERT_EQ(install_job_cancel_request(*handle).outcome, InstallOutcome::Ok);
  auto held = auth->lock_state();  // would block a preflight that asked for the lock
  ASSERT_TRUE(held.has_value());
  auto admission = preflight(signed_manifest(), handle);
  ASSERT_FALSE(admission.has_value());
  EXPECT_EQ(admission.error(), ManagedJobError::Stale);
  // No one is queued for the lock either, so the Stale answer came from the handle's cancel state
  // alone.
  EXPECT_EQ(auth->waiting_for_state(), 0u);
}

TEST_F(InstallPreflightTest, AJobOfAnotherSessionCellIsDenied) {
  sign_in();
  // The number equals the session's own, but it sits in a new cell. Comparing numbers would admit
  // this handle; the refusal shows that the cell itself has to be the same.
  auto stranger = install_job_handle_new(std::make_shared<auth::SessionGeneration>(auth->generation().value()),
                                         auth->generation().value());
  EXPECT_EQ(preflight(signed_manifest(), stranger).error(), ManagedJobError::Denied);
}

}  // namespace
}  // namespace zel::update
