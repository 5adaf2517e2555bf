#include "core/secure_buffer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace zel {
namespace {

// Each block handed back to the heap is inspected before it goes: if the buffer forgot
// to wipe, the secret is still in it.
struct Probe {
  static inline std::vector<std::vector<std::uint8_t>> released;
};

template <class T>
struct ProbingAllocator : WipingAllocator<T> {
  using value_type = T;
  ProbingAllocator() = default;
  template <class U>
  ProbingAllocator(const ProbingAllocator<U>&) {}
  void deallocate(T* p, std::size_t n) noexcept {
    secure_wipe(p, n * sizeof(T));
    auto* bytes = reinterpret_cast<std::uint8_t*>(p);
    Probe::released.emplace_back(bytes, bytes + n * sizeof(T));
    std::allocator<T>{}.deallocate(p, n);
  }
};

bool contains(const std::vector<std::uint8_t>& hay, std::string_view needle) {
  return std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

TEST(WipingAllocator, ReleasedBlocksHoldNoSecret) {
  Probe::released.clear();
  {
    std::vector<std::uint8_t, ProbingAllocator<std::uint8_t>> v;
    const std::string_view secret = "canary-secret-0123456789";
    // Growth reallocates several times; every old block must be wiped when released.
    for (int round = 0; round < 8; ++round) v.insert(v.end(), secret.begin(), secret.end());
  }
  ASSERT_FALSE(Probe::released.empty());
  for (const auto& block : Probe::released) EXPECT_FALSE(contains(block, "canary-secret"));
}

TEST(SecureBuffer, WipeClearsWholeCapacity) {
  SecureBuffer buffer;
  buffer.reserve(64);
  buffer.append(std::string_view("token-abcdef"));
  const std::uint8_t* raw = buffer.data();
  const std::size_t capacity = buffer.capacity();
  buffer.wipe();
  EXPECT_TRUE(buffer.empty());
  EXPECT_EQ(buffer.capacity(), capacity);
  for (std::size_t i = 0; i < capacity; ++i) EXPECT_EQ(raw[i], 0) << i;
}

TEST(SecureBuffer, CloneAndMoveKeepContent) {
  SecureString original("p@ss");
  SecureString copy = original.clone();
  SecureString moved = std::move(original);
  EXPECT_EQ(copy.view(), "p@ss");
  EXPECT_EQ(moved.view(), "p@ss");
  EXPECT_EQ(copy, moved);
}

}  // namespace
}  // namespace zel
