/*
 * Runs the steps of an install job one at a time, then the view of the current install, and checks
 * both the outcomes and the record files left under the root. A Job supplies the claim, handle,
 * admission and lease; staging comes first, because the pending-intent check and the abandon step
 * both work on the attempt it accepts. The second half installs a build, overwrites its executable
 * through the plain file system and watches the verdict. A view may reuse the last full
 * verification, and current_install_verdict_refresh is what replaces it, so the tests call that
 * between a change and the verdict they expect.
 */
#include "update/job_steps.h"

#include <gtest/gtest.h>

#include "update/accepted_sequence.h"
#include "update/install_job_fixture.h"
#include "update/update_test.h"

#include <fstream>

#include "support/fault_file_system.h"

namespace zel::update {
namespace {

namespace fs = std::filesystem;
using records::TransactionPhase;
using zel::testing::read_file;

// The members depend on their order: the manifest is signed over program, and the context is made
// over the store. Initialisation follows the declarations, so moving one above what it uses would
// read an object that does not exist yet.
class JobStepsTest : public UpdateTest {
 protected:
  // Parses the file anew on each call, so a test sees what a step persisted and not what it holds
  // in memory. It needs an accepted release first: the file does not exist before a stage step has
  // got that far.
  records::AcceptedSequence sequence() {
    return records::deserialize_accepted_sequence(read_file(root / "accepted-sequence.v1.json")).value();
  }
  records::Transaction transaction() { return managed_install_transaction_read(*store).value().value(); }

  const std::string program = fixture(ZEL_CATALOG_FIXTURES, "program");
  const ManifestRef first = std::make_shared<const records::ReleaseManifest>(signers.manifest(program, 3, "0.2.15"));
  std::shared_ptr<ManagedRootStore> store = make_store(files);
  std::unique_ptr<ManagedRootContext> context = make_context(store);
};

TEST_F(JobStepsTest, ReleaseCurrentTellsTheInstalledReleaseFromAnotherOfItsSequence) {
  // Success with an empty optional means "not this release", which is kept apart from an error.
  // The last check below gets the same answer for sequence 4 while sequence 3 is installed.
  EXPECT_EQ(install_job_release_current(*context, *first).value(), std::nullopt) << "nothing installed";
  ASSERT_TRUE(install_release(store, *context, first, program, std::nullopt));
  auto current = install_job_release_current(*context, *first);
  ASSERT_TRUE(current) << kInstallOutcomeWords.to_string(current.error());
  ASSERT_TRUE(*current);
  // install_release publishes the build but does not complete its attempt, so the accepted
  // sequence still carries the intent as pending.
  EXPECT_TRUE(std::holds_alternative<PendingBuild>((*current)->intent)) << "its attempt is still pending";

  // Same sequence 3 and version 0.2.15, but other content. It is signed again after the edit so
  // that a stale signature cannot be the cause; what remains is a second release claiming a taken
  // sequence, answered with RepairRequired instead of an empty result.
  auto other = signers.manifest(program, 3, "0.2.15");
  other.update_priority = records::UpdatePriority::Critical;
  signers.sign(other);
  EXPECT_EQ(install_job_release_current(*context, other).error(), InstallOutcome::RepairRequired);
  EXPECT_EQ(install_job_release_current(*context, signers.manifest(program, 4, "0.2.16")).value(), std::nullopt);
}

TEST_F(JobStepsTest, PendingIntentCheckAnswersVerificationForEveryFailure) {
  Job job(store, *context);
  EXPECT_EQ(install_job_pending_intent_check(*context, *first, std::nullopt, job.admission(*first), *job.handle).error(),
            InstallOutcome::Verification)
      << "nothing accepted";
  // Staging is what records the pending intent, so the same check that failed above passes
  // afterwards with attempt 1. A payload that fails verification turns into a null pointer here,
  // and the assertion on the staged result is what stops the test then.
  auto staged = install_job_stage_step(
      *context,
      downloaded_payload_verify(DownloadedPayload{Bytes(program.begin(), program.end()), first, true}, first,
                                release_expectation(0), std::nullopt)
          .value_or(nullptr),
      *job.claim, *job.handle, job.caller());
  ASSERT_TRUE(staged);
  auto record = install_job_pending_intent_check(*context, *first, std::nullopt, job.admission(*first), *job.handle);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->intent->attempt, 1u);
  // Only the generation differs from the admission that has just passed: 2, while the store is at
  // 1.
  auto stale_admission = job.admission(*first);
  stale_admission.generation = 2;
  EXPECT_EQ(install_job_pending_intent_check(*context, *first, std::nullopt, stale_admission, *job.handle).error(),
            InstallOutcome::Verification);
  // Here the admission is good and the manifest is the odd one out: sequence 4 against a pending
  // intent for sequence 3. The caller gets the same outcome as for the stale generation and cannot
  // tell the two apart by it.
  EXPECT_EQ(install_job_pending_intent_check(*context, signers.manifest(program, 4, "0.2.16"), std::nullopt,
                                             job.admission(*first), *job.handle)
                .error(),
            InstallOutcome::Verification);
}

TEST_F(JobStepsTest, StepsRefuseAClaimOfAnotherHandle) {
  Job job(store, *context);
  // A second handle on the job's own session. The claim was made for job.handle, so sharing the
  // session is not enough to use it.
  auto stranger = install_job_handle_new(job.session, 1);
  auto staged = install_job_stage_step(
      *context,
      downloaded_payload_verify(DownloadedPayload{Bytes(program.begin(), program.end()), first, true}, first,
                                release_expectation(0), std::nullopt)
          .value_or(nullptr),
      *job.claim, *stranger, job.caller());
  ASSERT_FALSE(staged);
  EXPECT_EQ(staged.error(), InstallOutcome::Conflict);
  EXPECT_FALSE(fs::exists(root / "accepted-sequence.v1.json")) << "no core step ran";

  // Marking the handle committed by hand is the only change; the admission, manifest and lease are
  // still the job's own, and the claim is refused with Conflict.
  job.handle->committed = true;
  auto claimed = install_job_claim_root(*context, job.admission(*first), *first, job.handle, *job.lease);
  ASSERT_FALSE(claimed);
  EXPECT_EQ(claimed.error(), InstallOutcome::Conflict);
}

TEST_F(JobStepsTest, AbandonMarksTheUnpublishedAttemptAndReleasesIt) {
  Job job(store, *context);
  auto staged = install_job_stage_step(
      *context,
      downloaded_payload_verify(DownloadedPayload{Bytes(program.begin(), program.end()), first, true}, first,
                                release_expectation(0), std::nullopt)
          .value_or(nullptr),
      *job.claim, *job.handle, job.caller());
  ASSERT_TRUE(staged);
  // Copied by value, so the ticket can be used after the staging result is replaced below. It must
  // also be recorded in the lease, since the abandon step re-enters the root by lease and ticket,
  // and a lease with no ticket bound is refused.
  const JournalTicket ticket = *job.claim->ticket.get();
  ASSERT_TRUE(journal_ticket_record(*job.lease, ticket));
  staged = refuse(InstallOutcome::Conflict);  // the job drops its staging (and the job lock)

  // Differs from the bound ticket in the attempt alone. The refusal comes before the real abandon,
  // which then still finds the transaction to mark.
  auto older = ticket;
  older.attempt = 0;
  const std::string before = read_file(root / "managed-install.v1.json");
  EXPECT_EQ(install_job_abandon_step(*context, *first, std::nullopt, older, *job.lease, job.caller()),
            InstallOutcome::Verification)
      << "attempt 0 cannot re-enter";

  EXPECT_EQ(install_job_abandon_step(*context, *first, std::nullopt, ticket, *job.lease, job.caller()),
            InstallOutcome::Ok);
  EXPECT_EQ(transaction().phase, TransactionPhase::Abandoned);
  EXPECT_NE(read_file(root / "managed-install.v1.json"), before);
  // Abandoning clears the pending intent only. The greatest accepted sequence remains 3 although
  // that release was never published.
  EXPECT_FALSE(sequence().pending);
  EXPECT_EQ(sequence().greatest_accepted_sequence, 3u) << "the floor stays";

  // A repeated abandon must answer Ok again. The whole text is compared and not just the phase, so
  // a change to another field would show as well.
  const std::string abandoned = read_file(root / "managed-install.v1.json");
  EXPECT_EQ(install_job_abandon_step(*context, *first, std::nullopt, ticket, *job.lease, job.caller()),
            InstallOutcome::Ok);
  EXPECT_EQ(read_file(root / "managed-install.v1.json"), abandoned) << "an abandoned transaction is not rewritten";
}

}  // namespace
}  // namespace zel::update

namespace zel::update {
namespace {

// The product page's poll is answered from the records and the verdict of the last full
// verification of the current build while nothing it rested on changed: it never reads the
// executable. A changed build is Unknown until a full verification judges it.
class BuildVerdictTest : public UpdateTest {
 protected:
  // A running total since the layer was made. Tests take the difference around a call, so reads
  // made by the setup do not count.
  std::size_t reads() const { return layer.calls(zel::testing::FsOp::Read); }

  // Declared before the store that is made over it, so it is constructed first and destroyed last.
  zel::testing::FaultInjectingFileSystem layer;
  const std::string program = fixture(ZEL_CATALOG_FIXTURES, "program");
  const ManifestRef release = std::make_shared<const records::ReleaseManifest>(signers.manifest(program, 3, "0.2.15"));
  std::shared_ptr<ManagedRootStore> store = make_store(layer);
  std::unique_ptr<ManagedRootContext> context = make_context(store);
};

TEST_F(BuildVerdictTest, ViewReadsNoExecutableAndFollowsTheLastFullVerification) {
  EXPECT_EQ(current_install_view(*context).identity, std::nullopt) << "nothing installed";
  EXPECT_FALSE(current_install_view(*context).repair_required);
  ASSERT_TRUE(install_release(store, *context, release, program, std::nullopt));

  // Not yet verified as the current build: named from its records, judged by the full
  // verification, which the view then reuses.
  auto view = current_install_view(*context);
  ASSERT_TRUE(view.identity);
  EXPECT_EQ(view.verdict, BuildVerdict::Unknown);
  EXPECT_EQ(view.release->version, "0.2.15");
  // Sets the yardstick: full_reads is what one full verification costs, executable included. Later
  // views must need strictly fewer reads, which they could not if they read the executable too.
  std::size_t before = reads();
  current_install_verdict_refresh(*context);
  const std::size_t full_reads = reads() - before;
  before = reads();
  view = current_install_view(*context);
  EXPECT_EQ(view.verdict, BuildVerdict::Intact);
  EXPECT_FALSE(view.repair_required);
  EXPECT_LT(reads() - before, full_reads) << "the executable was read";

  // The same length, one byte changed, the modification time put back: only the change time
  // tells. The view does not judge the changed build; the full verification does, once.
  const auto executable = root / "versions" / version_directory_name(*view.identity) / "corvane-overlay.exe";
  // Taken before the write, which would move it.
  const auto modified = std::filesystem::last_write_time(executable);
  std::string changed = program;
  // Flips the lowest bit of the middle byte, so the length stays equal and the digest does not.
  changed[changed.size() / 2] ^= 0x01;
  {
    std::filesystem::permissions(executable, std::filesystem::perms::owner_write, std::filesystem::perm_options::add);
    // Opening with both in and out overwrites the existing file in place; out alone would truncate
    // it. The inner block closes the stream, and so flushes it, before the old modification time
    // is set. A later flush would move the time again.
    std::fstream file(executable, std::ios::in | std::ios::out | std::ios::binary);
    file.write(changed.data(), static_cast<std::streamsize>(changed.size()));
  }
  std::filesystem::last_write_time(executable, modified);
  EXPECT_EQ(current_install_view(*context).verdict, BuildVerdict::Unknown);
  // The view that answered Unknown also asked for a verification through this flag. The refresh
  // clears it once it has judged the build.
  EXPECT_TRUE(context->verification_wanted().load());
  current_install_verdict_refresh(*context);
  EXPECT_FALSE(context->verification_wanted().load());
  before = reads();
  view = current_install_view(*context);
  EXPECT_EQ(view.verdict, BuildVerdict::Damaged);
  EXPECT_TRUE(view.repair_required);
  EXPECT_EQ(view.identity->version, "0.2.15") << "the damaged build is still named";
  EXPECT_LT(reads() - before, full_reads) << "no stale reuse, and no hash on each read";
  EXPECT_EQ(current_install_resolve(*context).error(), InstallOutcome::RepairRequired);

  // A pointer nothing can read needs repair too.
  zel::testing::write_file(root / "current.json", "{");
  view = current_install_view(*context);
  EXPECT_EQ(view.identity, std::nullopt);
  EXPECT_TRUE(view.repair_required);
}

// A file layer that makes a change once, as the nth call it sees after being armed begins: a
// change that lands while the code under test is in the middle of a read.
class ChangeAtCall : public zel::testing::FaultInjectingFileSystem {
 public:
  // Calls are counted from 1 and from this moment: with nth 2, the first call passes and the
  // second triggers the change. Arming again starts a fresh count.
  void arm(std::size_t nth, std::function<void()> change) {
    seen_ = 0;
    nth_ = nth;
    change_ = std::move(change);
  }
  // True once no change is waiting. After arm, that means the nth call was reached.
  bool changed() const { return !change_; }

  os::SysResult<os::UniqueFd> openat(int dir_fd, const char* name, int flags, mode_t mode) override {
    step();
    return FaultInjectingFileSystem::openat(dir_fd, name, flags, mode);
  }
  os::SysResult<struct stat> fstat(int fd) override {
    step();
    return FaultInjectingFileSystem::fstat(fd);
  }
  os::SysResult<std::size_t> read(int fd, std::span<std::uint8_t> buffer) override {
    step();
    return FaultInjectingFileSystem::read(fd, buffer);
  }

 private:
  // The change runs before the call is passed on, so that call already meets the new state. The
  // exchange empties change_ before invoking it, so it cannot fire twice, and later calls are no
  // longer counted.
  void step() {
    if (change_ && ++seen_ == nth_) std::exchange(change_, nullptr)();
  }
  std::size_t seen_ = 0;
  std::size_t nth_ = 0;
  std::function<void()> change_;
};

// The executable changes at each point of a view's read in turn: whatever the read made of it,
// the next view never answers the changed build as the intact one it verified.
TEST_F(UpdateTest, AChangeDuringTheViewsReadIsNotKeptAsVerified) {
  ChangeAtCall layer;
  auto store = make_store(layer);
  auto context = make_context(store);
  const std::string program = fixture(ZEL_CATALOG_FIXTURES, "program");
  const ManifestRef release = std::make_shared<const records::ReleaseManifest>(signers.manifest(program, 3, "0.2.15"));
  ASSERT_TRUE(install_release(store, *context, release, program, std::nullopt));
  const auto identity = current_install_view(*context).identity;
  ASSERT_TRUE(identity);
  const auto executable = root / "versions" / version_directory_name(*identity) / "corvane-overlay.exe";
  // Writes past the layer, so it adds no calls to the count. Both contents have the same length,
  // so overwriting in place leaves no remainder of the other.
  const auto put = [&](const std::string& bytes) {
    std::fstream file(executable, std::ios::in | std::ios::out | std::ios::binary);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  };
  std::string changed = program;
  changed[changed.size() / 2] ^= 0x01;

  std::size_t points = 0;
  // Each round restores the intact bytes and refreshes, so the view has an intact verdict to
  // reuse, then moves the change one call later. The loop ends when the view finishes before call
  // n. If a view made 5 calls, rounds 1 to 5 would fire and round 6 would break with points at 5.
  for (std::size_t n = 1;; ++n) {
    SCOPED_TRACE("changed at call " + std::to_string(n) + " of the read");
    put(program);
    current_install_verdict_refresh(*context);
    layer.arm(n, [&] { put(changed); });
    (void)current_install_view(*context);
    if (!layer.changed()) break;
    ++points;
    // The view that was interrupted may answer either way, so its result is dropped. This second
    // one runs entirely after the change and must not carry the intact verdict over.
    EXPECT_NE(current_install_view(*context).verdict, BuildVerdict::Intact);
  }
  EXPECT_GT(points, 3u) << "the read makes calls the change can fall between";
}

}  // namespace
}  // namespace zel::update
