#include "core/fifo_lock.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "core/fifo_lock_asio.h"

namespace zel {
namespace {

using namespace std::chrono_literals;

// Polls a condition that has no wait of its own (how many are in line), up to 10 s.
bool eventually(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// Records who held the permit, in order.
struct Turns {
  void take(int who) {
    std::lock_guard<std::mutex> lock(mutex);
    order.push_back(who);
  }
  std::mutex mutex;
  std::vector<int> order;
};

TEST(FifoLock, GrantsInArrivalOrderToBlockingAndCallbackWaiters) {
  constexpr int kWaiters = 8;
  FifoLock lock;
  Turns turns;
  std::optional<FifoLock::Permit> held = lock.acquire();
  std::vector<std::jthread> threads;
  for (int i = 0; i < kWaiters; ++i) {
    if (i % 2 == 0) {
      threads.emplace_back([&, i] {
        auto permit = lock.acquire();
        turns.take(i);
      });
    } else {
      lock.acquire_then([&, i](FifoLock::Permit) { turns.take(i); });
    }
    // The next waiter arrives only once this one is in line.
    ASSERT_TRUE(eventually([&] { return lock.waiting() == static_cast<std::size_t>(i + 1); })) << i;
  }
  held.reset();
  threads.clear();
  EXPECT_EQ(turns.order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_TRUE(lock.acquire(std::chrono::steady_clock::now()).has_value()) << "the last permit was not released";
}

// A waiter that gives up must leave the line: were it granted later, the permit would
// go to no one and the lock would stay held for good.
TEST(FifoLock, WaiterThatGivesUpLeavesTheLine) {
  struct Case {
    const char* name;
    std::chrono::milliseconds patience;
    bool stop;
    SyncError want;
  };
  const Case cases[] = {{"deadline", 100ms, false, SyncError::TimedOut},
                        {"stop token", 0ms, true, SyncError::Stopped}};
  for (const auto& c : cases) {
    FifoLock lock;
    std::optional<FifoLock::Permit> held = lock.acquire();
    std::stop_source stop;
    std::atomic<bool> gave_up = false;
    Result<FifoLock::Permit, SyncError> first = unexpected(SyncError::Full);
    std::jthread impatient([&] {
      const auto deadline = c.stop ? kNoDeadline : std::chrono::steady_clock::now() + c.patience;
      first = lock.acquire(deadline, stop.get_token());
      gave_up = true;
    });
    // A slow machine may let the deadline pass first; the test still holds then.
    ASSERT_TRUE(eventually([&] { return lock.waiting() == 1 || gave_up; })) << c.name;

    std::optional<FifoLock::Permit> second;
    lock.acquire_then([&](FifoLock::Permit p) { second = std::move(p); });
    if (c.stop) stop.request_stop();
    impatient.join();
    EXPECT_EQ(first, unexpected(c.want)) << c.name;
    EXPECT_EQ(lock.waiting(), 1u) << c.name;

    held.reset();
    EXPECT_TRUE(second.has_value()) << c.name;
    second.reset();
    EXPECT_TRUE(lock.acquire(std::chrono::steady_clock::now()).has_value()) << c.name;
  }
}

TEST(FifoLock, ATryNeverWaitsNorOvertakes) {
  FifoLock lock;
  std::optional<FifoLock::Permit> held = lock.try_acquire();
  ASSERT_TRUE(held.has_value()) << "a free lock is granted";
  EXPECT_FALSE(lock.try_acquire().has_value()) << "a held lock is refused at once";

  std::optional<FifoLock::Permit> waiter;
  lock.acquire_then([&](FifoLock::Permit p) { waiter = std::move(p); });
  held.reset();
  ASSERT_TRUE(waiter.has_value()) << "the release went to the waiter";
  EXPECT_FALSE(lock.try_acquire().has_value());

  // Held with someone in line: refused too, and the release serves the line first.
  std::optional<FifoLock::Permit> second;
  lock.acquire_then([&](FifoLock::Permit p) { second = std::move(p); });
  EXPECT_EQ(lock.waiting(), 1u);
  EXPECT_FALSE(lock.try_acquire().has_value());
  waiter.reset();
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(lock.try_acquire().has_value());
  second.reset();
  EXPECT_TRUE(lock.try_acquire().has_value()) << "the last permit was not released";
}

TEST(FifoLock, HoldersExcludeEachOther) {
  FifoLock lock;
  int inside = 0, most_inside = 0, total = 0;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([&] {
        for (int i = 0; i < 2'000; ++i) {
          auto permit = lock.acquire();
          most_inside = std::max(most_inside, ++inside);
          ++total;
          --inside;
        }
      });
  }
  EXPECT_EQ(most_inside, 1);
  EXPECT_EQ(total, 8'000);
}

TEST(FifoLock, CoroutinesAwaitInArrivalOrder) {
  FifoLock lock;
  asio::io_context context;
  Turns turns;
  std::optional<FifoLock::Permit> held = lock.acquire();
  for (int i = 0; i < 3; ++i)
    asio::co_spawn(
        context,
        [&, i]() -> asio::awaitable<void> {
          FifoLock::Permit permit = co_await async_acquire(lock, asio::use_awaitable);
          turns.take(i);
        },
        asio::detached);
  context.poll();  // each coroutine runs to its wait, in spawn order
  ASSERT_EQ(lock.waiting(), 3u);
  // A blocking caller arriving now waits behind the coroutines.
  std::jthread late([&] {
    auto permit = lock.acquire();
    turns.take(3);
  });
  ASSERT_TRUE(eventually([&] { return lock.waiting() == 4; }));

  held.reset();
  context.restart();  // poll() may have stopped it for want of ready work
  context.run();
  late.join();
  EXPECT_EQ(turns.order, (std::vector<int>{0, 1, 2, 3}));
}

}  // namespace
}  // namespace zel
