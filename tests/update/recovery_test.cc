/*
 * Drives a managed install root through failed updates, repairs, uninstalls and reopenings, and
 * checks the records and files left behind. A typical test installs a build, writes a transaction
 * phase or damages a file to imitate a stop, runs the recovering call, then reads the pointer,
 * transaction and accepted sequence back. The fixtures build on each other: RecoveryTest holds the
 * store, the context and two releases, and derived ones add uninstalling, recovery commands and
 * reopening. Store and context work on the same root, so a reopening first lets go of the
 * registration, the context and the store, in that order.
 */
#include "update/recovery.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "update/acceptance_checks.h"
#include "update/accepted_sequence.h"
#include "update/install_job_fixture.h"
#include "update/install_locks.h"
#include "update/maintenance.h"
#include "update/root_mending.h"
#include "update/transaction_fixture.h"
#include "update/update_test.h"
#include "decided_in.h"

namespace zel::update {
namespace {

namespace fs = std::filesystem;
using records::TransactionPhase;
using zel::testing::read_file;
using zel::testing::write_file;

// Gives the inode number, which tells a file left alone from a new file put under the same name,
// even when the contents are equal. lstat looks at the name itself, so a symbolic link would give
// its own number.
ino_t inode_of(const fs::path& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_ino;
}

// Holds one root and two signed releases: sequence 3 as 0.2.15 and sequence 4 as 0.2.16. Version
// folders are named by sequence and artifact digest, so the tests look for folders starting with
// "3-" or "4-", and for a floor of 4 once the second release has been accepted.
class RecoveryTest : public UpdateTest {
 protected:
  // Registers the store on the first call and keeps the registration, so later calls in the same
  // test hand out the same lease. The lease is made from the registration, hence the order of the
  // two assignments.
  CallerRoot caller() {
    if (!registration) {
      registration.emplace(managed_root_register(store, 1).value());
      lease = managed_root_weak_handle_new(*registration);
    }
    return {context->handle().root_path, lease};
  }
  // The first value() takes the result of the read and the second the record itself, so a
  // transaction must be on disk when this is called.
  records::Transaction transaction() { return managed_install_transaction_read(*store).value().value(); }
  // Rewrites the stored transaction with just its phase changed, which puts the root where a stop
  // in that phase leaves it. ASSERT_EQ returns from this helper alone, so a failed write does not
  // end the calling test at once.
  void set_phase(TransactionPhase phase) {
    auto t = transaction();
    t.phase = phase;
    ASSERT_EQ(transaction_fixture_write(*store, t), InstallOutcome::Ok);
  }
  records::InstalledIdentity pointer() { return current_pointer_read(*store).value().value(); }
  // Parses the file on disk instead of asking the store, so the tests judge what was really
  // written.
  records::AcceptedSequence sequence() {
    return records::deserialize_accepted_sequence(read_file(root / "accepted-sequence.v1.json")).value();
  }
  // The first build installed and qualified with its attempt completed; its identity.
  records::InstalledIdentity install_first() {
    // EXPECT is used here because the function returns a value, and the ASSERT macros of gtest
    // need a void function. The nullopt says that no build comes before this one; an update passes
    // the previous identity in its place.
    EXPECT_TRUE(install_release(store, *context, first, program, std::nullopt));
    set_phase(TransactionPhase::Qualified);
    EXPECT_TRUE(pending_install_intent_complete(context->handle(), *first, std::nullopt,
                                                 JournalTicket{context->handle().root_path, store, 1, 1}, caller()));
    // Read back from the pointer, so it carries the file_identity of the executable just
    // installed, which the repair tests compare with that of its replacement.
    return pointer();
  }

  // Members are initialized in the order written here: the manifests are made from the program
  // texts above them, and the context from the store above it.
  const std::string program = fixture(ZEL_CATALOG_FIXTURES, "program");
  const std::string next = fixture(ZEL_UPDATE_FIXTURES, "program_next");
  const ManifestRef first = std::make_shared<const records::ReleaseManifest>(signers.manifest(program, 3, "0.2.15"));
  const ManifestRef second = std::make_shared<const records::ReleaseManifest>(signers.manifest(next, 4, "0.2.16"));
  std::shared_ptr<ManagedRootStore> store = make_store(files);
  std::unique_ptr<ManagedRootContext> context = make_context(store);
  // Declared after the store and the context, so on destruction the lease goes first, then the
  // registration, and the context and store last.
  std::optional<ManagedRootRegistration> registration;
  std::shared_ptr<ManagedRootLease> lease;
};

TEST_F(RecoveryTest, AFailedUpdateRollsBackToThePreviousBuild) {
  const auto previous = install_first();
  ASSERT_TRUE(install_release(store, *context, second, next, previous));
  // The update was installed without trouble; writing this phase is what turns it into a failed
  // one that recovery has to take back.
  set_phase(TransactionPhase::RollbackPending);
  auto recovered = managed_install_recover(*context, caller(), std::nullopt);
  ASSERT_TRUE(recovered) << kInstallOutcomeWords.to_string(recovered.error());
  EXPECT_EQ(transaction().phase, TransactionPhase::RolledBack);
  EXPECT_EQ(pointer(), previous);
  EXPECT_EQ(recovered->identity, previous);
  const auto record = sequence();
  EXPECT_FALSE(record.pending);
  // The build in use is sequence 3 again while the floor stays at 4, the sequence of the failed
  // update. Going back does not lower what was accepted.
  EXPECT_EQ(record.greatest_accepted_sequence, 4u) << "the floor stays";
  // The retained digest is the hex SHA-256 of the serialized identity, not of the executable. It
  // is how the record names a build that may still launch although it lies below the floor.
  const std::string canonical = records::serialize_installed_identity(previous).value();
  EXPECT_EQ(record.retained_launch_sha256, storage::to_hex(storage::sha256_digest(bytes_of(canonical))));
  EXPECT_TRUE(fs::exists(root / "versions" / ("4-" + second->artifact.sha256))) << "nothing is deleted";

  // Recovery has to be repeatable: with the phase already RolledBack there is nothing left to
  // undo, so the transaction file must stay the same byte for byte.
  const std::string before = read_file(root / "managed-install.v1.json");
  ASSERT_TRUE(managed_install_recover(*context, caller(), std::nullopt));
  EXPECT_EQ(read_file(root / "managed-install.v1.json"), before) << "a second recovery changes nothing";
}

// A build of the older manifest schema kept below the floor by a failed update, the record's name
// for it then changed so that the record still parses: the running check sends the root to be
// opened again, the opening writes the name again, and the kept build launches.
TEST_F(RecoveryTest, AKeptOlderBuildIsNamedAgainWhenItsNameInTheRecordChanged) {
  records::ReleaseManifest older = *first;
  // Both optional parts are dropped along with the change of schema, and signing comes last
  // because a signature covers the content it was made from.
  older.schema_version = 2;
  older.managed_release.reset();
  older.release_notes.reset();
  signers.sign(older);
  const ManifestRef kept = std::make_shared<const records::ReleaseManifest>(older);
  // These are the steps of install_first written out, because that helper is tied to the manifest
  // in first.
  ASSERT_TRUE(install_release(store, *context, kept, program, std::nullopt));
  set_phase(TransactionPhase::Qualified);
  ASSERT_TRUE(pending_install_intent_complete(context->handle(), *kept, std::nullopt,
                                              JournalTicket{context->handle().root_path, store, 1, 1}, caller()));
  const auto previous = pointer();
  ASSERT_TRUE(install_release(store, *context, second, next, previous));
  set_phase(TransactionPhase::RollbackPending);
  ASSERT_TRUE(managed_install_recover(*context, caller(), std::nullopt));
  ASSERT_EQ(pointer(), previous);
  // Shows that the untouched record passes, so a refusal in the loop below comes from the change
  // alone.
  ASSERT_EQ(current_install_acceptance_check(*context, previous, *kept), InstallOutcome::Ok);
  const records::AcceptedSequence named = sequence();
  ASSERT_TRUE(named.retained_launch_sha256);

  const struct {
    const char* name;
    void (*change)(records::AcceptedSequence&);
  } changes[] = {
      {"a digit of the retained digest", [](records::AcceptedSequence& r) {
         char& digit = r.retained_launch_sha256->front();
         // Puts another valid hex digit in place of the first one: "0" becomes "1" and anything
         // else becomes "0", so "a3..." turns into "03...". The digest is sure to differ but keeps
         // its length and form.
         digit = digit == '0' ? '1' : '0';
       }},
      {"the retained digest left out", [](records::AcceptedSequence& r) { r.retained_launch_sha256.reset(); }},
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(c.name);
    // Starts again from the good record in each round, so the two changes do not add up.
    records::AcceptedSequence changed = named;
    c.change(changed);
    write_file(root / "accepted-sequence.v1.json", records::accepted_sequence_text(changed).value());
    EXPECT_EQ(current_install_acceptance_check(*context, previous, *kept), InstallOutcome::Verification);
    EXPECT_FALSE(install_records_stand(*context)) << "the running check took the record as it stands";

    ASSERT_EQ(managed_root_records_mend(*context), InstallOutcome::Ok);
    // In the second round the digest is absent from the file, so an equal value afterwards shows
    // that mending works it out again instead of copying it from the record.
    EXPECT_EQ(sequence().retained_launch_sha256, named.retained_launch_sha256);
    EXPECT_EQ(sequence().greatest_accepted_sequence, 4u) << "the floor stays";
    EXPECT_EQ(current_install_acceptance_check(*context, previous, *kept), InstallOutcome::Ok);
    EXPECT_TRUE(install_records_stand(*context));
  }
}

// With no earlier build to go back to, the rollback ends in a root without a pointer, and the
// phase is AbsenceRestored instead of RolledBack.
TEST_F(RecoveryTest, AFailedFirstInstallRestoresTheAbsence) {
  ASSERT_TRUE(install_release(store, *context, first, program, std::nullopt));
  set_phase(TransactionPhase::RollbackPending);
  auto recovered = managed_install_recover(*context, caller(), std::nullopt);
  ASSERT_TRUE(recovered) << kInstallOutcomeWords.to_string(recovered.error());
  EXPECT_EQ(transaction().phase, TransactionPhase::AbsenceRestored);
  EXPECT_FALSE(fs::exists(root / "current.json"));
  EXPECT_FALSE(recovered->has_current);
  EXPECT_FALSE(sequence().pending);
}

TEST_F(RecoveryTest, ARollbackInterruptedAfterThePointerMovedKeepsThePointerFile) {
  const auto previous = install_first();
  ASSERT_TRUE(install_release(store, *context, second, next, previous));
  set_phase(TransactionPhase::RollbackPending);
  // Does by hand what a first recovery had finished before it was stopped: the pointer is back on
  // the previous build, but the transaction still says RollbackPending. The last argument is true
  // here, where current.json exists, and false in the uninstall test that writes a pointer where
  // none is left.
  ASSERT_EQ(current_pointer_write(*store, previous, true), InstallOutcome::Ok);
  // Taken after that write. If recovery put a new file in place, the inode would give it away
  // although the contents would be equal.
  const ino_t pointer_file = inode_of(root / "current.json");
  ASSERT_TRUE(managed_install_recover(*context, caller(), std::nullopt));
  EXPECT_EQ(transaction().phase, TransactionPhase::RolledBack);
  EXPECT_EQ(inode_of(root / "current.json"), pointer_file) << "current.json was not written again";
  EXPECT_EQ(pointer(), previous);
}

// The pointer names a complete build, but no transaction accounts for it. Recovery refuses instead
// of adopting what it finds.
TEST_F(RecoveryTest, APointerWithoutTransactionIsRefused) {
  install_first();
  fs::remove(root / "managed-install.v1.json");
  auto recovered = managed_install_recover(*context, caller(), std::nullopt);
  ASSERT_FALSE(recovered);
  EXPECT_EQ(recovered.error(), InstallOutcome::Verification);
  EXPECT_TRUE(decided_in(recovered.error(), "recovery.cc", "managed_install_recover"));
}

class UninstallTest : public RecoveryTest {
 protected:
  // Runs the removal inside the exclusive section and requires the user run to be idle. The
  // outcome is therefore either a refusal to enter the section or the result of the removal
  // itself.
  Outcome uninstall() {
    return managed_root_exclusive(*context, IdleRequirement::Required,
                                  [&](ExclusiveScope&) -> Outcome { return managed_product_uninstall(*context); });
  }
};

// A rollback left pending at a stop, the build it goes back to damaged from outside meanwhile:
// nothing verified is left to go back to. That build is never published again; the update stays
// installed and its attempt ends with the floor on its release, so that the user can remove it.
struct LostTarget {
  const char* name;
  enum class Damage { RecordGarbled, FolderGone, ExecutableFlipped } damage;
};
// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of LostTarget.
// Without it a failure would print the parameter as raw bytes.
void PrintTo(const LostTarget& target, std::ostream* out) { *out << target.name; }

// Builds on UninstallTest because the test ends by removing the update that was kept.
class RollbackTargetLostTest : public UninstallTest, public ::testing::WithParamInterface<LostTarget> {};

TEST_P(RollbackTargetLostTest, KeepsTheUpdateAndEndsItsAttempt) {
  const auto previous = install_first();
  ASSERT_TRUE(install_release(store, *context, second, next, previous));
  // Taken before recovery runs, so the checks can tell a pointer that stays on sequence 4 from one
  // that went back to sequence 3.
  const auto update = pointer();
  set_phase(TransactionPhase::RollbackPending);
  const fs::path folder = root / "versions" / ("3-" + first->artifact.sha256);
  switch (GetParam().damage) {
    case LostTarget::Damage::RecordGarbled: write_file(folder / "release.json", "\x89 not a record"); break;
    case LostTarget::Damage::FolderGone: fs::remove_all(folder); break;
    case LostTarget::Damage::ExecutableFlipped: {
      // Opening for reading and writing together keeps the other bytes, where writing alone would
      // truncate the file. One byte is overwritten at offset 100, so the length stays the same and
      // a comparison of sizes would not notice.
      std::fstream file(folder / "corvane-overlay.exe", std::ios::in | std::ios::out | std::ios::binary);
      file.seekp(100);
      file.put('\x7f');
      break;
    }
  }

  auto recovered = managed_install_recover(*context, caller(), std::nullopt);
  ASSERT_TRUE(recovered) << kInstallOutcomeWords.to_string(recovered.error());
  EXPECT_EQ(pointer(), update);
  EXPECT_EQ(recovered->identity, update);
  // The attempt ends as Qualified and not as RolledBack, because the pointer did not move. With
  // pending cleared as well, a second recovery finds nothing to do and the uninstall below can go
  // ahead.
  EXPECT_EQ(transaction().phase, TransactionPhase::Qualified);
  const auto record = sequence();
  EXPECT_FALSE(record.pending);
  EXPECT_EQ(record.greatest_accepted_sequence, 4u) << "the floor stays";

  const std::string before = read_file(root / "managed-install.v1.json");
  ASSERT_TRUE(managed_install_recover(*context, caller(), std::nullopt));
  EXPECT_EQ(read_file(root / "managed-install.v1.json"), before) << "a second recovery changes nothing";
  EXPECT_EQ(uninstall(), InstallOutcome::Ok);
  EXPECT_FALSE(fs::exists(root / "current.json"));
}

// The last argument names each test after its damage. gtest needs these names to be unique and
// takes no spaces in them, so a new entry must keep to that.
INSTANTIATE_TEST_SUITE_P(Damage, RollbackTargetLostTest,
                         ::testing::Values(LostTarget{"RecordGarbled", LostTarget::Damage::RecordGarbled},
                                           LostTarget{"FolderGone", LostTarget::Damage::FolderGone},
                                           LostTarget{"ExecutableFlipped", LostTarget::Damage::ExecutableFlipped}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(UninstallTest, RemovesThePointerAndEveryVersionFolder) {
  install_first();
  ASSERT_EQ(uninstall(), InstallOutcome::Ok);
  EXPECT_EQ(transaction().phase, TransactionPhase::Uninstalled);
  EXPECT_FALSE(fs::exists(root / "current.json"));
  // The versions folder itself has to survive: is_empty throws if the path does not exist.
  EXPECT_TRUE(fs::is_empty(root / "versions"));
  EXPECT_TRUE(fs::exists(root / "accepted-sequence.v1.json")) << "the journals stay";
}

TEST_F(UninstallTest, RefusesBeforeRemovingAnything) {
  install_first();
  // A hex SHA-256 has 64 characters and this name has 63 after its sequence, so it looks like a
  // version folder but is one short.
  const std::string odd = "5-" + std::string(63, 'a');
  // create_directory starts from the default permissions less the umask; the chmod after it fixes
  // the mode at 0700 whatever the umask is.
  fs::create_directory(root / "versions" / odd);
  ::chmod((root / "versions" / odd).c_str(), 0700);
  EXPECT_EQ(uninstall(), InstallOutcome::Verification);
  // The uninstall can be run a second time just to ask where it refused, because a refusal changes
  // nothing: the pointer is still there and the phase still Qualified.
  EXPECT_TRUE(decided_in(uninstall(), "maintenance.cc", "version_directories_collect"));
  EXPECT_TRUE(fs::exists(root / "current.json"));
  EXPECT_EQ(transaction().phase, TransactionPhase::Qualified);
  // The odd folder has to go first, or the uninstalls below would stop at it too.
  fs::remove(root / "versions" / odd);

  // Describes an update to release 4 that is blocked and wants a restart while release 3 is the
  // installed build.
  records::UpdateJournalRecord blocked;
  blocked.schema_version = 2;
  blocked.state = records::UpdateJournalState::Blocked;
  blocked.product_id = "corvane-overlay";
  blocked.release_sequence = 4;
  blocked.version = "0.2.16";
  blocked.offer_channel = records::ReleaseChannel::Stable;
  blocked.offer_baseline = records::OfferBaseline::Installed;
  blocked.last_accepted_version = "0.2.15";
  blocked.offer_priority = records::UpdatePriority::Ordinary;
  blocked.restart_required = true;
  write_file(root / "update-journal.v1.json", records::update_journal_text(blocked).value());
  {
    // A job between its staging and its publication holds the root.
    auto job = take_install_lock(files, clock, root.native(), InstallLock::Job);
    // The lock is held until the end of this block. Giving it up there is what lets the same
    // uninstall succeed further down.
    ASSERT_TRUE(job);
    EXPECT_EQ(uninstall(), InstallOutcome::Conflict);
    EXPECT_TRUE(fs::exists(root / "current.json"));
  }
  // Without a job at work the confirmed release does not hold the build: it goes, and the
  // release is offered again instead of installed without the user's word.
  EXPECT_EQ(uninstall(), InstallOutcome::Ok);
  EXPECT_FALSE(fs::exists(root / "current.json"));
  const auto journal = records::deserialize_update_journal_record(read_file(root / "update-journal.v1.json")).value();
  EXPECT_EQ(journal.state, records::UpdateJournalState::Available);
  EXPECT_FALSE(journal.restart_required);
}

// Takes one repair call through its answers in turn: a sound build, another manifest, wrong bytes,
// a failed backup and at last success. The refusals must leave the executable damaged, or the
// final call would answer Verified instead of Repaired.
TEST_F(RecoveryTest, RepairRewritesADamagedExecutableFromItsRelease) {
  const auto installed = install_first();
  const Bytes artifact(program.begin(), program.end());
  int backups = 0;
  // Counts its runs and reports success, since the count is above 0 from the first run on. A count
  // of 0 after the first repair shows that no backup is made when nothing has to be replaced.
  const auto backup = [&] { return ++backups > 0; };
  EXPECT_EQ(managed_product_repair_artifact(*context, installed, *first, artifact, backup).value(),
            RepairResult::Verified);
  EXPECT_EQ(backups, 0) << "a sound build is left alone";

  const fs::path exe = root / "versions" / ("3-" + first->artifact.sha256) / "corvane-overlay.exe";
  {
    std::fstream file(exe, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(100);
    file.put('\x5a');
  }
  EXPECT_FALSE(installed_build_load(*context, installed));
  // This manifest has the same program, sequence and version as the installed release and is
  // signed, but its priority differs. The Conflict shows that a valid signature is not enough: it
  // has to be the manifest the build was installed from.
  auto other = signers.manifest(program, 3, "0.2.15");
  other.update_priority = records::UpdatePriority::Critical;
  signers.sign(other);
  EXPECT_EQ(managed_product_repair_artifact(*context, installed, other, artifact, backup).error(),
            InstallOutcome::Conflict);
  // Bytes that are not the release's leave the release to repair from unavailable.
  const Bytes cut(artifact.begin(), artifact.end() - 1);
  const auto foreign = managed_product_repair_artifact(*context, installed, *first, cut, backup);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().cause(), OutcomeCause::ReleaseUnavailable);
  // A failed backup stops the repair before the executable is replaced, which is why the next call
  // still finds damage to repair.
  const auto failing = [] { return false; };
  EXPECT_EQ(managed_product_repair_artifact(*context, installed, *first, artifact, failing).error(),
            InstallOutcome::SettingsBackup);

  EXPECT_EQ(managed_product_repair_artifact(*context, installed, *first, artifact, backup).value(),
            RepairResult::Repaired);
  EXPECT_EQ(read_file(exe), program);
  // The new file has the same bytes but another file_identity. The pointer and the candidate of
  // the transaction must both take the new identity, because a build is loaded by the identity its
  // record gives.
  const auto repaired = pointer();
  EXPECT_NE(repaired.file_identity, installed.file_identity) << "a new file took the old one's place";
  EXPECT_EQ(transaction().candidate, repaired);
  EXPECT_TRUE(installed_build_load(*context, repaired));
  // The record is searched as plain text, so this relies on it being written without spaces around
  // the colon.
  EXPECT_NE(read_file(root / "managed-repair.v1.json").find("\"completed\":true"), std::string::npos);
}

// Runs the recovery commands with a settings runner that notes its calls and gives a prepared
// answer, so a test can tell whether an action got that far.
class RecoverCommandTest : public RecoveryTest {
 protected:
  // Two results are nested. The outer one fails with an Outcome when the command itself refuses;
  // the inner one holds the response or the failure of the settings action. This is why the tests
  // write value().value() to reach a response.
  Result<SettingsActionAnswer, Outcome> recover(records::RecoveryActionKind kind) {
    return managed_product_recover(*context, records::RecoveryAction{kind, {}, {}}, settings);
  }
  // Needs install_first to have run, since opening for reading and writing does not create a
  // missing file.
  void damage_executable() {
    std::fstream file(root / "versions" / ("3-" + first->artifact.sha256) / "corvane-overlay.exe",
                      std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(100);
    file.put('\x5a');
  }

  std::vector<std::string> settings_calls;
  SettingsActionAnswer settings_answer = records::RecoveryResponse{"exported", "0.2.15", {}, std::string("{}")};
  // Captures this and reads settings_answer when it is called, so a test can change the answer
  // after the fixture is built. The note tells whether the directory passed in was the root.
  SettingsActionRunner settings = [this](const catalog::PinnedDirectory& install_root, std::string_view version) {
    settings_calls.push_back(std::string(version) + (install_root.path() == root.native() ? " at root" : " elsewhere"));
    return settings_answer;
  };
};

// Tells two depths of checking apart. managed_product_verify goes by the records and still
// succeeds after the damage, while the Verify command notices the changed executable. It reports
// that as a repairRequired response and not as an error.
TEST_F(RecoverCommandTest, VerifyTellsASoundBuildFromADamagedOne) {
  const auto installed = install_first();
  EXPECT_EQ(managed_product_verify(*context).value().identity, installed);
  auto sound = recover(records::RecoveryActionKind::Verify);
  ASSERT_TRUE(sound) << kInstallOutcomeWords.to_string(sound.error());
  EXPECT_EQ(sound->value(), (records::RecoveryResponse{"verified", "0.2.15", {}, std::nullopt}));
  damage_executable();
  EXPECT_EQ(managed_product_verify(*context).value().identity, installed) << "the records still agree";
  EXPECT_EQ(recover(records::RecoveryActionKind::Verify).value().value(),
            (records::RecoveryResponse{"repairRequired", "0.2.15", {}, std::nullopt}));
  EXPECT_TRUE(settings_calls.empty());
}

// An absent install is Unavailable, while a pointer without its transaction is RepairRequired.
// managed_install_recover answers Verification for that same second state, so the two entries are
// not interchangeable.
TEST_F(RecoverCommandTest, RefusesWhatTheRecordsCannotAccountFor) {
  // No install at all, then a pointer without its transaction.
  EXPECT_EQ(managed_product_verify(*context).error(), InstallOutcome::Unavailable);
  EXPECT_EQ(recover(records::RecoveryActionKind::Export).error(), InstallOutcome::Unavailable);
  install_first();
  fs::remove(root / "managed-install.v1.json");
  EXPECT_EQ(managed_product_verify(*context).error(), InstallOutcome::RepairRequired);
  EXPECT_TRUE(decided_in(managed_product_verify(*context).error(), "maintenance.cc", "install_records_agree"));
  EXPECT_EQ(recover(records::RecoveryActionKind::Verify).error(), InstallOutcome::RepairRequired);
  EXPECT_EQ(recover(records::RecoveryActionKind::Backup).error(), InstallOutcome::RepairRequired);
  EXPECT_TRUE(settings_calls.empty()) << "no settings action on an install that does not verify";
}

TEST_F(RecoverCommandTest, SettingsActionsRunOnTheVerifiedInstallAndAnswerAsTheyAre) {
  install_first();
  auto exported = recover(records::RecoveryActionKind::Export);
  ASSERT_TRUE(exported) << kInstallOutcomeWords.to_string(exported.error());
  EXPECT_EQ(exported->value(), settings_answer.value());
  // From here on the runner fails. The command still succeeds on the outer level and carries the
  // BackupFailure inside, so a caller has to look at both levels.
  settings_answer = unexpected(BackupFailure::Storage);
  auto failed = recover(records::RecoveryActionKind::Backup);
  ASSERT_TRUE(failed) << "the settings action's failure is its own answer";
  EXPECT_EQ(failed->error(), BackupFailure::Storage);
  EXPECT_EQ(settings_calls, (std::vector<std::string>{"0.2.15 at root", "0.2.15 at root"}));
}

TEST_F(RecoverCommandTest, EntriesNeedTheUserRunIdleButTheUninstalledReadDoesNot) {
  const auto installed = install_first();
  // Keeps the run from being idle until it is set to Idle below with this same reservation.
  const std::uint64_t reservation = user_run_reserve(context->record(), installed).value();
  EXPECT_EQ(managed_product_verify(*context).error(), InstallOutcome::Conflict);
  EXPECT_EQ(managed_product_repair(*context), InstallOutcome::Conflict);
  EXPECT_TRUE(decided_in(managed_product_repair(*context), "managed_root_store.cc", "managed_root_exclusive"));
  for (const auto kind : {records::RecoveryActionKind::Verify, records::RecoveryActionKind::Uninstall,
                          records::RecoveryActionKind::Export})
    EXPECT_EQ(recover(kind).error(), InstallOutcome::Conflict) << records::kRecoveryActionWords.to_string(kind);
  // The nullopt means "not uninstalled". It is an answer and not a refusal, although the run is
  // still reserved.
  EXPECT_EQ(uninstalled_state_read(*context).value(), std::nullopt);
  EXPECT_TRUE(fs::exists(root / "current.json"));
  ASSERT_EQ(user_run_set(context->record(), reservation, UserRunState::Idle), UserRunChange::Ok);
  EXPECT_EQ(managed_product_repair(*context), InstallOutcome::Ok) << "no unfinished repair: nothing to do";
  EXPECT_TRUE(managed_product_verify(*context));
}

// Covers the three answers of uninstalled_state_read: a digest after an uninstall, nullopt while a
// build is installed or a new install is pending, and an error when the records contradict each
// other.
TEST_F(RecoverCommandTest, UninstallKeepsTheAcceptedDigestUntilANewInstallBegins) {
  install_first();
  EXPECT_EQ(uninstalled_state_read(*context).value(), std::nullopt) << "installed, not uninstalled";
  auto removed = recover(records::RecoveryActionKind::Uninstall);
  ASSERT_TRUE(removed) << kInstallOutcomeWords.to_string(removed.error());
  EXPECT_EQ(removed->value(), (records::RecoveryResponse{"uninstalled", std::nullopt, {}, std::nullopt}));
  EXPECT_FALSE(fs::exists(root / "current.json"));
  EXPECT_TRUE(fs::is_empty(root / "versions"));
  // Names the accepted manifest, not the executable that the uninstall removed.
  const std::string digest = release_manifest_sha256(*first).value();
  EXPECT_EQ(uninstalled_state_read(*context).value(), digest);
  EXPECT_EQ(recover(records::RecoveryActionKind::Verify).error(), InstallOutcome::Unavailable)
      << "nothing left to verify";

  // A transaction that names another release than the one accepted is not trusted.
  auto t = transaction();
  // 64 letters have the form of a hex SHA-256, so the transaction is written without complaint and
  // it is the mismatch with the accepted sequence that is refused.
  t.manifest_sha256 = std::string(64, 'b');
  ASSERT_EQ(transaction_fixture_write(*store, t), InstallOutcome::Ok);
  EXPECT_EQ(uninstalled_state_read(*context).error(), InstallOutcome::Verification);
  t.manifest_sha256 = digest;
  ASSERT_EQ(transaction_fixture_write(*store, t), InstallOutcome::Ok);
  EXPECT_EQ(uninstalled_state_read(*context).value(), digest);
  // A new install has begun: the next release is accepted and its intent is pending.
  const std::string accepted = read_file(root / "accepted-sequence.v1.json");
  const std::string next_digest = release_manifest_sha256(*second).value();
  // Release 4 is accepted here and attempt 2 is pending from an absent baseline, with the same
  // digest in both places. The transaction still describes the uninstall of release 3, so the two
  // disagree; the pending intent is what makes that a new install under way and not an error.
  const std::string begun =
      "{\"greatestAcceptedSequence\":4,\"highestAcceptedManifestSha256\":\"" + next_digest +
      "\",\"lastAttempt\":2,\"pending\":{\"attempt\":2,\"baseline\":{\"state\":\"absent\"},\"manifestSha256\":\"" +
      next_digest + "\",\"purpose\":\"install\"},\"productId\":\"corvane-overlay\",\"schemaVersion\":4}";
  write_file(root / "accepted-sequence.v1.json", begun);
  // Makes sure the text written by hand is read as a pending intent, or the nullopt below could
  // have another cause.
  ASSERT_EQ(pending_install_intent_present(context->handle()), IntentPresence::Present) << begun;
  auto while_pending = uninstalled_state_read(*context);
  ASSERT_TRUE(while_pending) << kInstallOutcomeWords.to_string(while_pending.error());
  EXPECT_EQ(*while_pending, std::nullopt);
  // Puts the earlier record back, so that the returned pointer is the one contradiction left for
  // the last check.
  write_file(root / "accepted-sequence.v1.json", accepted);

  // A pointer back in place while the records say uninstalled.
  ASSERT_EQ(current_pointer_write(*store, t.candidate, false), InstallOutcome::Ok);
  // The pointer contradicts the Uninstalled phase, so this has to be an error: nullopt would pass
  // the root off as an ordinary install.
  EXPECT_FALSE(uninstalled_state_read(*context));
}

TEST_F(RecoverCommandTest, RepairFinishesAReplacementWhoseRecordsStillNameTheOldFile) {
  const auto installed = install_first();
  damage_executable();
  const Bytes artifact(program.begin(), program.end());
  ASSERT_EQ(managed_product_repair_artifact(*context, installed, *first, artifact, [] { return true; }).value(),
            RepairResult::Repaired);
  // Kept before the records are set back, because this is the identity the finished repair has to
  // arrive at.
  const auto replacement = pointer();
  // Back to the moment after the executable was replaced, before any record was rewritten.
  auto t = transaction();
  t.candidate = installed;
  ASSERT_EQ(transaction_fixture_write(*store, t), InstallOutcome::Ok);
  ASSERT_EQ(current_pointer_write(*store, installed, true), InstallOutcome::Ok);
  std::string intent = read_file(root / "managed-repair.v1.json");
  const auto completed = intent.find("\"completed\":true");
  ASSERT_NE(completed, std::string::npos);
  // The text "completed":true is 16 characters long, quotes included. Without this change the
  // record would say that the repair is over, and the call below would have nothing to finish.
  intent.replace(completed, 16, "\"completed\":false");
  write_file(root / "managed-repair.v1.json", intent);
  EXPECT_EQ(managed_product_verify(*context).value().identity, installed) << "verifying alone finishes nothing";
  EXPECT_FALSE(installed_build_load(*context, installed)) << "the old file's identity no longer names the executable";

  // This call is given no artifact bytes. It finishes from the executable already in place and
  // moves the pointer and the candidate to it.
  EXPECT_EQ(managed_product_repair(*context), InstallOutcome::Ok);
  EXPECT_EQ(pointer(), replacement);
  EXPECT_EQ(transaction().candidate, replacement);
  EXPECT_NE(read_file(root / "managed-repair.v1.json").find("\"completed\":true"), std::string::npos);
  EXPECT_EQ(recover(records::RecoveryActionKind::Verify).value().value().status, "verified");
}

// Opens roots anew, mostly the fixture's own after its store is gone, to see what an opening
// accepts, finishes, rebuilds or refuses.
class OpeningTest : public RecoveryTest {
 protected:
  // The root as the next start finds it: this run's store gone, the layout opened again.
  Result<catalog::ManagedRootLayout, catalog::CatalogError> close_and_open_layout() {
    // The users of the store go before the store itself. Afterwards context and store are null, so
    // helpers such as pointer() and transaction() can no longer be called, and the tests read the
    // files or ask the reopened context.
    drop_registration();
    context.reset();
    store.reset();
    auto updates_dir = catalog::open_pinned_directory(files, updates.native(), false, true).value();
    return catalog::open_managed_root(files, updates_dir);
  }
  Result<std::unique_ptr<ManagedRootContext>, Outcome> reopen() {
    auto layout = close_and_open_layout();
    // The catalog error is replaced by Storage, so callers have one error type to look at.
    if (!layout) return refuse(InstallOutcome::Storage);
    return managed_root_store_from_root(files, clock, std::move(*layout), signers.source(), std::nullopt,
                                        signers.trusted_manifest_key());
  }
  // Unregistering consumes the registration, and the reset then empties the optional. A second
  // call therefore does nothing, which lets a test call this before reopen(), where it runs again.
  void drop_registration() {
    if (registration) (void)managed_root_unregister(std::move(*registration));
    registration.reset();
  }
};

TEST_F(OpeningTest, AttachesANewRootAndRefusesOneThatIsNotNew) {
  const fs::path other = make_folder(base / "second" / "updates");
  auto other_dir = catalog::open_pinned_directory(files, other.native(), false, true).value();
  auto made = catalog::create_managed_root(files, other_dir);
  ASSERT_TRUE(made);
  auto attached = managed_root_attach(files, clock, std::move(*made), signers.source(), std::nullopt,
                                      signers.trusted_manifest_key());
  ASSERT_TRUE(attached) << kInstallOutcomeWords.to_string(attached.error());
  // The read succeeds and holds nullopt: on a new root the lack of an install is an answer and not
  // an error.
  EXPECT_EQ(current_install_resolve(**attached).value(), std::nullopt);
  EXPECT_EQ((*attached)->handle().generation, 1u);

  // A root that already holds an install is no new root: it cannot be adopted as one.
  install_first();
  auto existing = close_and_open_layout();
  ASSERT_TRUE(existing);
  auto refused = managed_root_attach(files, clock, std::move(*existing), signers.source(), std::nullopt,
                                     signers.trusted_manifest_key());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), InstallOutcome::Storage);
  EXPECT_TRUE(fs::exists(root / "current.json")) << "the refused root is left as it was";
}

TEST_F(OpeningTest, AnExistingRootThatNoLongerMatchesItsFenceIsStorage) {
  install_first();
  auto layout = close_and_open_layout();
  ASSERT_TRUE(layout);
  // "staging" replaced by another folder after the root was opened.
  fs::rename(root / "staging", root / "staging-old");
  // The old folder was renamed and not deleted, so it still exists and its inode number cannot be
  // given to the new one. The name matches again, but the layout was opened on the other folder.
  fs::create_directory(root / "staging");
  ::chmod((root / "staging").c_str(), 0700);
  auto opened = managed_root_store_from_root(files, clock, std::move(*layout), signers.source(), std::nullopt,
                                             signers.trusted_manifest_key());
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), InstallOutcome::Storage);
}

TEST_F(OpeningTest, FinishesAnUninstallInterruptedAfterThePointerWentAway) {
  install_first();
  set_phase(TransactionPhase::Uninstalling);
  fs::remove(root / "current.json");
  drop_registration();
  auto opened = reopen();
  ASSERT_TRUE(opened) << kInstallOutcomeWords.to_string(opened.error());
  EXPECT_TRUE(fs::is_empty(root / "versions"));
  // Read as text from the file, because transaction() needs the store that reopen() has let go.
  EXPECT_NE(read_file(root / "managed-install.v1.json").find("\"phase\":\"uninstalled\""), std::string::npos);
}

TEST_F(OpeningTest, FinishesAnUninstallCutOffAfterEmptyingAVersionFolder) {
  install_first();
  set_phase(TransactionPhase::Uninstalling);
  fs::remove(root / "current.json");
  const fs::path version = root / "versions" / ("3-" + first->artifact.sha256);
  // After these two removals the folder has nothing but its name to tell what it held. In the
  // Uninstalling phase the opening still clears it away and does not stop at an incomplete build.
  fs::remove(version / "corvane-overlay.exe");
  fs::remove(version / "release.json");
  drop_registration();
  auto opened = reopen();
  ASSERT_TRUE(opened) << kInstallOutcomeWords.to_string(opened.error());
  EXPECT_TRUE(fs::is_empty(root / "versions"));
}

TEST_F(OpeningTest, AnExistingRootWithADamagedBuildOpensOnItsRecords) {
  const auto installed = install_first();
  // Without a seek this overwrites the first byte. The temporary stream closes at the end of the
  // statement, so the change is in the file before the root is opened again.
  std::fstream(root / "versions" / ("3-" + first->artifact.sha256) / "corvane-overlay.exe",
               std::ios::in | std::ios::out | std::ios::binary)
      .put('\x5a');
  auto opened = reopen();
  ASSERT_TRUE(opened) << kInstallOutcomeWords.to_string(opened.error());
  EXPECT_FALSE(current_install_resolve(**opened)) << "left for the recovery command to repair";
  EXPECT_EQ(managed_product_verify(**opened).value().identity, installed);
  // Lets the first reopened context go before the root is opened once more; reopen() resets the
  // fixture's own store and context but knows nothing of this one.
  opened->reset();

  // A journal that cannot be read goes at the opening; the damaged build is still judged on its
  // own files.
  fs::remove(root / "update-journal.v1.json");
  write_file(root / "update-journal.v1.json", "{");
  auto again = reopen();
  ASSERT_TRUE(again) << kInstallOutcomeWords.to_string(again.error());
  EXPECT_EQ(update_journal_read_current((*again)->handle()).value(), std::nullopt);
  EXPECT_FALSE(current_install_resolve(**again));
  EXPECT_EQ(managed_product_verify(**again).value().identity, installed);
}

TEST_F(OpeningTest, AnOversizedAcceptedSequenceIsRebuiltAtTheOpening) {
  const auto installed = install_first();
  std::string text = read_file(root / "accepted-sequence.v1.json");
  // Spaces at the end leave the meaning of JSON unchanged, so it is the length of 1,025 bytes that
  // makes the record unacceptable.
  text.resize(1'025, ' ');
  write_file(root / "accepted-sequence.v1.json", text);
  drop_registration();
  auto opened = reopen();
  ASSERT_TRUE(opened) << kInstallOutcomeWords.to_string(opened.error());
  // The floor has to come back as 3, the sequence of the installed release, although the record
  // that held it was unusable.
  EXPECT_EQ(accepted_floor_read((*opened)->handle()).value(), installed.release_sequence);
  EXPECT_EQ(managed_product_verify(**opened).value().identity, installed);
}

TEST_F(OpeningTest, OpensASoundInstall) {
  const auto installed = install_first();
  drop_registration();
  auto opened = reopen();
  ASSERT_TRUE(opened) << kInstallOutcomeWords.to_string(opened.error());
  EXPECT_EQ(current_install_resolve(**opened).value()->identity, installed);
  auto detail = current_install_detail_read(**opened);
  ASSERT_TRUE(detail);
  EXPECT_EQ(detail->identity, installed);
  // The manifest is not handed to reopen(), so equal notes show that the root keeps them with the
  // install.
  EXPECT_EQ(detail->release_notes, first->release_notes);
  EXPECT_EQ(detail->user_run, UserRunState::Idle);
  EXPECT_EQ(update_journal_read_current((*opened)->handle()).value(), std::nullopt);
}

}  // namespace
}  // namespace zel::update
