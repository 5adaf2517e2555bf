#include "os/crypto_memory.h"

#include <malloc.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/secure_buffer.h"

namespace zel::os {

// free gets no size: the heap's own record of the block's usable size is the extent wiped.
void wiping_free(void* block) noexcept {
  if (block == nullptr) return;
  secure_wipe(block, malloc_usable_size(block));
  std::free(block);
}

// Never grows a block in place behind the caller's back: a block that must move is copied, and
// the old one is wiped before it is freed.
void* wiping_realloc(void* block, std::size_t size) noexcept {
  if (block == nullptr) return std::malloc(size);
  const std::size_t held = malloc_usable_size(block);
  if (size <= held && size != 0) return block;
  void* moved = std::malloc(size == 0 ? 1 : size);
  if (moved == nullptr) return nullptr;
  std::memcpy(moved, block, std::min(held, size));
  wiping_free(block);
  return moved;
}

namespace {

void* crypto_malloc(std::size_t size, const char*, int) { return std::malloc(size); }
void* crypto_realloc(void* block, std::size_t size, const char*, int) { return wiping_realloc(block, size); }
void crypto_free(void* block, const char*, int) { wiping_free(block); }

// Set while the program loads: the library refuses a new allocator once it allocated anything,
// and the first allocation may come from any part of the program. It can only be refused when a
// library loaded with the program allocated first; that is said once, on standard error.
[[gnu::constructor(101)]] void set_crypto_allocator_at_load() {
  if (CRYPTO_set_mem_functions(crypto_malloc, crypto_realloc, crypto_free) != 1)
    std::fputs("zel-launcher: the crypto library allocated before its memory could be wiped on release\n", stderr);
}

}  // namespace

}  // namespace zel::os
