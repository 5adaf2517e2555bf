// What the acceptance rules of stored and received records share: the managed
// product's key and name, the bound on release sequences, the size limit of stored text,
// and the error a rule fails with. The rules run after a record was read whole; a record
// that fails one is never used, in part or whole. Constants and pure functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "records/record_error.h"

namespace zel::records {

// The product key and the display name of the one managed product.
inline constexpr std::string_view kManagedProductId = "corvane-overlay";
inline constexpr std::string_view kManagedProductName = "Corvane Overlay";
// Release sequences stay below 2^53, so every reader of them, the interface included,
// holds them exactly.
inline constexpr std::uint64_t kMaxReleaseSequence = (std::uint64_t{1} << 53) - 1;

// The failure of one acceptance rule: the record and the rule are named, no value is
// quoted (a rule may be about a text that came from outside).
RecordError not_acceptable(std::string_view record, std::string_view rule);

// The written text of a stored record, refused when it is longer than its file's limit, so
// that nothing is written that the file's reader would not read.
RecordResult<std::string> within_size_limit(RecordResult<std::string> text, std::size_t limit,
                                            std::string_view record);

// Between `min` and `max` bytes, each a visible ASCII character (0x21 to 0x7E).
bool is_visible_ascii(std::string_view text, std::size_t min, std::size_t max);

}  // namespace zel::records
