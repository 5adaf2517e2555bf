/*
 * Tests the update journal against real files in a temporary managed root: what a read accepts,
 * when a write or clear goes through, which manifests the recorded release admits, and how a
 * checked candidate settles the record. Tests plant a journal straight on disk, call one journal
 * function through a handle, store or caller root, then compare the returned outcome and usually
 * the bytes left. The store runs over a file layer that notes lock file opens, so the order of
 * locking can be checked too. Valid records come from two builders, which tests bend one field at
 * a time.
 */
#include "update/update_journal.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "os/user.h"
#include "storage/named_lock.h"
#include "support/fault_file_system.h"
#include "update/update_test.h"

namespace zel::update {
namespace {

namespace fs = std::filesystem;
using records::UpdateJournalRecord;
using records::UpdateJournalState;
using zel::testing::read_file;
using zel::testing::write_file;

// Notes the lock files opened, in order.
class LockRecordingFileSystem : public zel::testing::FaultInjectingFileSystem {
 public:
  // The name is noted before the call is passed on, so an open that then fails is still listed.
  // Passing it to the base class keeps fault injection working.
  os::SysResult<os::UniqueFd> openat(int dir_fd, const char* name, int flags, mode_t mode) override {
    if (std::string_view(name).starts_with(".corvane.")) {
      // The guard covers appends only; the tests read and clear the list without it, so no other
      // thread may be opening lock files at that time.
      std::lock_guard lock(mutex);
      lock_files.emplace_back(name);
    }
    return FaultInjectingFileSystem::openat(dir_fd, name, flags, mode);
  }
  std::mutex mutex;
  std::vector<std::string> lock_files;
};

// Builds the name from the current user's SID, the kind and the id's bytes, so expected names
// follow the user running the test.
std::string lock_file(std::string_view kind, std::string_view id) {
  return storage::lock_file_name(os::current_user_sid(), kind, bytes_of(id));
}

// An Available record of schema 2, the shape here that carries offer channel, baseline and
// priority. It has no download progress or check results set.
UpdateJournalRecord offer(std::uint64_t sequence, records::UpdatePriority priority = records::UpdatePriority::Ordinary) {
  UpdateJournalRecord r;
  r.schema_version = 2;
  r.state = UpdateJournalState::Available;
  r.product_id = "corvane-overlay";
  r.release_sequence = sequence;
  r.version = "1.2.3";
  r.offer_channel = records::ReleaseChannel::Stable;
  r.offer_baseline = records::OfferBaseline::Absent;
  r.offer_priority = priority;
  return r;
}

// A schema 1 record whose download is complete (10 of 10 bytes) with both checks passed, so a test
// can switch the state or clear one flag and know what made the difference.
UpdateJournalRecord installing(std::uint64_t sequence, std::string_view version = "1.2.3") {
  UpdateJournalRecord r;
  r.schema_version = 1;
  r.state = UpdateJournalState::Installing;
  r.product_id = "corvane-overlay";
  r.release_sequence = sequence;
  r.version = std::string(version);
  r.downloaded_bytes = r.expected_bytes = 10;
  r.hash_verified = r.signature_verified = true;
  return r;
}

class UpdateJournalTest : public UpdateTest {
 protected:
  // value() throws when the record cannot become journal text, so a record that breaks the rules
  // must be serialized another way, as the read test does.
  std::string journal_text(const UpdateJournalRecord& record) { return records::update_journal_text(record).value(); }
  // Writes past the journal's own functions, so it takes no install locks and adds nothing to the
  // noted lock files.
  void put(const UpdateJournalRecord& record) { write_file(root / "update-journal.v1.json", journal_text(record)); }
  CallerRoot caller() { return {handle.root_path, lease}; }

  // Declaration order matters from here: each member's initialiser uses earlier ones, from layer
  // to store to handle, registration and lease. Destruction runs in reverse, so the layer outlives
  // the store built over it.
  LockRecordingFileSystem layer;
  std::shared_ptr<ManagedRootStore> store = make_store(layer);
  ManagedRootHandle handle = managed_root_handle_new(store, 1).value();
  ManagedRootRegistration registration = managed_root_register(store, 1).value();
  std::shared_ptr<ManagedRootLease> lease = managed_root_weak_handle_new(registration);
  fs::path journal = root / "update-journal.v1.json";
};

TEST_F(UpdateJournalTest, ReadsUpTo64KiBOfAValidRecord) {
  // A missing file is a successful read of no record, unlike the damaged files below, which are
  // errors.
  EXPECT_EQ(update_journal_read(handle).value(), std::optional<UpdateJournalRecord>());
  const auto record = offer(5);
  std::string text = journal_text(record);
  // Trailing spaces leave the JSON valid, so size alone separates this accepted text of 65,536
  // bytes from the refused one a byte longer.
  text.resize(65'536, ' ');
  write_file(journal, text);
  EXPECT_EQ(update_journal_read(handle).value(), record);

  struct Case {
    const char* what;
    std::string content;
  } unavailable[] = {
      {"65,537 bytes", text + " "},
      {"empty", ""},
      {"not JSON", "{"},
      {"an unknown key", journal_text(record).insert(1, "\"extra\":1,")},
  };
  for (const auto& c : unavailable) {
    write_file(journal, c.content);
    EXPECT_EQ(update_journal_read(handle).error(), InstallOutcome::Unavailable) << c.what;
  }
  // The record reads but breaks the journal rules: a ready download without its hash check.
  auto unverified = installing(5);
  unverified.state = UpdateJournalState::Ready;
  unverified.hash_verified = false;
  // Shows that the plain serializer accepts the record, so the refusal below comes from the
  // journal's rules and not from its form.
  ASSERT_TRUE(records::serialize_update_journal_record(unverified));
  write_file(journal, records::serialize_update_journal_record(unverified).value());
  EXPECT_EQ(update_journal_read(handle).error(), InstallOutcome::Unavailable);
  write_file(journal, journal_text(record), 0644);
  EXPECT_EQ(update_journal_read(handle).error(), InstallOutcome::Unavailable) << "not owner-only";
}

TEST_F(UpdateJournalTest, WritesOnlyValidRecordsUnderBothLocksInOrder) {
  put(offer(4));
  const std::string before = read_file(journal);
  auto invalid = installing(5);
  invalid.state = UpdateJournalState::Ready;
  invalid.hash_verified = false;
  EXPECT_FALSE(update_journal_write(handle, store, invalid));
  EXPECT_EQ(read_file(journal), before) << "a refused record leaves the file";

  // Drops names noted during set-up and the refused write, so the list holds just the opens of the
  // next write.
  layer.lock_files.clear();
  EXPECT_TRUE(update_journal_write(handle, store, installing(5)));
  EXPECT_EQ(read_file(journal), journal_text(installing(5)));
  // Comparing whole vectors also catches an extra or repeated lock open, not just a swapped order.
  EXPECT_EQ(layer.lock_files, (std::vector<std::string>{lock_file("ManagedInstall", "managed-overlay-publication-v1"),
                                                        lock_file("UpdateJournal", "update-journal-v1")}));
  for (const auto& name : layer.lock_files) EXPECT_TRUE(fs::exists(root / name)) << "lock files live in the root";

  store.reset();
  EXPECT_FALSE(update_journal_write(handle, nullptr, installing(5))) << "no store, no write";
}

TEST_F(UpdateJournalTest, TheThreeLocksLiveInTheRootUnderTheirNames) {
  struct Case {
    InstallLock which;
    std::string_view kind, id;
  } cases[] = {{InstallLock::Job, "ManagedJob", "managed-overlay-job-v1"},
               {InstallLock::Install, "ManagedInstall", "managed-overlay-publication-v1"},
               {InstallLock::Journal, "UpdateJournal", "update-journal-v1"}};
  // Keeps each lock held after its loop turn, which shows the three can be held together and
  // leaves ManagedJob taken for the second attempt.
  std::vector<storage::NamedLock> held;
  for (const auto& c : cases) {
    auto lock = take_install_lock(files, clock, root.native(), c.which);
    ASSERT_TRUE(lock) << c.kind;
    EXPECT_TRUE(fs::exists(root / lock_file(c.kind, c.id))) << c.kind;
    held.push_back(std::move(*lock));
  }
  // A second taker of ManagedJob, in this very process, is refused at once.
  const auto started = std::chrono::steady_clock::now();
  auto second = take_install_lock(files, clock, root.native(), InstallLock::Job);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), storage::StorageError::Contended);
  // The bound sits under the 30 s wait yet leaves a slow machine ample room.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(25)) << "no 30 s wait for ManagedJob";
  // The front entry is ManagedJob, the first case; once it is released, the same take succeeds.
  held.front().release();
  EXPECT_TRUE(take_install_lock(files, clock, root.native(), InstallLock::Job));
}

TEST_F(UpdateJournalTest, ClearsOnlyAnUntakenOfferOfThatRelease) {
  EXPECT_TRUE(update_journal_clear_offer(handle, store, 5)) << "no file: nothing remains";
  // Same release and state as the offer that is cleared; only the deferral and withdrawal fields
  // differ, so they are what keeps the file.
  auto withdrawn = offer(5);
  withdrawn.deferral_used = true;
  withdrawn.deferred_until_seconds = 100;
  withdrawn.offer_withdrawn = true;
  struct Case {
    const char* what;
    std::string content;
    bool remains;
  } cases[] = {
      {"the offer", journal_text(offer(5)), false},
      {"another release's offer", journal_text(offer(6)), true},
      {"a withdrawn offer", journal_text(withdrawn), true},
      {"no offer", journal_text(installing(5)), true},
      {"unreadable", "{", true},
  };
  for (const auto& c : cases) {
    write_file(journal, c.content);
    // Success means the offer is gone, hence the negation: for offer 5 the call gives true, and
    // !true equals remains = false.
    EXPECT_EQ(!update_journal_clear_offer(handle, store, 5), c.remains) << c.what;
    EXPECT_EQ(fs::exists(journal), c.remains) << c.what;
  }
}

TEST_F(UpdateJournalTest, AdmitsManifestsByTheRecordedRelease) {
  const auto manifest = signers.manifest("overlay", 5, "1.2.3");
  EXPECT_EQ(update_journal_admits(handle, manifest, caller()), JournalAdmission::Admitted) << "no journal";
  // Release 4 is older than the manifest's 5, and an older installing record is admitted below, so
  // the pending rollback is what refuses here.
  auto rollback = installing(4, "1.2.2");
  rollback.state = UpdateJournalState::RollbackPending;
  rollback.last_accepted_version = rollback.rollback_target_version = "1.2.1";
  // An ordinary offer of release 6 is admitted below, so the refusal comes from the blocked state
  // with its restart.
  auto blocked = offer(6);
  blocked.state = UpdateJournalState::Blocked;
  blocked.restart_required = true;
  auto other_version = offer(5);
  other_version.version = "1.2.4";
  struct Case {
    const char* what;
    UpdateJournalRecord record;
    JournalAdmission expected;
  } cases[] = {
      {"rollback pending", rollback, JournalAdmission::Refused},
      {"older release", installing(4), JournalAdmission::Admitted},
      {"newer ordinary offer", offer(6), JournalAdmission::Admitted},
      {"newer critical offer", offer(6, records::UpdatePriority::Critical), JournalAdmission::Refused},
      {"newer offer waiting for a restart", blocked, JournalAdmission::Refused},
      {"same offer", offer(5), JournalAdmission::Admitted},
      {"same release, other priority", offer(5, records::UpdatePriority::Critical), JournalAdmission::Refused},
      {"same release, other version", other_version, JournalAdmission::Refused},
  };
  for (const auto& c : cases) {
    put(c.record);
    EXPECT_EQ(update_journal_admits(handle, manifest, caller()), c.expected) << c.what;
  }
  // This record was admitted in the table, so the refusals that follow come from the caller: first
  // a wrong root path, then a missing lease.
  put(offer(5));
  EXPECT_EQ(update_journal_admits(handle, manifest, CallerRoot{"/elsewhere", lease}), JournalAdmission::Refused);
  EXPECT_EQ(update_journal_admits(handle, manifest, CallerRoot{handle.root_path, nullptr}), JournalAdmission::Refused);
}

TEST_F(UpdateJournalTest, SettlesAQualifiedCandidate) {
  const auto manifest = signers.manifest("overlay", 5, "1.2.3");
  put(installing(5));
  EXPECT_TRUE(update_journal_write_checked(handle, manifest, caller()));
  // Settling an installing record changes its state alone; release, version, byte counts and check
  // results stay as they were.
  auto idle = installing(5);
  idle.state = UpdateJournalState::Idle;
  EXPECT_EQ(read_file(journal), journal_text(idle));

  // A blocked offer goes back to Available with the restart flag cleared, giving exactly the text
  // of a fresh offer, rather than to Idle.
  auto blocked = offer(5);
  blocked.state = UpdateJournalState::Blocked;
  blocked.restart_required = true;
  put(blocked);
  EXPECT_TRUE(update_journal_write_checked(handle, manifest, caller()));
  EXPECT_EQ(read_file(journal), journal_text(offer(5)));

  // The manifest is for release 5, so a record of release 6 counts as success and its bytes must
  // stay untouched.
  put(installing(6));
  EXPECT_TRUE(update_journal_write_checked(handle, manifest, caller())) << "another release: nothing to do";
  EXPECT_EQ(read_file(journal), journal_text(installing(6)));
  write_file(journal, "{");
  EXPECT_FALSE(update_journal_write_checked(handle, manifest, caller()));
  EXPECT_FALSE(update_journal_write_checked(handle, manifest, CallerRoot{"/elsewhere", lease}));
}

}  // namespace
}  // namespace zel::update
