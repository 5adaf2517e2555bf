/*
 * Tests a bounded channel through its two operations: try_send(), which answers at once, and
 * receive(), which waits until a deadline. The first tests use one thread to pin down capacity,
 * order and draining after close. The others add threads to show what ends a blocked receive and
 * that competing senders lose nothing. Generous deadlines keep a broken wait from hanging the run.
 */
#include "core/channel.h"

#include <gtest/gtest.h>

#include <latch>
#include <thread>
#include <utility>
#include <vector>

#include "support/waits.h"

namespace zel {
namespace {

using namespace std::chrono_literals;

using testing::in;

TEST(Channel, NinthSendIntoEightIsRefusedUntilOneReceive) {
  Channel<int> channel(8);
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(channel.try_send(i).has_value()) << i;
  EXPECT_EQ(channel.try_send(8), unexpected(SyncError::Full));

  EXPECT_EQ(channel.receive(in(1s)), 0);
  EXPECT_TRUE(channel.try_send(8).has_value());
  EXPECT_EQ(channel.try_send(9), unexpected(SyncError::Full));
  // Values come out in the order they were accepted, and the refused 9 left no trace.
  for (int i = 1; i <= 8; ++i) EXPECT_EQ(channel.receive(in(1s)), i);
}

TEST(Channel, CloseRefusesSendsAndStillDrains) {
  Channel<int> channel(4);
  ASSERT_TRUE(channel.try_send(1).has_value());
  ASSERT_TRUE(channel.try_send(2).has_value());
  channel.close();
  EXPECT_EQ(channel.try_send(3), unexpected(SyncError::Closed));
  EXPECT_EQ(channel.receive(in(1s)), 1);
  EXPECT_EQ(channel.receive(in(1s)), 2);
  // Drained and closed: answered at once, not at the deadline.
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(channel.receive(in(10s)), unexpected(SyncError::Closed));
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
}

TEST(Channel, BlockedReceiverEnds) {
  struct Case {
    const char* name;
    void (*end)(Channel<int>&, std::stop_source&);
    Result<int, SyncError> want;
  };
  const Case cases[] = {
      {"send", [](Channel<int>& c, std::stop_source&) { ASSERT_TRUE(c.try_send(7).has_value()); }, 7},
      {"close", [](Channel<int>& c, std::stop_source&) { c.close(); }, unexpected(SyncError::Closed)},
      {"stop", [](Channel<int>&, std::stop_source& s) { s.request_stop(); }, unexpected(SyncError::Stopped)},
  };
  for (const auto& c : cases) {
    Channel<int> channel(1);
    std::stop_source stop;
    // No case expects Full, so a receiver that never stored its answer cannot pass by accident.
    Result<int, SyncError> got = unexpected(SyncError::Full);
    bool woke_in_time = false;
    {
      // The block matters: leaving it joins the receiver, so got and woke_in_time are read only
      // after the thread has finished writing them. The latch is declared first and therefore
      // outlives the thread that counts it down.
      std::latch started(1);
      std::jthread receiver([&] {
        const auto deadline = in(10s);
        started.count_down();
        got = channel.receive(deadline, stop.get_token());
        // The deadline ends a forgotten wait with the same answer; only the time tells.
        woke_in_time = std::chrono::steady_clock::now() < deadline;
      });
      started.wait();
      std::this_thread::sleep_for(20ms);  // likely asleep in receive() by now; correct either way
      c.end(channel, stop);
    }
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_TRUE(woke_in_time) << c.name;
  }
  Channel<int> quiet(1);
  EXPECT_EQ(quiet.receive(in(30ms)), unexpected(SyncError::TimedOut));
}

TEST(Channel, ManyProducersKeepTheirOwnOrder) {
  constexpr int kProducers = 4, kEach = 2'000;
  Channel<std::pair<int, int>> channel(8);
  std::vector<std::jthread> producers;
  for (int p = 0; p < kProducers; ++p)
    producers.emplace_back([&, p] {
      // The index advances only after an accepted send, so a value refused because the channel is
      // full is offered again and none is skipped.
      for (int i = 0; i < kEach;) {
        auto sent = channel.try_send({p, i});
        if (sent) ++i;
        else if (sent.error() == SyncError::Closed) return;
        else std::this_thread::yield();
      }
    });
  std::vector<int> next(kProducers, 0);
  for (int n = 0; n < kProducers * kEach; ++n) {
    auto got = channel.receive(in(10s));
    if (!got) {
      // With nobody receiving, the producers would retry on a full channel forever, and the joins
      // on leaving the test would never return.
      channel.close();  // lets the producers give up
      FAIL() << kSyncErrorWords.to_string(got.error());
    }
    auto [producer, index] = *got;
    // Each producer has its own expected index, so a lost, repeated or reordered value shows up
    // however the producers interleave.
    EXPECT_EQ(index, next[producer]++) << "producer " << producer;
  }
  EXPECT_EQ(channel.receive(in(10ms)), unexpected(SyncError::TimedOut));
}

}  // namespace
}  // namespace zel
