/*
 * Keeps an install root open while work is counted in, and closes it once that work has left. An
 * entry checks the generation and the closing flags under the store lock, adds one active user and
 * hands out a guard whose end takes the user off again. Closing runs in order: claim the exit,
 * wait until the users are gone, then close, which raises the generation so that older handles
 * stop matching. Registrations, leases and tickets let a job already under way come back in during
 * the wait. The exclusive section builds on such a guard and adds the record lock, the install
 * lock and a check of the root.
 */
#include "update/managed_root_store.h"

#include <sys/statvfs.h>

#include <chrono>
#include <filesystem>
#include <limits>

#include "core/utf8.h"
#include "records/transaction_records.h"
#include "os/user.h"
#include "storage/named_lock.h"
#include "update/install_files.h"
#include "update/install_locks.h"
#include "update/write_failure.h"

namespace zel::update {
namespace {

// Counters refuse at this value instead of wrapping to 0, since a repeated number could match an
// old handle, registration or reservation.
constexpr std::uint64_t kCounterMax = std::numeric_limits<std::uint64_t>::max();

// Takes one active user of generation g, when the store admits it.
bool count_in(ManagedRootStore& store, std::uint64_t generation, bool admit_closing,
              std::optional<std::uint64_t> registration = std::nullopt) {
  // The tests and the increment share one hold of the lock, so an exit claim or a close cannot
  // slip in between them.
  auto state = store.lock().lock();
  if (!state) return false;
  if ((*state)->generation != generation || (*state)->closed) return false;
  // Only managed_root_reenter passes admit_closing as true, so work that began before the exit
  // claim can still finish while new entries are turned away.
  if (!admit_closing && (*state)->closing) return false;
  if (registration && !(*state)->registrations.contains(*registration)) return false;
  if ((*state)->active_users == kCounterMax) return false;
  ++(*state)->active_users;
  return true;
}

// Re-verifies the root for a user that was just counted in; a failure counts it out again.
bool verify_counted(ManagedRootStore& store) {
  // The user is already counted here, so the store cannot finish closing during the check. The
  // store lock is not held meanwhile, and a failure must give the count back or a drain would wait
  // for a user that does not exist.
  if (catalog::verify_install_root(store.fs(), store.root())) return true;
  managed_root_leave(store);
  return false;
}

}  // namespace

// Guards are shared, so the count taken at entry goes back once, when the last holder lets go.
ManagedRootGuardState::~ManagedRootGuardState() {
  if (store_) managed_root_leave(*store_);
}

// The source is marked released, otherwise its destructor would report the moved registration as
// lost.
ManagedRootRegistration::ManagedRootRegistration(ManagedRootRegistration&& other) noexcept
    : store_(std::move(other.store_)),
      generation_(other.generation_),
      number_(other.number_),
      released_(std::exchange(other.released_, true)) {}

// Ending without managed_root_unregister sets a flag that nothing here clears: new registrations
// and managed_root_close then refuse.
ManagedRootRegistration::~ManagedRootRegistration() {
  if (released_ || !store_) return;
  // Whatever the lock's state: a lost registration must never let the store close.
  auto state = store_->lock().lock_ignoring_poison();
  state->registration_lost = true;
}

std::shared_ptr<ManagedRootStore> ManagedRootStore::create(os::FileSystem& fs, const Clock& clock,
                                                           catalog::InstallRoot root) {
  return std::shared_ptr<ManagedRootStore>(new ManagedRootStore(fs, clock, std::move(root)));
}

const catalog::PinnedDirectory& ManagedRootStore::root_directory() const {
  return catalog::install_root_directory(root_);
}

// The answer is only a snapshot and counts no one in, so it can be out of date once the lock is
// released. A lost registration makes it false although managed_root_enter does not look at that
// flag.
bool ManagedRootStore::open_for(std::uint64_t generation) {
  auto state = state_.lock();
  return state && (*state)->generation == generation && !(*state)->closing && !(*state)->closed &&
         !(*state)->registration_lost;
}

// On success the caller owes one managed_root_leave: the returned pointer does not give the count
// back by itself, so it is either put into a ManagedRootGuardState or left by hand.
std::shared_ptr<ManagedRootStore> managed_root_enter_verified(const std::shared_ptr<ManagedRootStore>& store,
                                                              std::uint64_t generation) {
  if (!store || !count_in(*store, generation, false)) return nullptr;
  if (!verify_counted(*store)) return nullptr;
  return store;
}

// The entry only proves that the root verifies now. The count is given back before returning, and
// the handle refers to the store weakly, so holding a handle neither blocks a close nor keeps the
// store alive.
std::optional<ManagedRootHandle> managed_root_handle_new(const std::shared_ptr<ManagedRootStore>& store,
                                                         std::uint64_t generation) {
  auto entered = managed_root_enter_verified(store, generation);
  if (!entered) return std::nullopt;
  const std::string root_path = entered->root_directory().path();
  ManagedRootHandle handle{root_path, (std::filesystem::path(root_path) / records::kUpdateJournalFileName).native(),
                           entered, generation};
  managed_root_leave(*entered);
  return handle;
}

ManagedRootGuard managed_root_enter(const ManagedRootHandle& handle) {
  auto store = managed_root_enter_verified(handle.store.lock(), handle.generation);
  if (!store) return nullptr;
  return std::make_shared<ManagedRootGuardState>(std::move(store), handle.generation);
}

// Counts the caller in like managed_root_enter but leaves out the check of the root. The guard
// therefore shows that the store was open at this generation, not that the folder on disk still
// passes.
ManagedRootGuard managed_root_enter_to_read(const ManagedRootHandle& handle) {
  auto store = handle.store.lock();
  if (!store || !count_in(*store, handle.generation, false)) return nullptr;
  return std::make_shared<ManagedRootGuardState>(std::move(store), handle.generation);
}

// Runs even on a poisoned lock, because a count left behind would keep the store from ever
// closing. With two users the first leave goes from 2 to 1 silently, and the second reaches 0 and
// wakes the waiters.
void managed_root_leave(ManagedRootStore& store) {
  auto state = store.lock().lock_ignoring_poison();
  if (state->active_users > 0) --state->active_users;
  if (state->active_users == 0) store.drained().notify_all();
}

// A live guard is shared rather than counted again, which also works after an exit was claimed.
// Only an expired guard leads to a fresh entry; a live one of another store or generation gives
// null.
ManagedRootGuard managed_root_guard_matches(const ManagedRootHandle& handle,
                                            const std::weak_ptr<ManagedRootGuardState>& guard) {
  auto held = guard.lock();
  if (!held) return managed_root_enter(handle);
  auto store = handle.store.lock();
  if (!store || held->store() != store || held->generation() != handle.generation) return nullptr;
  return held;
}

// Keeps the object alive but counts no user and checks neither generation nor closing, so the
// store may close while the pointer is held.
std::shared_ptr<ManagedRootStore> managed_root_store_upgrade(const ManagedRootHandle& handle) {
  return handle.store.lock();
}

Result<ManagedRootRegistration, Outcome> managed_root_register(const std::shared_ptr<ManagedRootStore>& store,
                                                               std::uint64_t generation) {
  if (!store) return refuse(InstallOutcome::Unavailable, "no store");
  auto state = store->lock().lock();
  if (!state) return refuse(InstallOutcome::Unavailable, "the store lock is poisoned");
  auto& s = **state;
  if (s.generation != generation) return refuse(InstallOutcome::Conflict, "another generation");
  if (s.closing || s.closed) return refuse(InstallOutcome::Conflict, "the store is closing");
  if (s.registration_lost) return refuse(InstallOutcome::Conflict, "a registration was lost");
  if (s.registration_counter == kCounterMax) return refuse(InstallOutcome::Unavailable, "no number left");
  // Numbers are not reused: if number 5 is unregistered, the next is 6, and a lease still carrying
  // 5 cannot pass for the new registration.
  const std::uint64_t number = ++s.registration_counter;
  s.registrations.insert(number);
  return ManagedRootRegistration(store, generation, number);
}

// The registration is taken by value and used up even on refusal: when its number is not found, it
// is destroyed unreleased and marks the store as having lost one. The lock held here is released
// before the parameter's destructor takes it again.
Result<void, Outcome> managed_root_unregister(ManagedRootRegistration registration) {
  if (!registration.store_) return refuse(InstallOutcome::Unavailable, "no store");
  auto state = registration.store_->lock().lock();
  if (!state) return refuse(InstallOutcome::Unavailable, "the store lock is poisoned");
  auto& s = **state;
  if (s.generation != registration.generation_ || s.registrations.erase(registration.number_) == 0)
    return refuse(InstallOutcome::Conflict, "not registered");
  registration.released_ = true;
  registration.store_->drained().notify_all();
  return {};
}

// The lease carries the number without owning the registration. Once that number is unregistered,
// managed_root_reenter refuses the lease.
std::shared_ptr<ManagedRootLease> managed_root_weak_handle_new(const ManagedRootRegistration& registration) {
  auto lease = std::make_shared<ManagedRootLease>();
  lease->store = registration.store_;
  lease->generation = registration.generation_;
  lease->registration = registration.number_;
  return lease;
}

// Claiming again before the close succeeds and changes nothing. The closing flag is not taken back
// here, so a claim is final for new entries and registrations even if the close is later refused.
Result<ManagedRootExitClaim, Outcome> managed_root_claim_exit(const std::shared_ptr<ManagedRootStore>& store,
                                                              std::uint64_t generation) {
  if (!store) return refuse(InstallOutcome::Unavailable, "no store");
  auto state = store->lock().lock();
  if (!state) return refuse(InstallOutcome::Unavailable, "the store lock is poisoned");
  if ((*state)->closed) return refuse(InstallOutcome::Conflict, "the store is closed");
  if ((*state)->generation != generation) return refuse(InstallOutcome::Conflict, "another generation");
  (*state)->closing = true;
  return ManagedRootExitClaim{store, generation};
}

Result<void, Outcome> managed_root_wait_drained(const std::shared_ptr<ManagedRootStore>& store,
                                                const ManagedRootExitClaim& claim) {
  if (!store) return refuse(InstallOutcome::Unavailable, "no store");
  if (claim.store != store) return refuse(InstallOutcome::Conflict, "another store's claim");
  auto state = store->lock().lock();
  if (!state) return refuse(InstallOutcome::Unavailable, "the store lock is poisoned");
  if ((*state)->closed) return refuse(InstallOutcome::Conflict, "the store is closed");
  if ((*state)->generation != claim.generation) return refuse(InstallOutcome::Conflict, "another generation");
  if (!(*state)->closing) return refuse(InstallOutcome::Conflict, "no exit was claimed");
  // The hour limits a single wait, not the whole: after it the count is looked at again, and the
  // loop goes on until no user is left or the lock is poisoned.
  while ((*state)->active_users > 0) {
    state->wait_until(store->drained(), std::chrono::steady_clock::now() + std::chrono::hours(1),
                      [&] { return (*state)->active_users == 0; });
    if (store->lock().is_poisoned()) return refuse(InstallOutcome::Unavailable, "the store lock is poisoned");
  }
  return {};
}

Result<void, Outcome> managed_root_close(const std::shared_ptr<ManagedRootStore>& store,
                                         const ManagedRootExitClaim& claim) {
  ZEL_TRY_AS(managed_root_wait_drained(store, claim), InstallOutcome::Conflict);
  auto state = store->lock().lock();
  if (!state) return refuse(InstallOutcome::Unavailable, "the store lock is poisoned");
  auto& s = **state;
  // The lock was released after the drain, and a job may have re-entered since, so the user count
  // is tested again. Registrations are not waited for: one still listed gives conflict, and the
  // same claim can be used for another try.
  if (s.generation != claim.generation || s.active_users != 0 || s.closed || !s.registrations.empty() ||
      s.generation == kCounterMax)
    return refuse(InstallOutcome::Conflict, "still in use");
  if (s.registration_lost) return refuse(InstallOutcome::Conflict, "a registration was lost");
  // Going from generation 1 to 2, for example, leaves each handle, lease and claim made for 1
  // without a match.
  ++s.generation;
  s.closed = true;
  return {};
}

// Compares element by element without touching the disk: "/a//b" equals "/a/b", while "/a/b/"
// differs by its empty last element. Links and ".." are not resolved.
bool same_root_path(std::string_view a, std::string_view b) {
  if (a == b) return true;
  const std::filesystem::path pa(a), pb(b);
  return std::equal(pa.begin(), pa.end(), pb.begin(), pb.end());
}

bool journal_store_same_root(const JournalTicket& ticket, const ManagedRootHandle& handle) {
  auto ticket_store = ticket.store.lock();
  // The test for a live store comes first, since two expired pointers would both lock to null and
  // compare equal.
  return ticket_store && ticket_store == handle.store.lock() && ticket.generation == handle.generation &&
         same_root_path(ticket.root_path, handle.root_path);
}

bool same_ticket(const JournalTicket& a, const JournalTicket& b) {
  auto store = a.store.lock();
  return store && store == b.store.lock() && a.attempt == b.attempt && a.generation == b.generation;
}

// Unlike same_ticket this also works after the store is gone: it compares which store the weak
// pointers share ownership of, without locking them.
bool same_ticket_data(const JournalTicket& a, const JournalTicket& b) {
  return a.attempt == b.attempt && a.generation == b.generation && !a.store.owner_before(b.store) &&
         !b.store.owner_before(a.store);
}

Result<void, Outcome> journal_ticket_record(ManagedRootLease& lease, const JournalTicket& ticket) {
  auto lease_store = lease.store.lock();
  if (ticket.attempt == 0 || !lease_store || ticket.store.lock() != lease_store ||
      ticket.generation != lease.generation)
    return refuse(InstallOutcome::Verification, "not the lease's root");
  // The first ticket binds the lease for good. Recording attempt 3 twice is fine, but attempt 4 on
  // the same lease is refused.
  if (lease.ticket.set(ticket) || same_ticket(*lease.ticket.get(), ticket)) return {};
  return refuse(InstallOutcome::Verification, "another ticket is bound");
}

ManagedRootGuard managed_root_reenter(const ManagedRootHandle& handle, const ManagedRootLease& lease,
                                      const JournalTicket& ticket) {
  if (!journal_store_same_root(ticket, handle)) return nullptr;
  auto store = lease.store.lock();
  const JournalTicket* bound = lease.ticket.get();
  // The handle, the lease and the ticket must all name one live store and generation, and the
  // ticket must be the one bound to the lease. Having a lease alone is not enough to get in.
  if (!store || bound == nullptr || ticket.attempt == 0 || !same_ticket(*bound, ticket) ||
      ticket.store.lock() != store || ticket.generation != lease.generation)
    return nullptr;
  // The registration number is checked under the same lock as the count, so a job that has
  // unregistered cannot return.
  if (!count_in(*store, lease.generation, true, lease.registration)) return nullptr;
  if (!verify_counted(*store)) return nullptr;
  return std::make_shared<ManagedRootGuardState>(std::move(store), lease.generation);
}

// Only an idle record can be reserved, and the number returned is what user_run_set must be given
// to move this run on.
Result<std::uint64_t, Outcome> user_run_reserve(CurrentInstallRecord& record,
                                                     const records::InstalledIdentity& identity) {
  std::uint64_t number = 0;
  {
    auto state = record.lock().lock();
    if (!state) return refuse(InstallOutcome::Unavailable);
    if ((*state)->user_run != UserRunState::Idle) return refuse(InstallOutcome::Conflict);
    if ((*state)->reservation_counter == kCounterMax) return refuse(InstallOutcome::Unavailable);
    number = ++(*state)->reservation_counter;
    (*state)->user_run = UserRunState::Reserved;
    (*state)->user_run_identity = identity;
  }
  // Woken after the lock's scope has ended, so a waiter that reads the record at once does not run
  // into this hold.
  record.wake();
  return number;
}

void CurrentInstallRecord::wake() {
  discard_failure(changes_->modify([](std::uint64_t& n) { ++n; }), "a closed watch has no waiter left to wake");
}

UserRunChange user_run_set(CurrentInstallRecord& record, std::uint64_t reservation, UserRunState next) {
  {
    auto state = record.lock().lock();
    if (!state) return UserRunChange::Unavailable;
    auto& s = **state;
    // Reports from an earlier run are dropped: after reservation 8 is made, one carrying 7 is
    // stale. Unknown cannot be left through this function, and Reserved comes only from
    // user_run_reserve.
    if (reservation != s.reservation_counter || s.user_run == UserRunState::Unknown || next == UserRunState::Reserved)
      return UserRunChange::Stale;
    s.user_run = next;
    if (next == UserRunState::Idle) s.user_run_identity.reset();
  }
  record.wake();
  return UserRunChange::Ok;
}

ManagedRootContext::ManagedRootContext(ManagedRootHandle handle, std::optional<ReleaseSource> source,
                                       std::shared_ptr<ManagedRootStore> store,
                                       std::optional<catalog::OfficialBuild> official, ManifestKey manifest_key)
    : handle_(std::move(handle)),
      source_(std::move(source)),
      record_(std::make_shared<CurrentInstallRecord>()),
      store_(std::move(store)),
      official_(std::move(official)),
      manifest_key_(std::move(manifest_key)) {
  // Read through the member because the parameter has been moved from by now. For a root of
  // another kind, staging_ and versions_ keep their default values.
  if (const auto* managed = std::get_if<catalog::InstallRoot::Managed>(&store_->root().kind)) {
    staging_ = managed->root->staging();
    versions_ = managed->root->versions();
  }
}

// Only claims the exit, without waiting or closing: users already counted in carry on, and new
// entries are refused.
ManagedRootContext::~ManagedRootContext() {
  discard_failure(managed_root_claim_exit(store_, handle_.generation), "a destructor has no one to tell");
}

Outcome managed_root_exclusive(const ManagedRootContext& context, IdleRequirement idle,
                                      const std::function<Outcome(ExclusiveScope&)>& body) {
  return managed_root_exclusive(context, idle, nullptr, body);
}

Outcome managed_root_exclusive(const ManagedRootContext& context, IdleRequirement idle, ManagedRootGuard entered,
                               const std::function<Outcome(ExclusiveScope&)>& body, ExclusiveEntry* entry) {
  const auto reached = [entry](ExclusiveEntry how_far) {
    if (entry != nullptr) *entry = how_far;
  };
  reached(ExclusiveEntry::NotReached);
  // A guard handed in is used only if it belongs to this context's store and generation; otherwise
  // the root is entered anew.
  const bool same_root = entered && entered->store() == context.store() &&
                         entered->generation() == context.handle().generation;
  const os::UserScope user;
  ManagedRootGuard guard = same_root ? std::move(entered) : managed_root_enter(context.handle());
  if (!guard) {
    // Refused means the root itself did not pass. A poisoned record, a user run that is not idle
    // or an install lock not obtained leaves NotReached, so a caller can tell the two apart.
    reached(ExclusiveEntry::Refused);
    return InstallOutcome::Verification;
  }
  auto record = context.record().lock().lock();
  if (!record) return InstallOutcome::Unavailable;
  // The record lock stays held until the body returns, so no user run can be reserved in the
  // meantime. The body must work on the record through its scope and not call functions that lock
  // it again.
  if (idle == IdleRequirement::Required && (*record)->user_run != UserRunState::Idle) return InstallOutcome::Conflict;
  const ManagedRootStore& store = *guard->store();
  auto install_lock = take_install_lock(store, context.handle().root_path, InstallLock::Install);
  if (!install_lock) return InstallOutcome::Verification;
  if (const Outcome verified = install_root_verify(context); verified != InstallOutcome::Ok) {
    reached(ExclusiveEntry::Refused);
    return verified;
  }
  reached(ExclusiveEntry::Verified);
  ExclusiveScope scope{context, **record, guard};
  return storage_cause(store, body(scope));
}

Outcome storage_cause(const ManagedRootStore& store, Outcome outcome) {
  if (outcome != InstallOutcome::Storage || outcome.cause() != OutcomeCause::None) return outcome;
  // A storage failure without a cause is explained only when the root's file system is mounted
  // read-only. If the disk cannot be asked, the outcome goes back unchanged.
  auto disk = store.fs().fstatfs(store.root_directory().fd());
  if (disk && (disk->f_flags & ST_RDONLY) != 0)
    return refusal_told(outcome, os::Refusal{os::RefusalKind::ReadOnly, display_text(store.root_directory().path())});
  return outcome;
}

// Waits for the record lock, so during an exclusive section the answer comes only after its body
// has ended.
Result<UserRunState, Outcome> current_install_state_read(const ManagedRootContext& context) {
  ManagedRootGuard guard = managed_root_enter(context.handle());
  if (!guard) return refuse(InstallOutcome::Verification);
  auto record = context.record().lock().lock();
  if (!record) return refuse(InstallOutcome::Unavailable);
  return (*record)->user_run;
}

Result<UserRunSubscription, Outcome> current_install_subscribe(const ManagedRootContext& context) {
  ManagedRootGuard guard = managed_root_enter(context.handle());
  if (!guard) return refuse(InstallOutcome::Verification);
  auto record = context.record().lock().lock();
  if (!record) return refuse(InstallOutcome::Unavailable);
  const auto& changes = context.record().changes();
  // The version is noted at subscription, so a state change made afterwards is seen as newer even
  // if the subscriber starts waiting later.
  return UserRunSubscription{changes, changes->read().version};
}

}  // namespace zel::update
