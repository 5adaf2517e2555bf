/*
 * Checks who may enter a managed root, when it may close, and how the record of a user's run
 * changes. Guards and registrations both stand in the way of a close, but differently: a close
 * waits for the guards and is refused while a registration is held. Claiming the exit comes first
 * and shuts out plain entries and new registrations; a finished close moves the store from
 * generation 1 to 2 and cannot be undone. The later tests drive the run record by reservation
 * number, and run work in the exclusive section that depends on it.
 */
#include "update/managed_root_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "storage/named_lock.h"
#include "update/decided_in.h"
#include "update/update_test.h"

namespace zel::update {
namespace {

namespace fs = std::filesystem;

// A snapshot: the lock is released when the expression ends, so with other threads running the
// count may already have moved on.
std::uint64_t active_users(ManagedRootStore& store) { return store.lock().lock_ignoring_poison()->active_users; }

class ManagedRootStoreTest : public UpdateTest {
 protected:
  std::shared_ptr<ManagedRootStore> store = make_store(files);
  ManagedRootHandle handle = managed_root_handle_new(store, 1).value();
};

TEST_F(ManagedRootStoreTest, HandleNamesTheRootDirectoryAndItsJournal) {
  EXPECT_EQ(handle.root_path, root.native());
  EXPECT_EQ(handle.journal_path, (root / "update-journal.v1.json").native());
  EXPECT_EQ(handle.generation, 1u);
  // Making a handle is not an entry, so the count stays 0. The generation asked for must be the
  // store's own, which is 1 here; 2 is refused.
  EXPECT_EQ(active_users(*store), 0u);
  EXPECT_FALSE(managed_root_handle_new(store, 2));
}

TEST_F(ManagedRootStoreTest, ExitWaitsForTheLastGuardThenClosesForGood) {
  ManagedRootGuard guard = managed_root_enter(handle);
  ASSERT_TRUE(guard);
  ManagedRootGuard second = managed_root_enter(handle);
  EXPECT_EQ(active_users(*store), 2u);
  second.reset();
  EXPECT_EQ(active_users(*store), 1u);

  auto claim = managed_root_claim_exit(store, 1);
  // The claim succeeds although a guard is still out. From here on the store is closing, not
  // closed.
  ASSERT_TRUE(claim);
  EXPECT_FALSE(managed_root_enter(handle)) << "no plain entry while closing";
  auto registered = managed_root_register(store, 1);
  ASSERT_FALSE(registered);
  // A bare failure could have many causes, so the check also names the file, the function and the
  // reason that decided it.
  EXPECT_TRUE(decided_in(registered.error(), "managed_root_store.cc", "managed_root_register", "the store is closing"));

  std::atomic<bool> guard_released{false};
  std::atomic<bool> released_before_drained{false};
  std::thread closer([&] {
    // The close runs to its end before the flag is read, so the flag shows whether the guard had
    // been given up by then.
    const bool closed = managed_root_close(store, *claim).has_value();
    released_before_drained = guard_released.load() && closed;
  });
  // Must be set before the guard is reset. The other way round, the closer could finish between
  // the two lines, read false and fail a close that waited properly.
  guard_released = true;
  guard.reset();
  closer.join();
  EXPECT_TRUE(released_before_drained);

  EXPECT_FALSE(managed_root_enter(handle)) << "the old generation is refused after closing";
  EXPECT_FALSE(managed_root_handle_new(store, 2));
  // Asks with generation 2, the current one after the close, so the refusal is due to the closed
  // store and not to a stale number.
  auto claimed_again = managed_root_claim_exit(store, 2);
  ASSERT_FALSE(claimed_again);
  EXPECT_TRUE(
      decided_in(claimed_again.error(), "managed_root_store.cc", "managed_root_claim_exit", "the store is closed"));
  auto closed_again = managed_root_close(store, *claim);
  ASSERT_FALSE(closed_again);
  EXPECT_EQ(closed_again.error(), InstallOutcome::Conflict);
  EXPECT_TRUE(
      decided_in(closed_again.error(), "managed_root_store.cc", "managed_root_wait_drained", "the store is closed"));
  EXPECT_EQ(store->lock().lock().value()->generation, 2u);
}

TEST_F(ManagedRootStoreTest, CloseIsRefusedWhileARegistrationIsHeld) {
  auto registration = managed_root_register(store, 1);
  ASSERT_TRUE(registration);
  EXPECT_EQ(registration->number(), 1u);
  auto claim = managed_root_claim_exit(store, 1).value();
  // A held registration makes the close return a refusal at once. If it waited as it does for
  // guards, this single thread would never reach the line that releases the registration.
  EXPECT_FALSE(managed_root_close(store, claim));
  EXPECT_TRUE(managed_root_unregister(std::move(*registration)));
  // The refused close did not use up the claim; the same one works once the registration is
  // returned.
  EXPECT_TRUE(managed_root_close(store, claim));
}

TEST_F(ManagedRootStoreTest, ALostRegistrationRefusesRegistrationsAndTheClose) {
  EXPECT_TRUE(managed_root_unregister(managed_root_register(store, 1).value()));
  // A registration whose number was released already is refused, and counts as lost.
  EXPECT_FALSE(managed_root_unregister(ManagedRootRegistration(store, 1, 1)));
  auto registered = managed_root_register(store, 1);
  ASSERT_FALSE(registered);
  EXPECT_TRUE(
      decided_in(registered.error(), "managed_root_store.cc", "managed_root_register", "a registration was lost"));
  // After a loss the exit can still be claimed, but the close is refused even though no
  // registration is held any more.
  auto claim = managed_root_claim_exit(store, 1).value();
  EXPECT_FALSE(managed_root_close(store, claim));
}

// Only managed_root_unregister returns a registration properly. Letting it go out of scope has the
// same effect as losing it: the store takes no further ones.
TEST_F(ManagedRootStoreTest, DroppingARegistrationLosesIt) {
  { auto dropped = managed_root_register(store, 1); }
  auto registered = managed_root_register(store, 1);
  ASSERT_FALSE(registered);
  EXPECT_TRUE(
      decided_in(registered.error(), "managed_root_store.cc", "managed_root_register", "a registration was lost"));
}

TEST_F(ManagedRootStoreTest, ALeaseReentersWhileClosingButNotOnceClosed) {
  auto registration = managed_root_register(store, 1).value();
  // The lease refers to the registration without keeping it alive. Once that is released below,
  // the lease admits nobody.
  auto lease = managed_root_weak_handle_new(registration);
  const JournalTicket ticket{handle.root_path, store, 3, 1};
  EXPECT_FALSE(managed_root_reenter(handle, *lease, ticket)) << "no ticket bound yet";
  // The first recording binds the ticket, and recording the same one again is accepted. A ticket
  // with 4 or 0 in place of 3 is a different one and is refused.
  EXPECT_TRUE(journal_ticket_record(*lease, ticket));
  EXPECT_TRUE(journal_ticket_record(*lease, JournalTicket{handle.root_path + "/", store, 3, 1}))
      << "the same ticket under another spelling of the path";
  EXPECT_FALSE(journal_ticket_record(*lease, JournalTicket{handle.root_path, store, 4, 1}));
  EXPECT_FALSE(journal_ticket_record(*lease, JournalTicket{handle.root_path, store, 0, 1}));

  auto claim = managed_root_claim_exit(store, 1).value();
  EXPECT_FALSE(managed_root_enter(handle));
  // Closing bars plain entries, but a lease with its bound ticket still gets in, and the guard it
  // yields counts as an active user like the others.
  ManagedRootGuard reentered = managed_root_reenter(handle, *lease, ticket);
  ASSERT_TRUE(reentered);
  EXPECT_EQ(active_users(*store), 1u);
  EXPECT_FALSE(managed_root_reenter(handle, *lease, JournalTicket{handle.root_path, store, 4, 1}));
  EXPECT_FALSE(managed_root_reenter(handle, *lease, JournalTicket{"/elsewhere", store, 3, 1}));
  // The close below waits for guards on this same thread, so keeping this one would block the test
  // for ever.
  reentered.reset();

  EXPECT_TRUE(managed_root_unregister(std::move(registration)));
  EXPECT_FALSE(managed_root_reenter(handle, *lease, ticket)) << "the registration was released";
  ASSERT_TRUE(managed_root_close(store, claim));
  EXPECT_FALSE(managed_root_reenter(handle, *lease, ticket));
}

TEST_F(ManagedRootStoreTest, GuardMatchingTellsThisRootsGuardFromAnothers) {
  ManagedRootGuard guard = managed_root_enter(handle);
  // A guard of this root is handed back as it is, without a second entry. With the generation
  // changed to 2 the same guard no longer matches.
  EXPECT_EQ(managed_root_guard_matches(handle, guard), guard);
  ManagedRootHandle stale = handle;
  stale.generation = 2;
  EXPECT_FALSE(managed_root_guard_matches(stale, guard));
  // An empty weak pointer offers no guard to match, so the root is entered anew. That gives a
  // distinct guard and raises the count to 2.
  ManagedRootGuard fresh = managed_root_guard_matches(handle, std::weak_ptr<ManagedRootGuardState>());
  ASSERT_TRUE(fresh);
  EXPECT_NE(fresh, guard);
  EXPECT_EQ(active_users(*store), 2u);
}

TEST_F(ManagedRootStoreTest, ARootThatNoLongerVerifiesCannotBeEntered) {
  // The layout is verified on entry, and a missing staging directory fails it. The failed entry
  // leaves no count behind, and the refusal is not remembered: with the directory back, entering
  // works again.
  fs::rename(root / "staging", root / "staging-moved");
  EXPECT_FALSE(managed_root_enter(handle));
  EXPECT_EQ(active_users(*store), 0u);
  fs::rename(root / "staging-moved", root / "staging");
  EXPECT_TRUE(managed_root_enter(handle));
}

TEST_F(ManagedRootStoreTest, AGoneStoreCannotBeEntered) {
  // The handle does not own the store, so dropping the fixture's pointer is enough to make it go
  // away.
  store.reset();
  EXPECT_FALSE(managed_root_enter(handle));
  EXPECT_FALSE(managed_root_store_upgrade(handle));
}

TEST_F(ManagedRootStoreTest, EntriesRegistrationsAndExitFromManyThreads) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 200;
  std::atomic<int> entered_after_close{0};
  std::atomic<bool> closed{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        // The guard is still held when closed is read. One taken before the close would have kept
        // it from finishing, so seeing true here means an entry got in after it.
        if (auto guard = managed_root_enter(handle); guard && closed.load()) ++entered_after_close;
        if (auto registration = managed_root_register(store, 1)) (void)managed_root_unregister(std::move(*registration));
      }
    });
  }
  auto claim = managed_root_claim_exit(store, 1).value();
  const bool close_result = managed_root_close(store, claim).has_value();
  closed = close_result;
  for (auto& thread : threads) thread.join();
  // The first close is refused if some thread holds a registration at that moment. After the join
  // none is left, so a second try must succeed. It is made only when the first failed, since
  // closing a closed store is refused.
  EXPECT_TRUE(close_result || managed_root_close(store, claim));
  EXPECT_EQ(entered_after_close.load(), 0);
  EXPECT_EQ(active_users(*store), 0u);
  // The threads returned each registration they were given, also those taken just before the
  // claim, so none may count as lost.
  EXPECT_FALSE(store->lock().lock().value()->registration_lost);
}

// The identity here is made up and no such build is installed: the record keeps what it is given
// and does not look at the disk.
class CurrentInstallRecordTest : public UpdateTest {
 protected:
  std::shared_ptr<ManagedRootStore> store = make_store(files);
  std::unique_ptr<ManagedRootContext> context = make_context(store);
  records::InstalledIdentity build{"corvane-overlay", "1.2.3", 7, std::string(64, 'a'), 10, {1, 2}};
};

TEST_F(CurrentInstallRecordTest, UserRunStatesFollowTheirTable) {
  CurrentInstallRecord& record = context->record();
  EXPECT_EQ(current_install_state_read(*context), UserRunState::Idle);
  auto first = user_run_reserve(record, build);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, 1u);
  EXPECT_EQ(user_run_reserve(record, build).error(), InstallOutcome::Conflict) << "only from idle";
  EXPECT_EQ(record.lock().lock().value()->user_run_identity, build);

  // The rows build on one another, starting from Reserved under number 1. Number 2 is stale, and
  // so is a return to Reserved, which only a reservation can set; both leave the state as it was.
  // Then the run goes through Running and Stopping back to Idle.
  struct Step {
    std::uint64_t number;
    UserRunState state;
    UserRunChange expected;
    UserRunState after;
  } steps[] = {
      {2, UserRunState::Running, UserRunChange::Stale, UserRunState::Reserved},
      {1, UserRunState::Reserved, UserRunChange::Stale, UserRunState::Reserved},
      {1, UserRunState::Running, UserRunChange::Ok, UserRunState::Running},
      {1, UserRunState::Stopping, UserRunChange::Ok, UserRunState::Stopping},
      {1, UserRunState::Idle, UserRunChange::Ok, UserRunState::Idle},
  };
  for (const auto& step : steps) {
    EXPECT_EQ(user_run_set(record, step.number, step.state), step.expected);
    EXPECT_EQ(current_install_state_read(*context), step.after);
  }
  EXPECT_FALSE(record.lock().lock().value()->user_run_identity) << "idle clears the identity";

  auto second = user_run_reserve(record, build);
  ASSERT_TRUE(second);
  // Unknown can be entered straight from Reserved. After that neither a set with the right number
  // nor a new reservation leads out of it.
  EXPECT_EQ(user_run_set(record, *second, UserRunState::Unknown), UserRunChange::Ok);
  for (UserRunState state : {UserRunState::Idle, UserRunState::Running, UserRunState::Stopping, UserRunState::Unknown})
    EXPECT_EQ(user_run_set(record, *second, state), UserRunChange::Stale) << "unknown is final";
  EXPECT_EQ(user_run_reserve(record, build).error(), InstallOutcome::Conflict);
  EXPECT_EQ(current_install_state_read(*context), UserRunState::Unknown);
}

TEST_F(CurrentInstallRecordTest, SubscribersWakeAtEveryChange) {
  // Taken before the thread starts, so its version is older than either change and neither can be
  // missed.
  auto subscription = current_install_subscribe(*context);
  ASSERT_TRUE(subscription);
  std::thread launcher([&] {
    auto number = user_run_reserve(context->record(), build).value();
    (void)user_run_set(context->record(), number, UserRunState::Running);
  });
  std::uint64_t version = subscription->version;
  UserRunState seen = UserRunState::Idle;
  while (seen != UserRunState::Running) {
    // Waits for something newer than the last version seen. The two changes may arrive as one
    // wake-up, so the loop looks at the state and does not count wake-ups; the deadline keeps a
    // lost wake-up from hanging the test.
    auto changed = subscription->changes->wait_changed(version, std::chrono::steady_clock::now() + std::chrono::seconds(30));
    ASSERT_TRUE(changed);
    version = changed->version;
    seen = current_install_state_read(*context).value();
  }
  launcher.join();
}

TEST_F(CurrentInstallRecordTest, ExclusiveSectionHoldsTheInstallLockAndNeedsIdleWhenAsked) {
  bool ran = false;
  auto outcome = managed_root_exclusive(*context, IdleRequirement::Required, [&](ExclusiveScope& scope) {
    ran = true;
    EXPECT_EQ(scope.record.user_run, UserRunState::Idle);
    const std::string_view id = storage::kManagedInstallLockId;
    // Tries for the same lock from inside the section; getting it would mean the section runs
    // without it.
    auto second = storage::acquire_named_lock(files, clock, root, storage::kManagedInstallLock.kind,
                                              bytes_of(id), 0);
    EXPECT_FALSE(second) << "the section holds ManagedInstall";
    return InstallOutcome::Ok;
  });
  EXPECT_EQ(outcome, InstallOutcome::Ok);
  EXPECT_TRUE(ran);
  EXPECT_EQ(active_users(*store), 0u);

  (void)user_run_reserve(context->record(), build);
  // The record is now Reserved, so a section that requires Idle is refused. Without that
  // requirement it runs, and the callback's Storage comes back unchanged, which an Ok would not
  // have shown as clearly.
  EXPECT_EQ(managed_root_exclusive(*context, IdleRequirement::Required, [](ExclusiveScope&) { return InstallOutcome::Ok; }),
            InstallOutcome::Conflict);
  EXPECT_EQ(
      managed_root_exclusive(*context, IdleRequirement::NotRequired, [](ExclusiveScope&) { return InstallOutcome::Storage; }),
      InstallOutcome::Storage);

  // With versions moved away the root no longer verifies. The callback would answer Ok, so
  // Verification can only come from the section itself.
  fs::rename(root / "versions", root / "versions-moved");
  EXPECT_EQ(
      managed_root_exclusive(*context, IdleRequirement::NotRequired, [](ExclusiveScope&) { return InstallOutcome::Ok; }),
      InstallOutcome::Verification);
}

}  // namespace
}  // namespace zel::update
