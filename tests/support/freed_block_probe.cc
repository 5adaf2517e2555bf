/*
 * Replaces the global operator new and delete so that freed blocks can be searched. The new forms
 * end in malloc() or aligned_alloc(); the delete forms all go through release(), which scans the
 * block and then frees it. A FreedBlockProbe has no members: its constructor and destructor switch
 * the shared atomics that scan() reads, so a second live probe would overwrite the first one's
 * pattern and count.
 */
#include "support/freed_block_probe.h"

#include <malloc.h>
#include <string.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace zel::testing {
namespace {

// Null means not armed. Atomics, since any thread may delete a block while a probe is set up.
std::atomic<const char*> g_pattern{nullptr};
std::atomic<std::size_t> g_pattern_size{0};
std::atomic<std::size_t> g_hits{0};

void scan(void* block) noexcept {
  // Pairs with the release store in the constructor: a thread that sees the pattern also sees its
  // size, so the size can be read relaxed.
  const char* pattern = g_pattern.load(std::memory_order_acquire);
  if (block == nullptr || pattern == nullptr) return;
  // The whole usable block, not only what was asked for: a string that shrank or a
  // vector that was cleared keeps its old bytes past its size.
  const std::size_t size = malloc_usable_size(block);
  // Counts blocks, not occurrences: a block holding the pattern twice adds one.
  if (memmem(block, size, pattern, g_pattern_size.load(std::memory_order_relaxed)) != nullptr)
    g_hits.fetch_add(1, std::memory_order_relaxed);
}

void* allocate(std::size_t size) {
  // malloc(0) may return null, which would look like exhausted memory.
  if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
  throw std::bad_alloc();
}

void* allocate_aligned(std::size_t size, std::align_val_t alignment) {
  const auto align = static_cast<std::size_t>(alignment);
  // Rounds up to a multiple of the alignment for aligned_alloc(): 40 bytes at 32 become 71 / 32 *
  // 32 = 64. Size 0 stays 0 and is replaced by one full alignment unit below.
  const std::size_t rounded = (size + align - 1) / align * align;
  if (void* block = std::aligned_alloc(align, rounded == 0 ? align : rounded)) return block;
  throw std::bad_alloc();
}

void release(void* block) noexcept {
  // Must come before free(), after which the contents may no longer be read.
  scan(block);
  std::free(block);
}

}  // namespace

FreedBlockProbe::FreedBlockProbe(std::string_view pattern) {
  g_hits.store(0);
  g_pattern_size.store(pattern.size());
  // Stored last, since this is what arms the probe: count and size are in place by then.
  g_pattern.store(pattern.data(), std::memory_order_release);
}

// Clears only the pattern; the count stays until the next probe resets it.
FreedBlockProbe::~FreedBlockProbe() { g_pattern.store(nullptr, std::memory_order_release); }

std::size_t FreedBlockProbe::hits() const { return g_hits.load(); }

}  // namespace zel::testing

void* operator new(std::size_t size) { return zel::testing::allocate(size); }
void* operator new[](std::size_t size) { return zel::testing::allocate(size); }
void* operator new(std::size_t size, std::align_val_t alignment) {
  return zel::testing::allocate_aligned(size, alignment);
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
  return zel::testing::allocate_aligned(size, alignment);
}
// Reports failure by returning null, so it calls malloc() directly instead of the throwing
// allocate().
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return std::malloc(size == 0 ? 1 : size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return std::malloc(size == 0 ? 1 : size); }
void operator delete(void* block) noexcept { zel::testing::release(block); }
void operator delete[](void* block) noexcept { zel::testing::release(block); }
void operator delete(void* block, std::size_t) noexcept { zel::testing::release(block); }
void operator delete[](void* block, std::size_t) noexcept { zel::testing::release(block); }
// Size and alignment can be ignored: free() takes blocks from both malloc() and aligned_alloc().
void operator delete(void* block, std::align_val_t) noexcept { zel::testing::release(block); }
void operator delete[](void* block, std::align_val_t) noexcept { zel::testing::release(block); }
void operator delete(void* block, std::size_t, std::align_val_t) noexcept { zel::testing::release(block); }
void operator delete[](void* block, std::size_t, std::align_val_t) noexcept { zel::testing::release(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { zel::testing::release(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { zel::testing::release(block); }
