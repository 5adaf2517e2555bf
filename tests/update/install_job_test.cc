/*
 * Exercises an install job from its admission to its commit, then the progress record that
 * observers read and the claims taken on an open root. The admission tests compare an admission
 * with a job handle, a session and a manifest, and look at which outcome a changed part gives.
 * Time comes from clocks the tests control, so both sides of the 30-second limit can be reached to
 * the millisecond. The commit tests run a step through a gate that marks the handle committed,
 * after which a cancel request reports that it came too late. The progress tests feed chunks and
 * states with explicit instants and compare published snapshots by their version numbers.
 */
#include "update/install_job.h"

#include <gtest/gtest.h>

#include "auth/auth_service.h"
#include "catalog/pinned_files.h"
#include "update/update_test.h"

namespace zel::update {
namespace {

using namespace std::chrono_literals;
using zel::testing::read_file;
using zel::testing::write_file;

// A steady clock that moves on by a step at every reading, so that two checks in a row see two
// different instants.
class SteppingClock final : public Clock {
 public:
  // The first reading returns start itself; the step shows from the second reading on. With a
  // start of 29.999 s and a step of 1 ms, the readings are 29.999 s, 30.000 s and so on.
  SteppingClock(SteadyTime start, std::chrono::nanoseconds step) : now_(start), step_(step) {}
  SteadyTime steady_now() const override {
    const SteadyTime at = now_;
    now_ += step_;
    return at;
  }
  // Stepping touches the steady clock alone; wall time stays the real one.
  SystemTime system_now() const override { return std::chrono::system_clock::now(); }

 private:
  // Mutable because reading is const in the Clock interface, while here each reading moves the
  // time.
  mutable SteadyTime now_;
  std::chrono::nanoseconds step_;
};

class InstallJobTest : public UpdateTest {
 protected:
  // Takes the digest of the fixture's manifest at the moment of the call, so a test that checks
  // against an altered copy afterwards sees the two disagree.
  InstallAdmission admission_at(Clock::SteadyTime at) {
    return {release_manifest_sha256(manifest).value(), at, session, kGeneration};
  }

  // The session starts at this generation and the handle is made for it, so both agree until a
  // test calls session->advance().
  static constexpr std::uint64_t kGeneration = 5;
  std::shared_ptr<auth::SessionGeneration> session = std::make_shared<auth::SessionGeneration>(kGeneration);
  // Reads session in its initialiser, so it has to be declared after it.
  std::shared_ptr<InstallJobHandle> handle = install_job_handle_new(session, kGeneration);
  records::ReleaseManifest manifest = signers.manifest("overlay build");
  FakeClock fake;
};

// The limit is exclusive: 29,999 ms after the admission still passes, and one more millisecond
// makes 30,000 and is refused.
TEST_F(InstallJobTest, AdmissionHoldsForUnder30WholeSeconds) {
  const InstallAdmission admission = admission_at(fake.steady_now());
  fake.advance(29'999ms);
  EXPECT_EQ(install_admission_check(fake, admission, manifest, *handle), InstallOutcome::Ok);
  fake.advance(1ms);
  EXPECT_EQ(install_admission_check(fake, admission, manifest, *handle), InstallOutcome::Conflict);
}

TEST_F(InstallJobTest, AdmissionNeedsTheSameSessionAndManifest) {
  const InstallAdmission admission = admission_at(fake.steady_now());
  auto other = manifest;
  // One changed field is enough, because the admission holds the digest of the whole manifest and
  // not just its sequence or version.
  other.update_priority = records::UpdatePriority::Critical;
  EXPECT_EQ(install_admission_check(fake, admission, other, *handle), InstallOutcome::Conflict);
  auto unwritable = manifest;
  // An unsupported platform is answered with Verification, which keeps it apart from the Conflict
  // that a merely different manifest gets.
  unwritable.artifact.platform = records::Platform::Unsupported;
  EXPECT_EQ(install_admission_check(fake, admission, unwritable, *handle), InstallOutcome::Verification);
  InstallAdmission foreign = admission;
  // The generation number is the same 5, but the session is another object. The refusal shows that
  // the admission is tied to the session itself and not to its number.
  foreign.session = std::make_shared<auth::SessionGeneration>(kGeneration);
  EXPECT_EQ(install_admission_check(fake, foreign, manifest, *handle), InstallOutcome::Conflict);

  handle->cancelled = true;
  EXPECT_EQ(install_admission_check(fake, admission, manifest, *handle), InstallOutcome::Conflict);
  // The cancelled flag is still true here, so the Ok comes from committed alone. That covers the
  // job's own state and not the session, as the last check shows.
  handle->committed = true;
  EXPECT_EQ(install_admission_check(fake, admission, manifest, *handle), InstallOutcome::Ok)
      << "a committed handle skips the job's own tests";
  (void)session->advance();
  EXPECT_EQ(install_admission_check(fake, admission, manifest, *handle), InstallOutcome::Conflict)
      << "the admission's session moved on";
}

// A job can be stopped in two ways that different checks see: the cancel signal, which the current
// check honours, and a cancel request, after which the file-step check refuses as well.
TEST_F(InstallJobTest, CurrencyFollowsCancelAndSession) {
  EXPECT_EQ(install_job_current_check(*handle), InstallOutcome::Ok);
  // No handle means no job that could be cancelled, so file steps may run without one.
  EXPECT_EQ(install_job_handle_check(nullptr), InstallOutcome::Ok);
  (void)handle->cancel->set(true);
  EXPECT_EQ(install_job_current_check(*handle), InstallOutcome::Conflict);
  EXPECT_EQ(install_job_handle_check(handle.get()), InstallOutcome::Ok) << "the file-step check ignores the signal";
  auto answer = install_job_cancel_request(*handle);
  EXPECT_EQ(answer.outcome, InstallOutcome::Ok);
  EXPECT_TRUE(answer.was_not_committed);
  EXPECT_EQ(install_job_handle_check(handle.get()), InstallOutcome::Conflict);
  // The same check wrapped as a callable that answers yes or no; false stands for the Conflict
  // above.
  EXPECT_FALSE(job_handle_check_of(handle)());

  auto later = install_job_handle_new(session, kGeneration);
  (void)session->advance();
  // This handle was never cancelled, so its Conflict comes from the session moving on. Even a
  // cancel request is refused once the job's session is over.
  EXPECT_EQ(install_job_handle_current(*later), InstallOutcome::Conflict);
  EXPECT_EQ(install_job_cancel_request(*later).outcome, InstallOutcome::Conflict);
}

TEST_F(InstallJobTest, CommitGateChecksTheAdmissionTwiceBeforeTheRename) {
  auto store = make_store(files);
  const auto& root_dir = store->root_directory();
  // Gives the refused attempt something to leave in place, so that a rename that happened anyway
  // would show.
  write_file(root / "current.json", "previous");
  const auto admitted = std::chrono::steady_clock::now();
  const std::string replacement = "{\"replacement\":true}";

  // The first check sees 29.999 s, the second 30.000 s.
  SteppingClock stepping(admitted + 29'999ms, 1ms);
  CommitContext commit{handle, admission_at(admitted), manifest};
  auto refused = catalog::write_current_pointer_through_gate(files, clock, root_dir, bytes_of(replacement), true,
                                                             publication_gate_of(stepping, commit, true));
  // The second reading reaches the limit and the gate refuses before the rename. The old file
  // stays and the handle remains uncommitted, which is what lets the same commit context be used
  // again below.
  EXPECT_FALSE(refused);
  EXPECT_EQ(read_file(root / "current.json"), "previous");
  EXPECT_FALSE(handle->committed.load());

  // The two readings are now 1.000 s and 1.001 s after the admission, both well under the limit.
  SteppingClock in_time(admitted + 1s, 1ms);
  auto written = catalog::write_current_pointer_through_gate(files, clock, root_dir, bytes_of(replacement), true,
                                                             publication_gate_of(in_time, commit, true));
  EXPECT_TRUE(written);
  EXPECT_EQ(read_file(root / "current.json"), replacement);
  EXPECT_TRUE(handle->committed.load());
}

// The plain gate insists on an admission, while the optional one goes ahead without it. In both,
// the handle becomes committed only when the step itself returns true.
TEST_F(InstallJobTest, CommitGateAnswers) {
  const auto admitted = fake.steady_now();
  CommitContext with{handle, admission_at(admitted), manifest};
  CommitContext without{handle, std::nullopt, manifest};
  // The step would succeed, so the Conflict comes from the absent admission.
  EXPECT_EQ(publication_commit_gate(fake, without, [] { return true; }), InstallOutcome::Conflict);
  EXPECT_FALSE(handle->committed.load());
  EXPECT_EQ(publication_commit_gate_optional(fake, with, [] { return false; }), InstallOutcome::Storage);
  EXPECT_FALSE(handle->committed.load()) << "a failed step leaves the handle uncommitted";
  EXPECT_EQ(publication_commit_gate_optional(fake, without, [] { return true; }), InstallOutcome::Ok);
  EXPECT_TRUE(handle->committed.load());
  // Once committed, a cancel request can no longer claim that nothing was published.
  EXPECT_EQ(install_job_cancel_request(*handle).was_not_committed, false);

  // The handle is made before the session advances, so it is out of date by the time it reaches
  // the gate. The gate has to refuse before running the step, since a step that ran could already
  // have changed the disk.
  auto stale = install_job_handle_new(session, kGeneration);
  (void)session->advance();
  bool ran = false;
  EXPECT_EQ(publication_commit_gate_optional(fake, CommitContext{stale, std::nullopt, manifest}, [&] {
              ran = true;
              return true;
            }),
            InstallOutcome::Conflict);
  EXPECT_FALSE(ran);
}

TEST(InstallOutcomeTables, MapEveryFailure) {
  using records::DiagnosticCode;
  // One row for each outcome, with the job error and the diagnostic code it turns into. Ok has
  // neither, so it must map to an empty value in both tables.
  struct Row {
    Outcome outcome;
    std::optional<ManagedJobError> error;
    std::optional<DiagnosticCode> code;
  } rows[] = {
      {InstallOutcome::Unavailable, ManagedJobError::Unavailable, DiagnosticCode::Unavailable},
      {InstallOutcome::Verification, ManagedJobError::Verification, DiagnosticCode::Invalid},
      {InstallOutcome::Conflict, ManagedJobError::Conflict, DiagnosticCode::Conflict},
      {InstallOutcome::Storage, ManagedJobError::Storage, DiagnosticCode::Storage},
      {InstallOutcome::SettingsBackup, ManagedJobError::SettingsBackup, DiagnosticCode::SettingsBackup},
      {InstallOutcome::RepairRequired, ManagedJobError::RepairRequired, DiagnosticCode::RepairRequired},
      {InstallOutcome::Ok, std::nullopt, std::nullopt},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(job_error_of(row.outcome), row.error) << kInstallOutcomeWords.to_string(row.outcome);
    EXPECT_EQ(diagnostic_code_of(row.outcome), row.code) << kInstallOutcomeWords.to_string(row.outcome);
  }
  // Coming from a job error, Verification keeps a code of its own, whereas the outcome of the same
  // name gave Invalid above. The two overloads are therefore not interchangeable.
  EXPECT_EQ(diagnostic_code_of(ManagedJobError::Verification), DiagnosticCode::Verification);
  EXPECT_EQ(diagnostic_code_of(ManagedJobError::InvalidResponse), DiagnosticCode::InvalidResponse);
}

class JobProgressTest : public ::testing::Test {
 protected:
  // A fresh record in Checking with no bytes received, for release 7 and job generation 1. An
  // empty expected length means that the size is not known beforehand.
  InstallJobRecord record_expecting(std::optional<std::uint64_t> expected) {
    return InstallJobRecord(install_job_handle_new(session, 1),
                            ManagedJobProgress{7, 1, ManagedJobState::Checking, 0, expected, std::nullopt});
  }
  std::shared_ptr<auth::SessionGeneration> session = std::make_shared<auth::SessionGeneration>(1);
  Clock::SteadyTime t0 = std::chrono::steady_clock::now();
};

TEST_F(JobProgressTest, PublishesDownloadProgressAtMostEvery100Milliseconds) {
  auto record = record_expecting(1'000);
  record.publish_state(ManagedJobState::Downloading, std::nullopt);
  // Read after the move to Downloading, which may publish a snapshot itself, so that the count
  // below covers chunks alone.
  const auto after_state = record.progress()->read().version;
  struct Chunk {
    std::chrono::milliseconds at;
    std::uint64_t published_bytes;  // what observers see afterwards
  } chunks[] = {{0ms, 10}, {50ms, 10}, {100ms, 30}, {150ms, 30}, {199ms, 30}, {200ms, 60}};
  // Each chunk adds 10 bytes. The one at 0 ms is published as 10, those at 50, 150 and 199 ms are
  // counted silently, the one at 100 ms shows 30 and the one at 200 ms shows 60. That makes three
  // snapshots for six chunks.
  for (const auto& chunk : chunks) {
    record.download_progress(10, std::nullopt, t0 + chunk.at);
    EXPECT_EQ(record.progress()->read().value.received_bytes, chunk.published_bytes) << chunk.at.count() << " ms";
  }
  EXPECT_EQ(record.progress()->read().version, after_state + 3) << "one snapshot per 100 ms";
  EXPECT_EQ(record.snapshot().value().received_bytes, 60u) << "every chunk is counted";
  EXPECT_FALSE(record.aborted());
}

TEST_F(JobProgressTest, AbortsOnBytesTheManifestDoesNotAllow) {
  struct Case {
    const char* what;
    std::optional<std::uint64_t> expected;
    std::uint64_t chunk;
    std::optional<std::uint64_t> declared;
  } cases[] = {
      {"more bytes than expected", 100, 101, std::nullopt},
      {"a declared total other than expected", 100, 10, 99},
      {"a declared total without an expected length", std::nullopt, 10, 99},
      {"2^53 bytes", std::nullopt, std::uint64_t{1} << 53, std::nullopt},
  };
  for (const auto& c : cases) {
    auto record = record_expecting(c.expected);
    // An abort is reported through its own signal, so the progress version must stay where it was
    // and observers never see the excess bytes as progress.
    const auto version = record.progress()->read().version;
    record.download_progress(c.chunk, c.declared, t0);
    EXPECT_TRUE(record.aborted()) << c.what;
    EXPECT_TRUE(record.abort_signal()->read().value) << c.what;
    EXPECT_EQ(record.progress()->read().version, version) << c.what << ": nothing published";
  }
  // The bound is inclusive: 100 bytes of an expected 100, with a matching declared total, go
  // through.
  auto fine = record_expecting(100);
  fine.download_progress(100, 100, t0);
  EXPECT_FALSE(fine.aborted());
}

TEST_F(JobProgressTest, StatesOnlyMoveForwardAndTheFirstEndIsFinal) {
  auto record = record_expecting(10);
  record.publish_state(ManagedJobState::Staging, std::nullopt);
  // Verifying comes before Staging, so publishing it now would be a step back and is ignored.
  record.publish_state(ManagedJobState::Verifying, std::nullopt);
  EXPECT_EQ(record.progress()->read().value.state, ManagedJobState::Staging);
  record.publish_state(ManagedJobState::Failed, ManagedJobError::Storage);
  // Failed has already ended the job. The later Installed and the 5 bytes are both dropped, which
  // is why the snapshot still shows the storage error and 0 bytes.
  record.publish_state(ManagedJobState::Installed, std::nullopt);
  record.download_progress(5, std::nullopt, t0);
  const auto published = record.progress()->read().value;
  EXPECT_EQ(published.state, ManagedJobState::Failed);
  EXPECT_EQ(published.error, ManagedJobError::Storage);
  EXPECT_EQ(published.received_bytes, 0u);
  EXPECT_EQ(managed_job_progress_json(published),
            "{\"productKey\":\"corvane-overlay\",\"releaseSequence\":7,\"jobGeneration\":1,\"state\":\"failed\","
            "\"receivedBytes\":0,\"expectedBytes\":10,\"error\":\"storage\"}");
  ManagedJobProgress refused = published;
  // The cause appears as an extra "reason" key after the error, and the key is left out when no
  // cause is set.
  refused.cause = OutcomeCause::ReadOnly;
  EXPECT_EQ(managed_job_progress_json(refused),
            "{\"productKey\":\"corvane-overlay\",\"releaseSequence\":7,\"jobGeneration\":1,\"state\":\"failed\","
            "\"receivedBytes\":0,\"expectedBytes\":10,\"error\":\"storage\",\"reason\":\"readOnly\"}");
  // An unknown expected length is written as null, whereas a missing error leaves its key out
  // altogether.
  EXPECT_EQ(managed_job_progress_json(ManagedJobProgress{}),
            "{\"productKey\":\"corvane-overlay\",\"releaseSequence\":0,\"jobGeneration\":0,\"state\":\"checking\","
            "\"receivedBytes\":0,\"expectedBytes\":null}");
}

class JobClaimTest : public InstallJobTest {};

TEST_F(JobClaimTest, ClaimNeedsACurrentJobAndAnOpenRootWithItsRegistration) {
  auto store = make_store(files);
  auto context = make_context(store);
  auto registration = managed_root_register(store, 1).value();
  auto lease = managed_root_weak_handle_new(registration);
  const auto& record = context->shared_record();
  // The handle, store and registration are all in order here; what is missing is a guard from
  // managed_root_enter.
  EXPECT_EQ(install_job_claim_take(handle, store, 1, record, *lease).error(), InstallOutcome::Conflict)
      << "no active user";
  // Has to stay alive through the claims below, since a claim is refused while nobody has entered
  // the root.
  auto guard = managed_root_enter(context->handle());
  auto first = install_job_claim_take(handle, store, 1, record, *lease);
  ASSERT_TRUE(first);
  // The refused claim above used up no number. Numbers then rise by one per claim, even while the
  // first claim is still held.
  EXPECT_EQ((*first)->number, 1u);
  EXPECT_EQ(install_job_claim_take(handle, store, 1, record, *lease).value()->number, 2u);
  // The root was registered for generation 1, so a claim for generation 2 does not match it.
  EXPECT_EQ(install_job_claim_take(handle, store, 2, record, *lease).error(), InstallOutcome::Conflict);
  (void)handle->cancel->set(true);
  EXPECT_EQ(install_job_claim_take(handle, store, 1, record, *lease).error(), InstallOutcome::Conflict);
  EXPECT_TRUE(managed_root_unregister(std::move(registration)));
}

}  // namespace
}  // namespace zel::update
