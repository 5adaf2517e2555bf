// One fuzz target: a reader of outside bytes seen as a function from bytes to accepted or
// refused, with no input or output beyond the reader's own seam. Each harness defines exactly
// one target with ZEL_FUZZ_TARGET; the driver (fuzz_driver.cc) replays files through it or
// searches for inputs that crash it, trip a sanitizer or run past the time limit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace zel::fuzz {

enum class Verdict { Accepted, Refused };

using Bytes = std::span<const std::uint8_t>;

struct Target {
  const char* name;
  Verdict (*run)(Bytes input);
  // The largest input the search builds. Readers whose cost could grow faster than their input
  // get room for large inputs, so superlinear work shows as a hang.
  std::size_t max_size;
};

// Defined by the harness.
extern const Target kTarget;

}  // namespace zel::fuzz

#define ZEL_FUZZ_TARGET(target_name, max_input_size)                                                        \
  static ::zel::fuzz::Verdict zel_fuzz_run(::zel::fuzz::Bytes input);                                     \
  const ::zel::fuzz::Target zel::fuzz::kTarget{target_name, &zel_fuzz_run, max_input_size};               \
  static ::zel::fuzz::Verdict zel_fuzz_run(::zel::fuzz::Bytes input)
