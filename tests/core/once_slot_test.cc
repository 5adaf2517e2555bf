/*
 * Checks that a slot keeps the first value it is given, first from one thread and then with eight
 * threads that set and read at once, over fifty rounds. The threads write their outcomes to their
 * own vector elements, which are read only after the inner scope has joined them.
 */
#include "core/once_slot.h"

#include <gtest/gtest.h>

#include <barrier>
#include <string>
#include <thread>
#include <vector>

namespace zel {
namespace {

TEST(OnceSlot, SecondSetIsRefusedAndFirstValueStays) {
  OnceSlot<std::string> slot;
  EXPECT_EQ(slot.get(), nullptr);
  EXPECT_TRUE(slot.set("first").has_value());
  EXPECT_EQ(slot.set("second"), unexpected(SyncError::AlreadySet));
  ASSERT_NE(slot.get(), nullptr);
  EXPECT_EQ(*slot.get(), "first");
}

TEST(OnceSlot, RacingSettersAndReadersAgreeOnOneValue) {
  constexpr int kThreads = 8;
  for (int round = 0; round < 50; ++round) {
    OnceSlot<std::string> slot;
    std::barrier start(kThreads);
    // An int per thread and not a bool: elements of vector<bool> share bytes, so writing
    // neighbours from two threads would be a race.
    std::vector<int> accepted(kThreads, 0);
    std::vector<std::string> seen(kThreads);
    {
      std::vector<std::jthread> threads;
      for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] {
          start.arrive_and_wait();
          // Odd threads read first: before any set they see nothing, never a half-built value.
          if (i % 2 == 1) {
            if (const std::string* early = slot.get()) {
              EXPECT_EQ(early->size(), std::string("value-0").size());
            }
          }
          accepted[i] = slot.set("value-" + std::to_string(i)).has_value();
          // Whether it won or lost, once set() has answered the value is there.
          const std::string* after = slot.get();
          ASSERT_NE(after, nullptr);
          seen[i] = *after;
        });
    }
    // The index names the setter of the stored value only because the count is asserted to be one
    // before it is used.
    int winners = 0, winner = -1;
    for (int i = 0; i < kThreads; ++i)
      if (accepted[i]) ++winners, winner = i;
    ASSERT_EQ(winners, 1);
    EXPECT_EQ(*slot.get(), "value-" + std::to_string(winner));
    for (const auto& value : seen) EXPECT_EQ(value, *slot.get());
  }
}

}  // namespace
}  // namespace zel
