// Whether the tests run under a sanitizer's runtime, which adds to every process shadow memory
// over terabytes of address space, quarantined heap blocks and (ThreadSanitizer) a thread of its
// own. What a test measures of a process itself (its memory, page faults, threads) is then partly
// the runtime's.
#pragma once

#include <cstddef>

namespace zel::testing {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kUnderSanitizer = true;
#else
inline constexpr bool kUnderSanitizer = false;
#endif

// Threads the runtime may keep in a process beside the program's own (started when it needs one).
#if defined(__SANITIZE_THREAD__)
inline constexpr std::size_t kSanitizerThreads = 1;
#else
inline constexpr std::size_t kSanitizerThreads = 0;
#endif

}  // namespace zel::testing
