// The one shared object through which the launcher reaches the opened managed root: who is using
// the root right now (guards, counted as active users), who may start long-lived work on it
// (registrations), whether a build of the current install is about to run or running (the
// current-install record with its user run state), and the exclusive section in which the install's
// files are read or changed as a whole. The store is opened once and closed once at exit, after
// every active user left; handles reach it weakly and never keep it alive.
// Threads: any. The store lock guards only counters, flags and the registration set and is never
// taken while the record lock or a named lock is held by the same operation; the root is
// re-verified outside it. Lock order: current-install record, "ManagedInstall", store,
// "UpdateJournal".
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>

#include "catalog/embedded_catalog.h"
#include "catalog/executable_image.h"
#include "catalog/install_root.h"
#include "catalog/pinned_directory.h"
#include "core/clock.h"
#include "core/once_slot.h"
#include "core/poisonable_mutex.h"
#include "core/watch.h"
#include "os/file_system.h"
#include "records/installed_identity.h"
#include "update/install_outcome.h"
#include "update/user_run_state.h"
#include "update/release_manifest.h"
#include "update/release_source.h"

namespace zel::update {

class ManagedRootStore;
struct ManagedRootLease;

// An active user of the root. Releasing the last reference leaves the root.
class ManagedRootGuardState {
 public:
  ManagedRootGuardState(std::shared_ptr<ManagedRootStore> store, std::uint64_t generation)
      : store_(std::move(store)), generation_(generation) {}
  ~ManagedRootGuardState();
  ManagedRootGuardState(const ManagedRootGuardState&) = delete;
  ManagedRootGuardState& operator=(const ManagedRootGuardState&) = delete;

  const std::shared_ptr<ManagedRootStore>& store() const { return store_; }
  std::uint64_t generation() const { return generation_; }

 private:
  std::shared_ptr<ManagedRootStore> store_;
  std::uint64_t generation_;
};
using ManagedRootGuard = std::shared_ptr<ManagedRootGuardState>;

struct ManagedRootHandle {
  std::string root_path;     // the directory that holds the install's files
  std::string journal_path;  // "update-journal.v1.json" in it
  std::weak_ptr<ManagedRootStore> store;
  std::uint64_t generation = 0;
};

// The right to start long-lived work on the root. Dropped without managed_root_unregister (or
// with a refused one) it marks the store's registrations as lost, which refuses every later
// registration and the final close.
class ManagedRootRegistration {
 public:
  ManagedRootRegistration(std::shared_ptr<ManagedRootStore> store, std::uint64_t generation, std::uint64_t number)
      : store_(std::move(store)), generation_(generation), number_(number) {}
  ManagedRootRegistration(ManagedRootRegistration&& other) noexcept;
  ManagedRootRegistration& operator=(ManagedRootRegistration&&) = delete;
  ManagedRootRegistration(const ManagedRootRegistration&) = delete;
  ~ManagedRootRegistration();

  std::uint64_t generation() const { return generation_; }
  std::uint64_t number() const { return number_; }

 private:
  friend Result<void, Outcome> managed_root_unregister(ManagedRootRegistration registration);
  friend std::shared_ptr<ManagedRootLease> managed_root_weak_handle_new(const ManagedRootRegistration&);
  std::shared_ptr<ManagedRootStore> store_;
  std::uint64_t generation_;
  std::uint64_t number_;
  bool released_ = false;
};

// Proof that one install attempt was recorded for one opened root.
struct JournalTicket {
  std::string root_path;
  std::weak_ptr<ManagedRootStore> store;
  std::uint64_t attempt = 0;
  std::uint64_t generation = 0;
};

// An install job's right to re-enter the root, made from its registration.
struct ManagedRootLease {
  std::weak_ptr<ManagedRootStore> store;
  std::uint64_t generation = 0;
  std::uint64_t registration = 0;
  OnceSlot<JournalTicket> ticket;
};

// The user run's state as held under the record's lock. Every assignment is mirrored into a cell
// that readers which must not wait for the lock read on their own (the product detail: steps
// hold the lock while they read and hash whole builds).
class UserRunCell {
 public:
  explicit UserRunCell(std::shared_ptr<std::atomic<UserRunState>> mirror) : mirror_(std::move(mirror)) {}
  UserRunCell& operator=(UserRunState state) {
    value_ = state;
    mirror_->store(state, std::memory_order_release);
    return *this;
  }
  operator UserRunState() const { return value_; }

 private:
  UserRunState value_ = UserRunState::Idle;
  std::shared_ptr<std::atomic<UserRunState>> mirror_;
};

// What runs from the current install; one per context.
class CurrentInstallRecord {
 public:
  struct State {
    explicit State(std::shared_ptr<std::atomic<UserRunState>> mirror) : user_run(std::move(mirror)) {}
    std::optional<records::InstalledIdentity> user_run_identity;
    std::uint64_t claim_counter = 0;
    std::uint64_t reservation_counter = 0;
    UserRunCell user_run;
  };

  PoisonableMutex<State>& lock() { return state_; }
  // Announces every change of the user run state; subscribers then re-read the state.
  const std::shared_ptr<Watch<std::uint64_t>>& changes() const { return changes_; }
  // The user run state the last holder of the lock left, without taking it.
  UserRunState user_run_seen() const { return user_run_seen_->load(std::memory_order_acquire); }
  // Wakes the subscribers of changes() after a change of the state.
  void wake();

 private:
  std::shared_ptr<std::atomic<UserRunState>> user_run_seen_ =
      std::make_shared<std::atomic<UserRunState>>(UserRunState::Idle);
  PoisonableMutex<State> state_{user_run_seen_};
  std::shared_ptr<Watch<std::uint64_t>> changes_ = std::make_shared<Watch<std::uint64_t>>(0);
};

enum class UserRunChange { Ok, Stale, Unavailable };

// A launch reservation of the current build, taken only from idle: the reservation's number, or
// conflict (not idle), unavailable (poisoned lock or counter at its maximum).
Result<std::uint64_t, Outcome> user_run_reserve(CurrentInstallRecord& record,
                                                     const records::InstalledIdentity& identity);
// Sets the user run state for the reservation with this number; stale when another reservation
// was taken since, when the state is already unknown (final) or when asked for reserved, which
// only user_run_reserve grants. Idle clears the user run's identity.
UserRunChange user_run_set(CurrentInstallRecord& record, std::uint64_t reservation, UserRunState state);

class ManagedRootStore : public std::enable_shared_from_this<ManagedRootStore> {
 public:
  // Every file and lock call on the root goes through fs.
  static std::shared_ptr<ManagedRootStore> create(os::FileSystem& fs, const Clock& clock, catalog::InstallRoot root);

  os::FileSystem& fs() const { return fs_; }
  const Clock& clock() const { return clock_; }
  const catalog::InstallRoot& root() const { return root_; }
  const catalog::PinnedDirectory& root_directory() const;
  // The digests of the builds read lately in this root, for as long as their files stay as
  // they were read: every step still checks them, none reads an unchanged build again.
  catalog::ImageDigestMemo& image_digests() const { return *image_digests_; }

  struct State {
    std::uint64_t generation = 1;
    std::uint64_t active_users = 0;
    std::set<std::uint64_t> registrations;
    std::uint64_t registration_counter = 0;
    bool closing = false;
    bool closed = false;
    bool registration_lost = false;
  };

  // The store lock, for the operations below and for checks that other steps run inside it.
  PoisonableMutex<State>& lock() { return state_; }
  // Signalled when the active users reach 0 and when a registration is released.
  std::condition_variable& drained() { return drained_; }
  // Open for generation g: not poisoned, same generation, none of closing, closed and lost.
  bool open_for(std::uint64_t generation);

 private:
  ManagedRootStore(os::FileSystem& fs, const Clock& clock, catalog::InstallRoot root)
      : fs_(fs), clock_(clock), root_(std::move(root)) {}

  os::FileSystem& fs_;
  const Clock& clock_;
  catalog::InstallRoot root_;
  PoisonableMutex<State> state_;
  std::condition_variable drained_;
  std::unique_ptr<catalog::ImageDigestMemo> image_digests_ = std::make_unique<catalog::ImageDigestMemo>();
};

// The store with one more active user after the root re-verified; none when it cannot be
// entered for that generation.
std::shared_ptr<ManagedRootStore> managed_root_enter_verified(const std::shared_ptr<ManagedRootStore>& store,
                                                              std::uint64_t generation);
std::optional<ManagedRootHandle> managed_root_handle_new(const std::shared_ptr<ManagedRootStore>& store,
                                                         std::uint64_t generation);
ManagedRootGuard managed_root_enter(const ManagedRootHandle& handle);
// An active user without the root's re-verification: for reads that only show what the records
// say and decide nothing (the product page's poll), each of whose file reads checks its folder.
ManagedRootGuard managed_root_enter_to_read(const ManagedRootHandle& handle);
// One active user fewer, also after the lock was poisoned; wakes every waiter at zero.
void managed_root_leave(ManagedRootStore& store);
// A fresh entry when the guard is gone; the guard itself when it is this handle's store and
// generation; none otherwise.
ManagedRootGuard managed_root_guard_matches(const ManagedRootHandle& handle, const std::weak_ptr<ManagedRootGuardState>& guard);
std::shared_ptr<ManagedRootStore> managed_root_store_upgrade(const ManagedRootHandle& handle);

// A registration for this generation; refused while the store closes or after a registration
// was lost.
Result<ManagedRootRegistration, Outcome> managed_root_register(const std::shared_ptr<ManagedRootStore>& store,
                                                               std::uint64_t generation);
// Releases the registration; it is consumed either way, and a refused one counts as lost.
Result<void, Outcome> managed_root_unregister(ManagedRootRegistration registration);
std::shared_ptr<ManagedRootLease> managed_root_weak_handle_new(const ManagedRootRegistration& registration);

// The exit protocol: claim (closing set), wait until every active user left, close.
struct ManagedRootExitClaim {
  std::shared_ptr<ManagedRootStore> store;
  std::uint64_t generation = 0;
};
// Sets closing for this generation; refused once the store closed.
Result<ManagedRootExitClaim, Outcome> managed_root_claim_exit(const std::shared_ptr<ManagedRootStore>& store,
                                                              std::uint64_t generation);
// Ok once drained; refused for another store's claim, a closed or not closing store, or a lock
// poisoned while waiting.
Result<void, Outcome> managed_root_wait_drained(const std::shared_ptr<ManagedRootStore>& store,
                                                const ManagedRootExitClaim& claim);
// Closes the store; refused while users, registrations or a lost registration remain.
Result<void, Outcome> managed_root_close(const std::shared_ptr<ManagedRootStore>& store,
                                         const ManagedRootExitClaim& claim);

// Same root path (byte-equal or component by component), same generation, same store object.
bool journal_store_same_root(const JournalTicket& ticket, const ManagedRootHandle& handle);
// The same attempt of the same generation in the same live store.
bool same_ticket(const JournalTicket& a, const JournalTicket& b);
// The same attempt of the same generation of the same store object, whether or not that store
// still lives: what a record or a delivery names, compared as data.
bool same_ticket_data(const JournalTicket& a, const JournalTicket& b);
// Binds the ticket into the lease's slot; refused on a mismatch (attempt 0, another store or
// generation, or a different ticket already bound).
Result<void, Outcome> journal_ticket_record(ManagedRootLease& lease, const JournalTicket& ticket);
// Lets a job back in with the ticket of its attempt, also while the store is closing.
ManagedRootGuard managed_root_reenter(const ManagedRootHandle& handle, const ManagedRootLease& lease,
                                      const JournalTicket& ticket);

bool same_root_path(std::string_view a, std::string_view b);

// What a full verification of the current build rested on: the pointer's identity, the
// build's release record and what the file system says of its folder and executable. Equal
// values mean nothing of it changed since (any write to the executable moves its ctime, which
// a user cannot set back).
// A file as the file system shows it without reading it; all zero for a name that leads to
// nothing.
using FileStamp = catalog::ContentStamp;

struct VerifiedBuildKey {
  records::InstalledIdentity identity;
  records::ReleaseManifest release;
  std::uint64_t directory_device = 0;
  std::uint64_t directory_inode = 0;
  FileStamp executable;
  friend bool operator==(const VerifiedBuildKey&, const VerifiedBuildKey&) = default;
};

// What the last full verification of the build under `key` found.
struct KeptVerdict {
  VerifiedBuildKey key;
  bool intact = false;
  friend bool operator==(const KeptVerdict&, const KeptVerdict&) = default;
};

// What the last full verification of the current build found, while nothing it rested on moved.
enum class BuildVerdict : std::uint8_t { Intact, Damaged, Unknown };

// The current install as its records show it (see current_install_view).
struct InstallView {
  std::optional<records::InstalledIdentity> identity;
  std::optional<records::ReleaseManifest> release;
  BuildVerdict verdict = BuildVerdict::Intact;  // of the build the pointer names; Intact without one
  // The records disagree (a pointer that cannot be read, none while a transaction needs one) or
  // the build is damaged.
  bool repair_required = false;
};

// The last view of the current install with the stamps of the files it was read from and the
// kept verdict it used: while none of them moved, the view is answered again without a read.
struct InstallViewMemo {
  InstallView view;
  std::optional<KeptVerdict> kept;
  std::array<FileStamp, 5> stamps;  // pointer, transaction, build folder, release record, executable
};

// The opened root as the update runtime lends it to install functions. Discarding the last
// reference claims exit for its generation.
class ManagedRootContext {
 public:
  // The manifest key is the official one in the product; tests pass their own.
  ManagedRootContext(ManagedRootHandle handle, std::optional<ReleaseSource> source,
                     std::shared_ptr<ManagedRootStore> store, std::optional<catalog::OfficialBuild> official,
                     ManifestKey manifest_key = official_manifest_key());
  ~ManagedRootContext();
  ManagedRootContext(const ManagedRootContext&) = delete;
  ManagedRootContext& operator=(const ManagedRootContext&) = delete;

  const ManagedRootHandle& handle() const { return handle_; }
  const std::optional<ReleaseSource>& source() const { return source_; }
  const std::shared_ptr<const catalog::PinnedDirectory>& staging() const { return staging_; }
  const std::shared_ptr<const catalog::PinnedDirectory>& versions() const { return versions_; }
  CurrentInstallRecord& record() const { return *record_; }
  const std::shared_ptr<CurrentInstallRecord>& shared_record() const { return record_; }
  const std::shared_ptr<ManagedRootStore>& store() const { return store_; }
  const std::optional<catalog::OfficialBuild>& official() const { return official_; }
  const ManifestKey& manifest_key() const { return manifest_key_; }
  // The last full verification of the current build and its verdict; only frequent reads that
  // may reuse it look at it. Full verifications that saw nothing move while they ran keep it.
  PoisonableMutex<std::optional<KeptVerdict>>& verified_build() const { return *verified_build_; }
  // Set when a read found no kept verdict for the build as it stands; whoever may spend the time
  // (the runtime's task) verifies it in full.
  std::atomic<bool>& verification_wanted() const { return *verification_wanted_; }
  PoisonableMutex<std::optional<InstallViewMemo>>& install_view_memo() const { return *install_view_memo_; }

 private:
  std::unique_ptr<PoisonableMutex<std::optional<KeptVerdict>>> verified_build_ =
      std::make_unique<PoisonableMutex<std::optional<KeptVerdict>>>();
  std::unique_ptr<std::atomic<bool>> verification_wanted_ = std::make_unique<std::atomic<bool>>(false);
  std::unique_ptr<PoisonableMutex<std::optional<InstallViewMemo>>> install_view_memo_ =
      std::make_unique<PoisonableMutex<std::optional<InstallViewMemo>>>();
  ManagedRootHandle handle_;
  std::optional<ReleaseSource> source_;
  std::shared_ptr<const catalog::PinnedDirectory> staging_;
  std::shared_ptr<const catalog::PinnedDirectory> versions_;
  std::shared_ptr<CurrentInstallRecord> record_;
  std::shared_ptr<ManagedRootStore> store_;
  std::optional<catalog::OfficialBuild> official_;
  ManifestKey manifest_key_;
};

// What a body of the exclusive section works with.
struct ExclusiveScope {
  const ManagedRootContext& context;
  CurrentInstallRecord::State& record;
  const ManagedRootGuard& guard;
};

enum class IdleRequirement { Required, NotRequired };

// Enter, lock the record, (require idle), take "ManagedInstall" in the root directory, re-verify
// the root, staging and versions, run the body; everything is released again on every path. A
// storage failure on a read-only root carries that cause (storage_cause).
Outcome managed_root_exclusive(const ManagedRootContext& context, IdleRequirement idle,
                                      const std::function<Outcome(ExclusiveScope&)>& body);
// How far a section came before its body: it stopped before the root's verification (the
// record's lock, the idle requirement or the install lock refused it), the root failed its
// verification, or the root verified.
enum class ExclusiveEntry : std::uint8_t { NotReached, Refused, Verified };
// The same for a caller that has just entered the root: its guard is taken over instead of
// entering again (the root is verified once more after the lock is taken either way; a guard
// counted in without a verification, managed_root_enter_to_read, is verified only then). With
// `entry`, how far it came is left there.
Outcome managed_root_exclusive(const ManagedRootContext& context, IdleRequirement idle, ManagedRootGuard entered,
                               const std::function<Outcome(ExclusiveScope&)>& body, ExclusiveEntry* entry = nullptr);

// A storage failure on a root whose disk refuses writes (a read-only mount), told as such: the
// user is shown why no writing action can go through. Any other outcome unchanged.
Outcome storage_cause(const ManagedRootStore& store, Outcome outcome);

// The user run state; verification when the root cannot be entered, unavailable when poisoned.
Result<UserRunState, Outcome> current_install_state_read(const ManagedRootContext& context);

// The record's change watch and the version to wait from; the same failures.
struct UserRunSubscription {
  std::shared_ptr<Watch<std::uint64_t>> changes;
  std::uint64_t version = 0;
};
Result<UserRunSubscription, Outcome> current_install_subscribe(const ManagedRootContext& context);

}  // namespace zel::update
