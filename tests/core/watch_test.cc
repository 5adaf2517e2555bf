#include "core/watch.h"

#include <gtest/gtest.h>

#include <latch>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/waits.h"

namespace zel {
namespace {

using namespace std::chrono_literals;

constexpr int kWaiters = 6;

using testing::in;

// Starts kWaiters threads that each wait for a change after `since`, noting what they got
// and whether they woke before their deadline (a waiter that was never woken still finds
// the change when its deadline ends the wait, so only the time tells).
struct Waiters {
  Waiters(const Watch<std::string>& watch, std::uint64_t since)
      : deadline(in(10s)), results(kWaiters, unexpected(SyncError::Stopped)), woke_in_time(kWaiters, 0) {
    for (int i = 0; i < kWaiters; ++i)
      threads.emplace_back([&, i] {
        started.count_down();
        results[i] = watch.wait_changed(since, deadline);
        woke_in_time[i] = std::chrono::steady_clock::now() < deadline;
      });
    started.wait();
    // The waits compare versions, so a late waiter still passes; the pause only makes it
    // likely that every waiter is asleep when the change comes, which is what a wake-one
    // fault would miss.
    std::this_thread::sleep_for(20ms);
  }
  void join() { threads.clear(); }

  const Clock::SteadyTime deadline;
  std::vector<Result<Watch<std::string>::Snapshot, SyncError>> results;
  std::vector<char> woke_in_time;  // not vector<bool>: each thread writes its own element
  std::latch started{kWaiters};
  std::vector<std::jthread> threads;
};

TEST(Watch, OneChangeWakesEveryWaiter) {
  Watch<std::string> watch("idle");
  Waiters waiters(watch, watch.read().version);
  ASSERT_EQ(watch.set("checking"), 1u);
  waiters.join();
  for (int i = 0; i < kWaiters; ++i) {
    const auto& got = waiters.results[i];
    ASSERT_TRUE(got.has_value()) << kSyncErrorWords.to_string(got.error());
    EXPECT_EQ(got->value, "checking");
    EXPECT_EQ(got->version, 1u);
    EXPECT_TRUE(waiters.woke_in_time[i]) << i;
  }
}

TEST(Watch, CloseWakesEveryWaiter) {
  Watch<std::string> watch("idle");
  Waiters waiters(watch, watch.read().version);
  watch.close();
  waiters.join();
  for (int i = 0; i < kWaiters; ++i) {
    EXPECT_EQ(waiters.results[i], unexpected(SyncError::Closed));
    EXPECT_TRUE(waiters.woke_in_time[i]) << i;
  }
}

TEST(Watch, VersionsAndClosing) {
  Watch<std::string> watch("a");
  EXPECT_EQ(watch.set("b"), 1u);
  EXPECT_EQ(watch.modify([](std::string& s) { s += "c"; }), 2u);
  const auto seen = watch.read();
  EXPECT_EQ(seen.value, "bc");
  EXPECT_EQ(seen.version, 2u);

  // A change the reader has not seen is answered at once.
  auto missed = watch.wait_changed(1, in(10s));
  ASSERT_TRUE(missed.has_value());
  EXPECT_EQ(missed->version, 2u);

  EXPECT_EQ(watch.wait_changed(2, in(30ms)), unexpected(SyncError::TimedOut));

  ASSERT_TRUE(watch.set("d"));
  watch.close();
  EXPECT_EQ(watch.set("e"), unexpected(SyncError::Closed));
  // The last change before closing is still delivered; after it, Closed without waiting.
  auto last = watch.wait_changed(2);
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->value, "d");
  EXPECT_EQ(watch.wait_changed(last->version), unexpected(SyncError::Closed));
  EXPECT_EQ(watch.read().value, "d");
}

TEST(Watch, ThrowingChangeStillCountsAsChange) {
  Watch<std::string> watch("abc");
  EXPECT_THROW(discard_failure(watch.modify([](std::string& s) {
                 s.pop_back();
                 throw std::runtime_error("failed half-way");
               }),
                               "the change throws before anything is answered"),
               std::runtime_error);
  // Waiters must not keep trusting version 0: the value did change.
  auto got = watch.wait_changed(0, in(10s));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->value, "ab");
}

TEST(Watch, StopTokenEndsTheWait) {
  Watch<int> watch(0);
  std::stop_source stop;
  std::jthread waiter([&] { EXPECT_EQ(watch.wait_changed(0, kNoDeadline, stop.get_token()), unexpected(SyncError::Stopped)); });
  stop.request_stop();
}

}  // namespace
}  // namespace zel
