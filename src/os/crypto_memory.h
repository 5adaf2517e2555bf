// Memory the TLS and crypto libraries give back is wiped before it returns to the heap. The TLS
// library decrypts what the platform answers (tokens among it) into buffers of its own and frees
// them as they are, so without this a token would stay in freed memory until the heap happened
// to reuse the block. The crypto library takes its allocator only before its first allocation:
// it is set while the program loads, before main, for every program that links this file.
#pragma once

#include <cstddef>

namespace zel::os {

// The allocator functions for a C library that takes malloc-style hooks (libcurl): free wipes the
// whole block as the heap sized it; realloc never leaves a wiped-less old block behind.
void wiping_free(void* block) noexcept;
void* wiping_realloc(void* block, std::size_t size) noexcept;

}  // namespace zel::os
