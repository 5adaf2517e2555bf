// The install's records on disk: the transaction and pointer files, the accepted sequence with
// its attempts, the acceptance checks over both, and payload verification against the floor.
#include <gtest/gtest.h>

#include "support/fault_file_system.h"
#include "update/acceptance_checks.h"
#include "update/accepted_sequence.h"
#include "update/decided_in.h"
#include "update/install_files.h"
#include "update/install_transaction.h"
#include "update/payload_verification.h"
#include "update/transaction_fixture.h"
#include "update/update_test.h"

namespace zel::update {
namespace {

namespace fs = std::filesystem;
using records::AcceptedSequence;
using records::InstalledIdentity;
using records::Transaction;
using records::TransactionPhase;
using zel::testing::FsOp;
using zel::testing::read_file;
using zel::testing::write_file;

// The digit fills the 64-character digest, so two identities with the same sequence and version
// but different digits stand for different builds of one release.
InstalledIdentity identity(std::uint64_t sequence, std::string_view version, char digit = 'a') {
  return {"corvane-overlay", std::string(version), sequence, std::string(64, digit), 100, {1, 1000 + sequence}};
}

// Uses schema version 1, which has no attempt. Tests that need another phase change it on the
// returned copy.
Transaction pointer_transaction(const InstalledIdentity& candidate) {
  Transaction t;
  t.schema_version = 1;
  t.phase = TransactionPhase::Pointer;
  t.candidate = candidate;
  t.job = "1-2";
  return t;
}

class InstallStateTest : public UpdateTest {
 protected:
  // Writes the text as it stands, past the store's own writer, so that tests can place records
  // that the writer would not produce.
  void put_record(std::string_view text) { write_file(root / "accepted-sequence.v1.json", text); }

  // The members build on one another in this order: the store sits on the fault layer, the context
  // on the store, and handle refers into the context. Moving one up would use another before it
  // exists.
  zel::testing::FaultInjectingFileSystem layer;
  std::shared_ptr<ManagedRootStore> store = make_store(layer);
  std::unique_ptr<ManagedRootContext> context = make_context(store);
  const ManagedRootHandle& handle = context->handle();
  fs::path transaction_file = root / "managed-install.v1.json";
  fs::path sequence_file = root / "accepted-sequence.v1.json";
};

TEST_F(InstallStateTest, TransactionFileReadsWritesAndRefuses) {
  // A missing file is an ordinary answer, an empty value and not an error.
  EXPECT_EQ(managed_install_transaction_read(*store).value(), std::nullopt);
  const Transaction first = pointer_transaction(identity(7, "1.2.3"));
  ASSERT_EQ(transaction_fixture_write(*store, first), InstallOutcome::Ok);
  EXPECT_EQ(managed_install_transaction_read(*store).value(), first);
  const std::string written = read_file(transaction_file);

  // A move whose write fails at its rename leaves the previous file, and the phase it read.
  auto second = first;
  // The calls made so far plus one singles out the very next rename, so the write gets as far as
  // its last step before it fails.
  layer.fail(FsOp::Rename, EIO, layer.calls(FsOp::Rename) + 1);
  EXPECT_EQ(transaction_qualified(*store, second), InstallOutcome::Storage);
  EXPECT_EQ(read_file(transaction_file), written);
  EXPECT_EQ(second.phase, TransactionPhase::Pointer);

  auto padded = written;
  // One byte over the limit. Trailing spaces leave the JSON valid, so size is the sole reason for
  // the refusal, and it is reported as Storage. Text that can be read but breaks the rules gives
  // Verification instead.
  padded.resize(16'385, ' ');
  write_file(transaction_file, padded);
  EXPECT_EQ(managed_install_transaction_read(*store).error(), InstallOutcome::Storage);
  padded.resize(16'384);
  write_file(transaction_file, padded);
  EXPECT_EQ(managed_install_transaction_read(*store).value(), first) << "16,384 bytes still read";

  auto breaking = first;
  breaking.attempt = 1;  // a version-1 transaction has no attempt
  // The writer refuses what its reader would refuse, and the file stays as it was.
  EXPECT_EQ(transaction_qualified(*store, breaking), InstallOutcome::Verification);
  EXPECT_EQ(managed_install_transaction_read(*store).value(), first);
  // The serializer accepts this record, so the file can be written directly and the reader's own
  // check is what refuses it.
  write_file(transaction_file, records::serialize_transaction(breaking).value());
  EXPECT_EQ(managed_install_transaction_read(*store).error(), InstallOutcome::Verification);
  write_file(transaction_file, "{\"schemaVersion\":1");
  EXPECT_EQ(managed_install_transaction_read(*store).error(), InstallOutcome::Verification);
}

// Every move from every phase, and a new record over every phase and over none: what the
// table below allows writes the record in its new phase, anything else is refused and leaves the
// file byte for byte as it was. The table is the launcher's moves as its steps and its recovery
// make them.
TEST_F(InstallStateTest, TransactionMovesOnlyAsTheTableAllows) {
  using P = TransactionPhase;
  // Each row is a move and the phases it may start from; the move object carries its target phase.
  // From Staged, for example, only intent and abandoned are open. AbsenceRestored and Uninstalled
  // appear in no row, so no move leaves them and a new Staged record is the one way on.
  const struct {
    std::string_view name;
    TransactionPhaseMove move;
    std::vector<P> from;
  } moves[] = {
      {"intent", transaction_intent, {P::Staged}},
      {"directory", transaction_directory, {P::Intent}},
      {"pointer", transaction_pointer, {P::Intent, P::Directory, P::Pointer}},
      {"qualified", transaction_qualified, {P::Pointer, P::RollbackPending}},
      {"rollback pending", transaction_rollback_pending, {P::Pointer}},
      {"rolled back", transaction_rolled_back, {P::RollbackPending}},
      {"absence restored", transaction_absence_restored, {P::RollbackPending}},
      {"abandoned", transaction_abandoned, {P::Staged, P::Intent, P::Directory}},
      {"uninstalling", transaction_uninstalling, {P::Pointer, P::Qualified, P::Abandoned, P::RolledBack}},
      {"uninstalled", transaction_uninstalled, {P::Uninstalling, P::Pointer, P::Qualified}},
  };
  // Phases in which the candidate may be swapped for a repaired build of the same release. The
  // phase itself stays as it was.
  const std::vector<P> repaired_in = {P::Qualified, P::Abandoned, P::RolledBack};
  // A new record in each phase, and what it may replace (none: no transaction).
  const std::vector<std::pair<P, std::vector<std::optional<P>>>> begins = {
      {P::Staged,
       {std::nullopt, P::Staged, P::Intent, P::Directory, P::Pointer, P::Qualified, P::RolledBack, P::AbsenceRestored,
        P::Abandoned, P::Uninstalled}},
      {P::Directory, {P::Intent, P::Directory, P::Abandoned}},
      {P::Pointer, {P::Intent, P::Directory, P::Pointer, P::Qualified}},
      {P::Qualified, {std::nullopt}},
  };
  // Serves both kinds of list: plain phases for the moves, and optional ones for new records,
  // where an empty phase matches the entry for no transaction.
  const auto in = [](const auto& list, auto phase) { return std::ranges::find(list, phase) != list.end(); };
  // A complete version-3 record, with an attempt, a manifest digest and a purpose, that the reader
  // accepts in each phase. The phase is then the one thing that can make a move fail.
  const auto in_phase = [](P phase) {
    Transaction t;
    t.schema_version = 3;
    t.phase = phase;
    t.candidate = identity(7, "1.2.3");
    t.job = "1-2";
    t.attempt = 2;
    t.manifest_sha256 = std::string(64, 'c');
    t.purpose = records::InstallPurpose::Install;
    return t;
  };
  // Goes through the real reader, so a record that was written but would not be accepted again
  // fails here too.
  const auto on_disk = [&] { return managed_install_transaction_read(*store).value(); };

  // The empty entry stands for no file at all. The rest come from the word table, so a phase added
  // there is tried as well and is expected to be refused until the tables above name it.
  std::vector<std::optional<P>> phases = {std::nullopt};
  for (const auto& [value, word] : records::kTransactionPhaseWords) phases.push_back(value);
  for (const std::optional<P> phase : phases) {
    const std::string_view from = phase ? records::kTransactionPhaseWords.to_string(*phase) : "none";
    std::error_code ignored;
    fs::remove(transaction_file, ignored);
    if (phase) {
      // The fixture places a record in whatever phase is asked for, without regard to the table of
      // moves. That is how each starting point can be reached directly.
      ASSERT_EQ(transaction_fixture_write(*store, in_phase(*phase)), InstallOutcome::Ok);
    }
    // The record is kept in two forms: as read, to compare with and to hand to transaction_begin,
    // and as raw bytes, to show that a refusal rewrote nothing.
    const std::optional<Transaction> read = on_disk();
    const std::string before = phase ? read_file(transaction_file) : std::string();
    // With no transaction to begin with, unchanged means that the refused call has not created the
    // file.
    const auto unchanged = [&](std::string_view what) {
      if (phase) {
        EXPECT_EQ(read_file(transaction_file), before) << what << " from " << from;
      } else {
        EXPECT_FALSE(fs::exists(transaction_file)) << what << " from " << from;
      }
    };

    for (const auto& m : moves) {
      if (!phase) continue;  // a move needs a transaction to move
      // A copy, because a successful move also changes the phase of the transaction it is given.
      Transaction t = *read;
      const Outcome moved = m.move(*store, t);
      if (in(m.from, *phase)) {
        EXPECT_EQ(moved, InstallOutcome::Ok) << m.name << " from " << from;
        Transaction expected = *read;
        // The expected record differs from the old one in its phase alone, so a move that touched
        // another field would fail the comparison.
        expected.phase = m.move.to;
        EXPECT_EQ(on_disk(), expected) << m.name << " from " << from;
        EXPECT_EQ(t, expected);
        // Puts the starting phase back; without this the next move in the table would start from
        // the phase this one reached.
        ASSERT_EQ(transaction_fixture_write(*store, *read), InstallOutcome::Ok);
      } else {
        EXPECT_EQ(moved, InstallOutcome::Verification) << m.name << " from " << from;
        // The caller's copy must stay as it was too, so that memory and disk still agree after a
        // refusal.
        EXPECT_EQ(t, *read) << m.name << " from " << from;
        unchanged(m.name);
      }
    }

    if (phase) {
      Transaction repaired = *read;
      // Same sequence and version, but a digest of d's in place of a's: the same release built
      // anew.
      repaired.candidate = identity(7, "1.2.3", 'd');
      if (in(repaired_in, *phase)) {
        EXPECT_EQ(transaction_build_replaced(*store, repaired), InstallOutcome::Ok) << from;
        EXPECT_EQ(on_disk(), repaired) << from;
        ASSERT_EQ(transaction_fixture_write(*store, *read), InstallOutcome::Ok);
      } else {
        EXPECT_EQ(transaction_build_replaced(*store, repaired), InstallOutcome::Verification) << from;
        unchanged("a repaired build");
      }
    }

    for (const auto& [to, word] : records::kTransactionPhaseWords) {
      Transaction next = in_phase(to);
      // The attempt and job differ from those on disk, so a replacement shows even where the phase
      // stays the same, as with Staged over Staged.
      next.attempt = 3;
      next.job = "3-4";
      // A target phase without a row in begins is refused over everything. RollbackPending and
      // Uninstalling are in none of the lists of replaceable phases, so a rollback or an uninstall
      // under way cannot be overwritten by a new record.
      const auto allowed = std::ranges::find(begins, to, &decltype(begins)::value_type::first);
      const std::string what = "a new record in " + std::string(word);
      if (allowed != begins.end() && in(allowed->second, phase)) {
        EXPECT_EQ(transaction_begin(*store, read, next), InstallOutcome::Ok) << what << " over " << from;
        EXPECT_EQ(on_disk(), next) << what << " over " << from;
        // Removing the file first serves both cases: a round with a phase writes its record again,
        // and the round with none is back to having no file.
        fs::remove(transaction_file, ignored);
        if (phase) {
          ASSERT_EQ(transaction_fixture_write(*store, *read), InstallOutcome::Ok);
        }
      } else {
        EXPECT_EQ(transaction_begin(*store, read, next), InstallOutcome::Verification) << what << " over " << from;
        unchanged(what);
      }
    }
  }
}

TEST_F(InstallStateTest, PointerAndNames) {
  const auto build = identity(7, "1.2.3");
  EXPECT_EQ(current_pointer_read(*store).value(), std::nullopt);
  ASSERT_EQ(current_pointer_write(*store, build, false), InstallOutcome::Ok);
  EXPECT_EQ(current_pointer_read(*store).value(), build);
  // The last argument is false, as for a first publication. The build is newer, yet the existing
  // pointer wins and the refusal is Storage.
  EXPECT_EQ(current_pointer_write(*store, identity(8, "1.2.4"), false), InstallOutcome::Storage)
      << "a first publication never replaces a pointer";
  EXPECT_EQ(current_pointer_read(*store).value(), build);
  write_file(root / "current.json", std::string(2'049, ' '));
  EXPECT_EQ(current_pointer_read(*store).error(), InstallOutcome::Storage);
  // An unreadable pointer must not look like a machine without an install, so resolving turns the
  // read error into RepairRequired.
  EXPECT_EQ(current_install_resolve(*context).error(), InstallOutcome::RepairRequired);

  // The directory name joins the sequence and the digest, so two builds of one release get
  // different directories.
  EXPECT_EQ(version_directory_name(build), "7-" + std::string(64, 'a'));
  // The product is about 1.7e21, beyond the 1.8e19 that 64 bits can hold. The cast therefore has
  // to come before the multiplication, and the name has to print the full 128-bit number.
  EXPECT_EQ(job_name(4242, static_cast<unsigned __int128>(1'700'000'000'123'456'789ULL) * 1000),
            "4242-1700000000123456789000");
}

TEST_F(InstallStateTest, ResolvesNoInstallOnlyFromAnUnpublishedFirstTransaction) {
  EXPECT_EQ(current_install_resolve(*context).value(), std::nullopt) << "nothing on disk";
  auto abandoned = pointer_transaction(identity(7, "1.2.3"));
  // No pointer file exists in this test at all. An abandoned transaction never reached
  // publication, so a missing pointer is consistent with it, whereas the Pointer phase further
  // down expects one.
  abandoned.phase = TransactionPhase::Abandoned;
  ASSERT_EQ(transaction_fixture_write(*store, abandoned), InstallOutcome::Ok);
  EXPECT_EQ(current_install_resolve(*context).value(), std::nullopt);
  ASSERT_EQ(transaction_fixture_write(*store, pointer_transaction(identity(7, "1.2.3"))), InstallOutcome::Ok);
  EXPECT_EQ(current_install_resolve(*context).error(), InstallOutcome::RepairRequired) << "a pointer phase without pointer";
}

TEST_F(InstallStateTest, ACorruptFloorIsUnavailableNeverZero) {
  // Without a record the floor is 0. That is the start value and not a fallback for errors, as the
  // corrupt files below show.
  EXPECT_EQ(accepted_floor_read(handle), 0u);
  EXPECT_FALSE(fs::exists(sequence_file)) << "reading the start record writes nothing";
  EXPECT_EQ(pending_install_intent_present(handle), IntentPresence::None);
  EXPECT_EQ(accepted_manifest_digest_read(handle).value(), std::nullopt);

  const std::string valid = "{\"greatestAcceptedSequence\":9,\"productId\":\"corvane-overlay\",\"schemaVersion\":3}";
  put_record(valid);
  EXPECT_EQ(accepted_floor_read(handle), 9u);
  std::string oversized = valid;
  // The text is the valid record padded with spaces to 1,025 bytes, so nothing but its length can
  // cause the refusal.
  oversized.resize(1'025, ' ');
  constexpr std::string_view kUnreadable = "the file cannot be read";
  constexpr std::string_view kBroken = "the record breaks the rules";
  const struct {
    std::string text;
    // Tells a file that could not be read from one that was read but breaks the rules. Both fail,
    // and the text shows that they failed for the expected reason.
    std::string_view refused_by;
  } corrupt[] = {
      {"{\"greatestAcceptedSequence\":9", kBroken},
      {"not json", kBroken},
      {oversized, kUnreadable},
      {"{\"greatestAcceptedSequence\":0,\"productId\":\"corvane-overlay\",\"schemaVersion\":3}", kBroken},
      {"{\"greatestAcceptedSequence\":9,\"productId\":\"corvane-overlay\",\"schemaVersion\":3,\"x\":1}", kBroken},
  };
  // The records cover cut-off JSON, plain text, an oversized file, a stored sequence of 0 and an
  // unknown key. A stored 0 is refused even though an absent file reads as 0.
  for (const auto& c : corrupt) {
    put_record(c.text);
    auto floor = accepted_floor_read(handle);
    ASSERT_FALSE(floor) << c.text.substr(0, 60);
    EXPECT_TRUE(decided_in(floor.error(), "accepted_sequence.cc", "accepted_sequence_read", c.refused_by))
        << c.text.substr(0, 60);
    // Unknown and not None: a caller must not conclude from a damaged record that no install is
    // pending.
    EXPECT_EQ(pending_install_intent_present(handle), IntentPresence::Unknown);
    EXPECT_FALSE(accepted_manifest_digest_read(handle));
  }
  // The contents are the valid record from above; mode 0644 alone makes it unreadable to the
  // store.
  write_file(sequence_file, valid, 0644);
  auto foreign = accepted_floor_read(handle);
  ASSERT_FALSE(foreign) << "not owner-only";
  EXPECT_TRUE(decided_in(foreign.error(), "accepted_sequence.cc", "accepted_sequence_read", kUnreadable));
}

class AttemptTest : public InstallStateTest {
 protected:
  // The lease is derived from the registration, so the registration has to come first and stay in
  // the fixture for as long as the lease is used.
  void SetUp() override {
    registration.emplace(managed_root_register(store, 1).value());
    lease = managed_root_weak_handle_new(*registration);
  }
  CallerRoot caller() const { return {handle.root_path, lease}; }
  // Builds a ticket by hand for any attempt number, including ones the record does not hold, which
  // lets the tests present tickets that are out of date.
  JournalTicket ticket(std::uint64_t attempt) const {
    return {handle.root_path, handle.store, attempt, handle.generation};
  }
  // The record after staging attempt `attempt` of `manifest` over `baseline`.
  AcceptedSequence accepted(const records::ReleaseManifest& manifest, std::uint64_t attempt, const Baseline& baseline,
                            std::uint32_t schema = 4) {
    // The same digest goes into the accepted release and into the pending intent, and the same
    // attempt into last_attempt and the intent. The record then describes one release being
    // installed, as the checks over it expect.
    const std::string digest = release_manifest_sha256(manifest).value();
    AcceptedSequence record;
    record.schema_version = schema;
    record.product_id = "corvane-overlay";
    record.greatest_accepted_sequence = manifest.release_sequence;
    record.highest_accepted_manifest_sha256 = digest;
    record.last_attempt = attempt;
    record.pending = records::PendingInstallIntent{digest, {baseline}, attempt, records::InstallPurpose::Install};
    return record;
  }
  // Parses the file directly and not through the store, so the tests see what was really written.
  AcceptedSequence on_disk() { return records::deserialize_accepted_sequence(read_file(sequence_file)).value(); }

  std::optional<ManagedRootRegistration> registration;
  std::shared_ptr<ManagedRootLease> lease;
  const std::string artifact = "overlay build";
  // Sequence 8 and version 1.3.0 both lie above the baseline's 7 and 1.2.3, so this release is a
  // proper update over it. The artifact is declared first because the manifest is made from it.
  const records::ReleaseManifest manifest = signers.manifest(artifact, 8, "1.3.0");
  const InstalledIdentity baseline = identity(7, "1.2.3");
};

TEST_F(AttemptTest, ReleasingAnAttemptRemembersTheBuildThatStayed) {
  ASSERT_TRUE(accepted_sequence_write(*store, handle.root_path, accepted(manifest, 2, baseline)));
  EXPECT_TRUE(pending_install_intent_release(handle, manifest, baseline, ticket(2), caller()));
  const AcceptedSequence after = on_disk();
  EXPECT_FALSE(after.pending);
  // Giving up an attempt does not lower the floor: release 8 stays the greatest accepted sequence
  // although build 7 is the one that remains.
  EXPECT_EQ(after.greatest_accepted_sequence, 8u) << "the floor stays";
  // The retained digest is taken over the whole serialized identity and not just the artifact's
  // digest, so a change in any serialized field gives another value.
  const std::string canonical = records::serialize_installed_identity(baseline).value();
  EXPECT_EQ(after.retained_launch_sha256, storage::to_hex(storage::sha256_digest(bytes_of(canonical))));
}

TEST_F(AttemptTest, AnOlderTicketLeavesALaterAttemptAlone) {
  ASSERT_TRUE(accepted_sequence_write(*store, handle.root_path, accepted(manifest, 3, baseline)));
  const std::string before = read_file(sequence_file);
  // The file holds attempt 3 while the ticket is for 2. Releasing has nothing left to do, so it
  // reports success and leaves the file byte for byte as it was.
  EXPECT_TRUE(pending_install_intent_release(handle, manifest, baseline, ticket(2), caller()));
  EXPECT_EQ(read_file(sequence_file), before);
  // Here the attempt matches but the baseline does not. That is a contradiction and not an old
  // ticket, so it is an error.
  auto other_baseline = pending_install_intent_release(handle, manifest, identity(6, "1.2.0"), ticket(3), caller());
  ASSERT_FALSE(other_baseline);
  EXPECT_TRUE(decided_in(other_baseline.error(), "accepted_sequence.cc", "pending_install_intent_release",
                         "not the ticket's intent"));
  // Completing is stricter than releasing: the same old ticket that was quietly accepted above is
  // refused here, since a completion must belong to the attempt on record.
  auto earlier = pending_install_intent_complete(handle, manifest, baseline, ticket(2), caller());
  ASSERT_FALSE(earlier);
  EXPECT_TRUE(decided_in(earlier.error(), "accepted_sequence.cc", "pending_install_intent_complete",
                         "not the ticket's intent"));
  EXPECT_TRUE(pending_install_intent_complete(handle, manifest, baseline, ticket(3), caller()));
  EXPECT_FALSE(on_disk().pending);
  EXPECT_FALSE(on_disk().retained_launch_sha256) << "completion keeps no retained digest";
}

TEST_F(AttemptTest, ARecheckBeginsOnlyOnTheAcceptedBuild) {
  auto record = accepted(manifest, 2, baseline);
  // Leaves a record with release 8 accepted, last attempt 2 and nothing pending, which is the
  // state in which a new attempt may begin.
  record.pending.reset();
  ASSERT_TRUE(accepted_sequence_write(*store, handle.root_path, record));
  const auto current = identity(8, "1.3.0");
  // Build 7 is not the accepted release 8, so there is nothing to recheck. The refusal also uses
  // up no attempt number, as the 3 below shows.
  auto older = install_attempt_begin(handle, manifest, identity(7, "1.2.3"), caller());
  ASSERT_FALSE(older);
  EXPECT_TRUE(decided_in(older.error(), "accepted_sequence.cc", "install_attempt_begin", "not the accepted build"));
  auto begun = install_attempt_begin(handle, manifest, current, caller());
  ASSERT_TRUE(begun);
  // The last attempt plus one: 2 was on record, so this one is 3. Its purpose is Recheck because
  // the current build is already the release in the manifest.
  EXPECT_EQ(begun->attempt, 3u);
  EXPECT_EQ(on_disk().pending->purpose, records::InstallPurpose::Recheck);
  // The intent of attempt 3 is still pending, and it has to be released or completed before
  // another attempt can begin.
  auto second = install_attempt_begin(handle, manifest, current, caller());
  ASSERT_FALSE(second) << "one attempt at a time";
  EXPECT_TRUE(decided_in(second.error(), "accepted_sequence.cc", "install_attempt_begin", "an attempt is under way"));
  // A ticket can be had again for an attempt that was counted, but not for 4, which lies beyond
  // the last one recorded.
  EXPECT_EQ(journal_ticket_for_attempt(handle, 3)->attempt, 3u);
  auto uncounted = journal_ticket_for_attempt(handle, 4);
  ASSERT_FALSE(uncounted);
  EXPECT_TRUE(decided_in(uncounted.error(), "accepted_sequence.cc", "journal_ticket_for_attempt",
                         "an attempt never recorded"));
}

TEST_F(AttemptTest, AcceptanceOfAnOlderRecordComparesReleaseSchemas) {
  const auto current = identity(7, "1.2.3");
  ASSERT_EQ(transaction_fixture_write(*store, pointer_transaction(current)), InstallOutcome::Ok);
  // A version-1 record holds the floor but no manifest digest, so the release cannot be matched by
  // its digest and its schema version decides instead.
  put_record("{\"greatestAcceptedSequence\":7,\"productId\":\"corvane-overlay\",\"schemaVersion\":1}");
  auto release = signers.manifest(artifact, 7, "1.2.3");
  EXPECT_EQ(current_install_acceptance_check(*context, current, release), InstallOutcome::Verification)
      << "schema-3 release";
  // Schema 2 has neither a managed release nor release notes, so both go. The manifest must then
  // be signed again, because the old signatures cover the earlier contents.
  release.schema_version = 2;
  release.managed_release.reset();
  release.release_notes.reset();
  signers.sign(release);
  EXPECT_EQ(current_install_acceptance_check(*context, current, release), InstallOutcome::Ok);

  // The release is the one just accepted; now the floor of 6 lies below the current sequence 7,
  // which a completed acceptance could not have left behind.
  put_record("{\"greatestAcceptedSequence\":6,\"productId\":\"corvane-overlay\",\"schemaVersion\":3}");
  EXPECT_EQ(current_install_acceptance_check(*context, current, release), InstallOutcome::Verification)
      << "a floor below the current build";
  auto rolled_back = pointer_transaction(current);
  rolled_back.phase = TransactionPhase::RolledBack;
  ASSERT_EQ(transaction_fixture_write(*store, rolled_back), InstallOutcome::Ok);
  // Restores the record that passed before, so the refusal can only come from the transaction's
  // phase.
  put_record("{\"greatestAcceptedSequence\":7,\"productId\":\"corvane-overlay\",\"schemaVersion\":1}");
  EXPECT_EQ(current_install_acceptance_check(*context, current, release), InstallOutcome::Verification)
      << "the transaction does not publish the build";
}

TEST_F(AttemptTest, FloorDecidesFreshAndResumedCandidates) {
  // Verifies a candidate that has no intent or ticket. The payload always matches its manifest,
  // which leaves the sequence, version, floor and baseline to decide.
  auto verify_fresh = [&](std::uint64_t sequence, std::string_view version, std::uint64_t floor,
                          const Baseline& base) {
    auto m = std::make_shared<const records::ReleaseManifest>(signers.manifest(artifact, sequence, version));
    return release_payload_verify(m, m, Bytes(artifact.begin(), artifact.end()), release_expectation(floor), base,
                                  std::nullopt, std::nullopt);
  };
  // A fresh candidate must lie strictly above both the floor and the baseline. Sequence 7 clears
  // floor 5 but only equals baseline 7 and is refused. Sequence 8 passes with version 1.3.0, yet
  // not with 1.2.3, because the version has to rise too.
  struct Case {
    const char* what;
    std::uint64_t sequence;
    std::string_view version;
    std::uint64_t floor;
    Baseline baseline;
    const char* refused_by;  // the check that refuses; none where the candidate is accepted
  } cases[] = {
      {"at the floor", 5, "1.3.0", 5, std::nullopt, "sequence"},
      {"above the floor", 6, "1.3.0", 5, std::nullopt, nullptr},
      {"at the baseline above the floor", 7, "1.3.0", 5, identity(7, "1.2.3"), "sequence"},
      {"above the baseline", 8, "1.3.0", 5, identity(7, "1.2.3"), nullptr},
      {"version not above the baseline's", 8, "1.2.3", 5, identity(7, "1.2.3"), "sequence"},
      {"upper-case baseline digest", 8, "1.3.0", 5, InstalledIdentity{"corvane-overlay", "1.2.3", 7, std::string(64, 'A'), 1, {1, 1}}, "baseline"},
  };
  for (const auto& c : cases) {
    auto verified = verify_fresh(c.sequence, c.version, c.floor, c.baseline);
    ASSERT_EQ(verified.has_value(), c.refused_by == nullptr) << c.what;
    if (c.refused_by) {
      // Checks which rule refused, so a case that fails for some other reason does not count as a
      // pass.
      EXPECT_TRUE(decided_in(verified.error(), "payload_verification.cc", "release_payload_verify", c.refused_by))
          << c.what;
    }
  }

  // Resumed: the accepted sequence holds this release and its intent.
  auto shared = std::make_shared<const records::ReleaseManifest>(manifest);
  const AcceptedSequence record = accepted(manifest, 2, baseline, 3);
  ASSERT_TRUE(accepted_sequence_write(*store, handle.root_path, record));
  auto guard = managed_root_enter(handle);
  // Hands over an intent that may differ from the one on disk, while the digest, the baseline and
  // attempt 2 stay right. The intent is then compared with the file.
  auto resume = [&](std::uint64_t floor, std::optional<records::PendingInstallIntent> intent) {
    PendingIntentRecord pending{*record.highest_accepted_manifest_sha256, baseline, intent, 2, handle, guard};
    DownloadedPayload payload{Bytes(artifact.begin(), artifact.end()), shared, true};
    return pending_payload_verify(std::move(payload), shared, release_expectation(floor), std::move(pending));
  };
  // Release 8 equals the floor of 8, which a fresh candidate may not do. It passes because its own
  // earlier acceptance raised the floor, and the intent on disk proves that.
  auto resumed = resume(8, record.pending);
  ASSERT_TRUE(resumed) << "equal to the floor with its intent";
  EXPECT_TRUE((*resumed)->resumed);
  EXPECT_EQ((*resumed)->pending_ticket->attempt, 2u);
  auto other_intent = record.pending;
  // Attempt 1 against the 2 on disk. The loop also tries no intent at all, and both must fail in
  // the same check.
  other_intent->attempt = 1;
  for (const auto& intent : {other_intent, std::optional<records::PendingInstallIntent>()}) {
    auto refused = resume(8, intent);
    ASSERT_FALSE(refused) << "an intent the file does not hold";
    EXPECT_TRUE(decided_in(refused.error(), "accepted_sequence.cc", "accepted_sequence_matches",
                           "the accepted release changed"));
  }
  EXPECT_FALSE(verify_fresh(8, "1.3.0", 8, baseline)) << "fresh at the floor";

  // A staged payload found by recovery carries its attempt's ticket.
  auto loaded = pending_install_intent_load(handle, guard, manifest, baseline);
  ASSERT_TRUE(loaded);
  auto staged = staged_payload_verify(shared, Bytes(artifact.begin(), artifact.end()), release_expectation(8), *loaded);
  ASSERT_TRUE(staged);
  // Verification has already bound the ticket of attempt 2 to the candidate, so trying to bind one
  // for attempt 3 afterwards has to fail.
  EXPECT_EQ(candidate_ticket_binding(**staged)->attempt, 2u);
  EXPECT_FALSE(candidate_bind_ticket(**staged, ticket(3))) << "the slot is filled once";
  // A resumed candidate must equal the floor, neither more nor less than what was accepted. With a
  // floor of 7, release 8 would pass as a fresh candidate but is refused as a resumed one.
  auto above = staged_payload_verify(shared, Bytes(artifact.begin(), artifact.end()), release_expectation(7), *loaded);
  ASSERT_FALSE(above) << "a resumed candidate above the floor";
  EXPECT_TRUE(decided_in(above.error(), "accepted_sequence.cc", "pending_install_intent_matches", "the intent changed"));
}

}  // namespace
}  // namespace zel::update
