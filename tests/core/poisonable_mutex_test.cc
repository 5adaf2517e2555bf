#include "core/poisonable_mutex.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

namespace zel {
namespace {

struct Account {
  int balance = 0;
  int pending = 0;
};

TEST(PoisonableMutex, ExceptionThroughHolderRefusesLaterLockers) {
  PoisonableMutex<Account> account;
  // The throw happens on another thread, caught at its top as a task's would be.
  std::thread([&] {
    try {
      auto guard = account.lock();
      ASSERT_TRUE(guard.has_value());
      (*guard)->pending = 5;
      throw std::runtime_error("half-way through a transfer");
    } catch (const std::runtime_error&) {
    }
  }).join();

  EXPECT_TRUE(account.is_poisoned());
  auto refused = account.lock();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), SyncError::Poisoned);
  // Still refused later: poisoning is for good.
  EXPECT_FALSE(account.lock().has_value());

  // The escape hatch shows the half-changed state, and poisoning survives it.
  auto inspected = account.lock_ignoring_poison();
  EXPECT_EQ(inspected->pending, 5);
  EXPECT_TRUE(account.is_poisoned());
}

// Ways of holding the lock that end without an exception unwinding through the guard.
TEST(PoisonableMutex, GuardsReleasedWithoutUnwindingDoNotPoison) {
  struct UsesLockWhileUnwinding {
    PoisonableMutex<Account>& account;
    ~UsesLockWhileUnwinding() {
      // Taken and released normally while another exception is in flight.
      if (auto guard = account.lock()) (*guard)->balance += 1;
    }
  };

  PoisonableMutex<Account> account;
  { (*account.lock())->balance = 10; }
  EXPECT_FALSE(account.is_poisoned()) << "plain release";

  {
    auto guard = account.lock();
    try {
      throw std::runtime_error("handled while holding");
    } catch (const std::runtime_error&) {
    }
  }
  EXPECT_FALSE(account.is_poisoned()) << "exception caught inside the guard's scope";

  try {
    UsesLockWhileUnwinding user{account};
    throw std::runtime_error("unrelated failure");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(account.is_poisoned()) << "guard used inside a destructor during unwinding";

  auto guard = account.lock();
  ASSERT_TRUE(guard.has_value());
  EXPECT_EQ((*guard)->balance, 11);
}

TEST(PoisonableMutex, WaitReleasesTheLockUntilTheConditionHolds) {
  PoisonableMutex<Account> account;
  std::condition_variable settled;
  std::thread payer([&] {
    auto guard = account.lock();
    (*guard)->balance = 10;
    settled.notify_all();
  });
  {
    auto guard = account.lock();
    ASSERT_TRUE(guard.has_value());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    EXPECT_TRUE(guard->wait_until(settled, deadline, [&] { return (**guard).balance == 10; }));
    // Nothing changes it again: the short wait runs out with the condition still false.
    EXPECT_FALSE(guard->wait_until(settled, std::chrono::steady_clock::now() + std::chrono::milliseconds(5),
                                   [&] { return (**guard).balance == 20; }));
  }
  payer.join();
}

TEST(PoisonableMutex, HoldersExcludeEachOther) {
  PoisonableMutex<Account> account;
  constexpr int kThreads = 4, kRounds = 20'000;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&] {
        for (int i = 0; i < kRounds; ++i) {
          auto guard = account.lock();
          // Two separate writes: an interleaving holder would see them apart.
          (*guard)->pending = (*guard)->balance + 1;
          (*guard)->balance = (*guard)->pending;
        }
      });
  }
  EXPECT_EQ((*account.lock())->balance, kThreads * kRounds);
}

}  // namespace
}  // namespace zel
