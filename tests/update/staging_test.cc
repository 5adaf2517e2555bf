/*
 * Takes builds through staging, preparation and publication over a root on disk, then reads the
 * files back to see what each step left there. A verified candidate goes into the stage call, its
 * result is moved into the prepare call, and that result into the publish call, all with the claim
 * and caller of one job. On the way the transaction on disk goes from Staged to Directory to
 * Pointer, and a refused step is checked by what it left behind. Store and context belong to the
 * fixture and outlast a single job, so a later job in the same test continues from the records of
 * an earlier one.
 */
#include "update/staging.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "auth/auth_service.h"
#include "support/crash_harness.h"
#include "update/accepted_sequence.h"
#include "update/install_job_fixture.h"
#include "update/transaction_fixture.h"
#include "update/update_test.h"
#include "decided_in.h"

namespace zel::update {
namespace {

namespace fs = std::filesystem;
using records::TransactionPhase;
using zel::testing::read_file;

// The context is made over the store, so the store must be declared before it. The backup here
// agrees to everything; tests that care about the backup pass their own.
class StagingTest : public UpdateTest {
 protected:
  ManifestRef release(const std::string& bytes, std::uint64_t sequence, std::string_view version) const {
    return std::make_shared<const records::ReleaseManifest>(signers.manifest(bytes, sequence, version));
  }
  // The baseline is empty for a first install and the installed identity for an update. A payload
  // that fails verification gives a null candidate, so the failure shows up in the staging call
  // that receives it and not here.
  Candidate fresh(const std::string& bytes, const ManifestRef& manifest, const Baseline& baseline = std::nullopt) {
    return downloaded_payload_verify(DownloadedPayload{Bytes(bytes.begin(), bytes.end()), manifest, true}, manifest,
                                     release_expectation(0), baseline)
        .value_or(nullptr);
  }
  // Parses the record file itself instead of asking the store, so the checks see what a later
  // start would find on disk.
  records::Transaction transaction_on_disk() {
    return records::deserialize_transaction(read_file(root / "managed-install.v1.json")).value();
  }

  const std::string program = fixture(ZEL_CATALOG_FIXTURES, "program");
  std::shared_ptr<ManagedRootStore> store = make_store(files);
  std::unique_ptr<ManagedRootContext> context = make_context(store);
  SettingsBackup backup_ok = [](const catalog::PinnedDirectory&, const Baseline&) { return true; };
};

// Follows one build through the root: its files stand first in a staging folder named after the
// job, then in a version folder named by sequence and artifact digest, and at last the pointer
// names it.
TEST_F(StagingTest, AFirstInstallStagesPreparesAndPublishes) {
  Job job(store, *context);
  const auto manifest = release(program, 3, "0.2.15");
  auto staged = managed_install_stage(*context, fresh(program, manifest), *job.claim, job.caller());
  ASSERT_TRUE(staged) << kInstallOutcomeWords.to_string(staged.error());

  const std::string digest = release_manifest_sha256(*manifest).value();
  // The text is compared whole, so a change in key order or schema version fails here too. Staging
  // alone has already raised the accepted sequence to 3 and opened attempt 1. The digest appears
  // twice because the pending release is also the highest one accepted.
  EXPECT_EQ(read_file(root / "accepted-sequence.v1.json"),
            "{\"greatestAcceptedSequence\":3,\"highestAcceptedManifestSha256\":\"" + digest +
                "\",\"lastAttempt\":1,\"pending\":{\"attempt\":1,\"baseline\":{\"state\":\"absent\"},"
                "\"manifestSha256\":\"" + digest +
                "\",\"purpose\":\"install\"},\"productId\":\"corvane-overlay\",\"schemaVersion\":4}");
  EXPECT_EQ(transaction_on_disk().phase, TransactionPhase::Staged);
  // The path is built now because the staged value is moved into the next step, after which its
  // job name must not be read.
  const fs::path staging_dir = root / "staging" / staged->job;
  EXPECT_EQ(read_file(staging_dir / "corvane-overlay.exe"), program);
  EXPECT_EQ(read_file(staging_dir / "release.json"), records::serialize_release_manifest(*manifest).value());

  auto prepared = managed_install_prepare_publication(*context, std::move(*staged), *job.claim, job.caller(), backup_ok);
  ASSERT_TRUE(prepared) << kInstallOutcomeWords.to_string(prepared.error());
  EXPECT_EQ(transaction_on_disk().phase, TransactionPhase::Directory);
  const std::string version_name = "3-" + manifest->artifact.sha256;
  EXPECT_TRUE(fs::exists(root / "versions" / version_name / "corvane-overlay.exe"));
  // Preparing leaves no staging folder behind: the build now stands in its version folder, though
  // no pointer names it yet.
  EXPECT_FALSE(fs::exists(staging_dir));

  auto published = managed_install_publish(*context, std::move(*prepared), *job.claim, job.caller(),
                                           job.admission(*manifest));
  ASSERT_TRUE(published) << kInstallOutcomeWords.to_string(published.error());
  EXPECT_EQ(read_file(root / "current.json"), records::serialize_installed_identity(*published).value());
  EXPECT_EQ(transaction_on_disk().phase, TransactionPhase::Pointer);
  // The job's handle learns of the commit as well, not just the files on disk.
  EXPECT_TRUE(job.handle->committed.load());
}

// The lock stays in the local variable until the test ends, so it is held throughout the staging
// call. The refusal must come before the accepted sequence is written, or a job that did no work
// would already have raised the floor.
TEST_F(StagingTest, ASecondStagingWhileTheJobLockIsHeldIsRefusedAtOnce) {
  Job job(store, *context);
  auto held = take_install_lock(files, clock, root.native(), InstallLock::Job);
  ASSERT_TRUE(held);
  const auto manifest = release(program, 3, "0.2.15");
  auto staged = managed_install_stage(*context, fresh(program, manifest), *job.claim, job.caller());
  ASSERT_FALSE(staged);
  EXPECT_EQ(staged.error(), InstallOutcome::Conflict);
  // The outcome value alone could come from several places; this also ties it to the file and
  // function that decided it.
  EXPECT_TRUE(decided_in(staged.error(), "staging.cc", "managed_install_stage"));
  EXPECT_FALSE(fs::exists(root / "accepted-sequence.v1.json")) << "nothing was accepted";
}

// The callback is asked even on a first install, where the baseline is empty, and its false stops
// the step. A real backup must therefore answer true itself when there is no installed build to
// back up for.
TEST_F(StagingTest, AFailedSettingsBackupLeavesTheTransactionStaged) {
  Job job(store, *context);
  const auto manifest = release(program, 3, "0.2.15");
  auto staged = managed_install_stage(*context, fresh(program, manifest), *job.claim, job.caller());
  ASSERT_TRUE(staged);
  const SettingsBackup failing = [](const catalog::PinnedDirectory&, const Baseline&) { return false; };
  auto prepared = managed_install_prepare_publication(*context, std::move(*staged), *job.claim, job.caller(), failing);
  ASSERT_FALSE(prepared);
  EXPECT_EQ(prepared.error(), InstallOutcome::SettingsBackup);
  EXPECT_TRUE(decided_in(prepared.error(), "staging.cc", "managed_install_prepare_publication"));
  EXPECT_EQ(transaction_on_disk().phase, TransactionPhase::Staged);
}

// "ManagedInstall" that cannot be taken (a folder stands where its file goes) refuses the staging
// with the lock's own reason, shared by every step that publishes.
// A layer on which the lock files of one kind cannot be opened, as on a disk that refuses them.
class LockFilesRefused final : public zel::testing::FaultInjectingFileSystem {
 public:
  explicit LockFilesRefused(std::string prefix) : prefix_(std::move(prefix)) {}
  // The prefix is compared with the name handed to this call, which is relative to the folder
  // descriptor. A match fails with EACCES before any file is touched; other names go on to the
  // base layer.
  os::SysResult<os::UniqueFd> openat(int dir_fd, const char* name, int flags, mode_t mode) override {
    if (std::string_view(name).starts_with(prefix_)) return os::failed<os::UniqueFd>(EACCES);
    return FaultInjectingFileSystem::openat(dir_fd, name, flags, mode);
  }

 private:
  std::string prefix_;
};

TEST_F(StagingTest, APublicationLockThatCannotBeTakenRefusesWithItsReason) {
  // A store is tied to a file layer when it is made, so the fixture's store cannot be switched to
  // the refusing layer. Both objects are dropped, the context first as it was made over the store,
  // and built again.
  context.reset();
  store.reset();
  LockFilesRefused layer(".corvane.ManagedInstall.");
  store = make_store(layer);
  context = make_context(store);
  Job job(store, *context);
  const auto manifest = release(program, 3, "0.2.15");
  auto staged = managed_install_stage(*context, fresh(program, manifest), *job.claim, job.caller());
  ASSERT_FALSE(staged);
  EXPECT_EQ(staged.error(), InstallOutcome::Verification);
  // Unlike the job lock's conflict above, this refusal is decided in the lock code and staging
  // passes it on. The last argument also checks the words of the reason.
  EXPECT_TRUE(decided_in(staged.error(), "install_locks.cc", "publication_lock_acquire",
                         "\"ManagedInstall\" cannot be taken"));
}

// A folder of the fresh candidate's release that no record names, as an install whose records
// were lost leaves it: one holding only what the launcher makes goes and the install takes its
// place; one holding anything else is kept, and the refusal says that strangers stand there.
struct LeftFolder {
  // Serves as both the test's suffix and its printed name.
  const char* what;
  const char* entry;  // made in the folder; none: the folder is empty
  // True when the folder may be cleared away and staging is expected to succeed.
  bool ours;
};

void PrintTo(const LeftFolder& c, std::ostream* out) { *out << c.what; }

class StagingOverALeftFolder : public StagingTest, public ::testing::WithParamInterface<LeftFolder> {};

// Each case puts a folder where the candidate's build would go and then stages once. The two
// outcomes differ in whether the folder is gone or still holds its file.
TEST_P(StagingOverALeftFolder, TakesItsPlaceOnlyWhenItHoldsNothingButOurs) {
  const LeftFolder& c = GetParam();
  Job job(store, *context);
  const auto manifest = release(program, 3, "0.2.15");
  // The name must be exactly the one the candidate will use, its sequence and artifact digest, or
  // staging would have no reason to look at the folder.
  const fs::path folder = root / "versions" / ("3-" + manifest->artifact.sha256);
  // The mode given by create_directory depends on the umask, so it is set to 0700 explicitly
  // afterwards.
  fs::create_directory(folder);
  ::chmod(folder.c_str(), 0700);
  // The content is the word "left" even for release.json, which is no release record. That case is
  // still expected to be cleared, so the file counts as ours without having a valid content.
  if (c.entry != nullptr) zel::testing::write_file(folder / c.entry, "left", 0600);
  auto staged = managed_install_stage(*context, fresh(program, manifest), *job.claim, job.caller());
  if (c.ours) {
    ASSERT_TRUE(staged) << kInstallOutcomeWords.to_string(staged.error());
    // The folder is already gone after staging, before preparation needs the place for the new
    // build.
    EXPECT_FALSE(fs::exists(folder)) << "the left folder stands beside the staged build";
    EXPECT_EQ(read_file(root / "staging" / staged->job / "corvane-overlay.exe"), program);
  } else {
    ASSERT_FALSE(staged);
    EXPECT_EQ(staged.error(), InstallOutcome::RepairRequired);
    // The cause narrows the outcome down to strangers in the folder, which RepairRequired alone
    // does not say.
    EXPECT_EQ(staged.error().cause(), OutcomeCause::Strangers);
    EXPECT_TRUE(decided_in(staged.error(), "staging.cc", "managed_install_stage"));
    EXPECT_EQ(read_file(folder / c.entry), "left");
  }
}

INSTANTIATE_TEST_SUITE_P(Left, StagingOverALeftFolder,
                         ::testing::Values(LeftFolder{"empty", nullptr, true},
                                           LeftFolder{"its_release_record", "release.json", true},
                                           LeftFolder{"a_strangers_file", "notes.txt", false}),
                         [](const ::testing::TestParamInfo<LeftFolder>& info) { return std::string(info.param.what); });

// The first job stops after preparation, leaving a complete version folder, a Directory
// transaction and a pending intent. The second job must publish that folder without writing the
// build again.
TEST_F(StagingTest, AResumedCandidateReusesTheVersionFolderOfItsAttempt) {
  const auto manifest = release(program, 3, "0.2.15");
  {
    Job job(store, *context);
    auto staged = managed_install_stage(*context, fresh(program, manifest), *job.claim, job.caller());
    ASSERT_TRUE(staged);
    // The prepared result is dropped and the job ends with this block, so its claim is given up
    // before the next job is made.
    ASSERT_TRUE(managed_install_prepare_publication(*context, std::move(*staged), *job.claim, job.caller(), backup_ok));
  }
  // The job ended before publishing; a later job resumes the accepted attempt.
  const auto first_attempt = transaction_on_disk();
  ASSERT_EQ(first_attempt.phase, TransactionPhase::Directory);
  Job job(store, *context);
  auto loaded = records::deserialize_accepted_sequence(read_file(root / "accepted-sequence.v1.json")).value();
  // The intent is rebuilt from the accepted-sequence record on disk, as a later job has nothing
  // else to go by. The empty baseline matches the first install that the attempt was accepted for.
  PendingIntentRecord pending{release_manifest_sha256(*manifest).value(), std::nullopt, loaded.pending,
                              loaded.pending->attempt, context->handle(), job.guard};
  // The expectation is built with 3 here, where a fresh candidate uses 0, because the first
  // attempt has already put sequence 3 on record. The same release must pass again when it resumes
  // its own attempt.
  auto candidate = pending_payload_verify(DownloadedPayload{Bytes(program.begin(), program.end()), manifest, true},
                                          manifest, release_expectation(3), std::move(pending));
  ASSERT_TRUE(candidate);
  // Taken before the resumed staging, so that comparing the names afterwards shows whether it made
  // another folder.
  const auto staging_before = names_in(root / "staging");
  auto staged = managed_install_stage(*context, std::move(*candidate), *job.claim, job.caller());
  ASSERT_TRUE(staged) << kInstallOutcomeWords.to_string(staged.error());
  EXPECT_TRUE(staged->retained);
  const auto retained = transaction_on_disk();
  // The resumed transaction starts at Directory and skips Staged, since the version folder is
  // already in place. It gets a number of its own and points back to its source: after attempt 1
  // it is attempt 2, retained from 1.
  EXPECT_EQ(retained.phase, TransactionPhase::Directory);
  EXPECT_EQ(retained.retained_from_attempt, first_attempt.attempt);
  EXPECT_EQ(retained.attempt, first_attempt.attempt + 1);
  EXPECT_EQ(retained.candidate, first_attempt.candidate);
  EXPECT_EQ(names_in(root / "staging"), staging_before) << "no new files";
  // A retained build still goes through the prepare call, backup included, before it can be
  // published.
  auto published = managed_install_publish(
      *context,
      managed_install_prepare_publication(*context, std::move(*staged), *job.claim, job.caller(), backup_ok).value(),
      *job.claim, job.caller(), job.admission(*manifest));
  ASSERT_TRUE(published) << kInstallOutcomeWords.to_string(published.error());
  EXPECT_EQ(*published, first_attempt.candidate);
}

// Two jobs run one after the other on the same root. The second must replace the pointer, record
// the replaced build as the previous one and leave that build's folder in place.
TEST_F(StagingTest, AnUpdateReplacesThePublishedPointer) {
  const auto first = release(program, 3, "0.2.15");
  records::InstalledIdentity installed;
  {
    Job job(store, *context);
    auto staged = managed_install_stage(*context, fresh(program, first), *job.claim, job.caller());
    ASSERT_TRUE(staged);
    auto prepared = managed_install_prepare_publication(*context, std::move(*staged), *job.claim, job.caller(), backup_ok);
    ASSERT_TRUE(prepared);
    auto published =
        managed_install_publish(*context, std::move(*prepared), *job.claim, job.caller(), job.admission(*first));
    ASSERT_TRUE(published);
    installed = *published;
  }
  // The first build is still being health-checked (phase pointer): only a newer release whose
  // attempt owns the floor may supersede it, which needs the expected build known to the context.
  const std::string next = fixture(ZEL_UPDATE_FIXTURES, "program_next");
  const auto second = release(next, 4, "0.2.16");
  // No health check runs here, so its result is played by hand in two records: the transaction is
  // moved to Qualified, and the call below completes the pending intent. Both come before the
  // second job, which would otherwise meet an unfinished first install.
  auto transaction = transaction_on_disk();
  transaction.phase = TransactionPhase::Qualified;
  ASSERT_EQ(transaction_fixture_write(*store, transaction), InstallOutcome::Ok);
  ASSERT_TRUE(pending_install_intent_complete(context->handle(), *first, std::nullopt,
                                               JournalTicket{context->handle().root_path, store, 1, 1},
                                               Job(store, *context).caller()));
  Job job(store, *context);
  auto staged = managed_install_stage(*context, fresh(next, second, installed), *job.claim, job.caller());
  ASSERT_TRUE(staged) << kInstallOutcomeWords.to_string(staged.error());
  bool backed_up = false;
  // Notes whether the baseline is the installed build's identity and agrees in either case. A
  // wrong baseline then fails at the check of the flag, not as a refused backup.
  const SettingsBackup noting = [&](const catalog::PinnedDirectory&, const Baseline& baseline) {
    backed_up = baseline == installed;
    return true;
  };
  auto prepared = managed_install_prepare_publication(*context, std::move(*staged), *job.claim, job.caller(), noting);
  ASSERT_TRUE(prepared) << kInstallOutcomeWords.to_string(prepared.error());
  EXPECT_TRUE(backed_up);
  auto published =
      managed_install_publish(*context, std::move(*prepared), *job.claim, job.caller(), job.admission(*second));
  ASSERT_TRUE(published) << kInstallOutcomeWords.to_string(published.error());
  EXPECT_EQ(published->version, "0.2.16");
  EXPECT_EQ(read_file(root / "current.json"), records::serialize_installed_identity(*published).value());
  // The replaced build's identity is kept in the new transaction, and its folder is still there to
  // go with it.
  EXPECT_EQ(transaction_on_disk().previous.identity, installed);
  EXPECT_TRUE(fs::exists(root / "versions" / ("3-" + first->artifact.sha256))) << "the old build stays for a rollback";
}

// A published build loads from one pass over its executable (under a legacy signature its
// bytes are read whole for the signature); a byte changed in place afterwards is found by the
// next load, whatever the earlier pass kept.
class InstalledBuildLoadTest : public StagingTest,
                               public ::testing::WithParamInterface<zel::testing::MinisignAlgorithm> {};

// The damage is done after two good loads, so that anything kept from them would be in place when
// the third load has to notice the change.
TEST_P(InstalledBuildLoadTest, LoadsAndFindsAByteChangedSince) {
  const auto manifest =
      std::make_shared<const records::ReleaseManifest>(signers.manifest(program, 3, "0.2.15", GetParam()));
  ASSERT_TRUE(install_release(store, *context, manifest, program, std::nullopt, backup_ok));
  const records::InstalledIdentity installed = current_pointer_read(*store).value().value();
  auto loaded = installed_build_load(*context, installed);
  ASSERT_TRUE(loaded) << kInstallOutcomeWords.to_string(loaded.error());
  // The second load covers a build that was already read once; it must succeed just as the first
  // did.
  loaded = installed_build_load(*context, installed);
  ASSERT_TRUE(loaded) << kInstallOutcomeWords.to_string(loaded.error());

  const fs::path executable = root / "versions" / ("3-" + manifest->artifact.sha256) / "corvane-overlay.exe";
  {
    // Opened without truncation, the file keeps its length and the write lands on its last byte,
    // at offset size minus one. Flipping the lowest bit is sure to change the byte, so neither a
    // size check nor a look at the start of the file would reveal it.
    os::UniqueFd out(::open(executable.c_str(), O_WRONLY | O_CLOEXEC));
    const char flipped = static_cast<char>(program.back() ^ 1);
    ASSERT_EQ(::pwrite(out.get(), &flipped, 1, static_cast<off_t>(program.size() - 1)), 1);
  }
  const auto damaged = installed_build_load(*context, installed);
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error(), InstallOutcome::Storage);
  EXPECT_TRUE(decided_in(damaged.error(), "install_files.cc", "installed_build_load"));
}

// No name function is given, so the cases are numbered: 0 is prehashed and 1 is legacy.
INSTANTIATE_TEST_SUITE_P(Signatures, InstalledBuildLoadTest,
                         ::testing::Values(zel::testing::MinisignAlgorithm::prehashed,
                                           zel::testing::MinisignAlgorithm::legacy));

}  // namespace
}  // namespace zel::update
