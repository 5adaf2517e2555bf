// What a strict JSON read or write can fail with: one closed list of kinds and the text
// that goes with each. Texts name keys and expected forms, never a value taken from the
// input, so a mistyped password cannot come back in an error. Plain values; any thread.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "core/result.h"

namespace zel::records {

enum class RecordErrorKind {
  Syntax,                  // not JSON, or JSON outside the strict subset we read
  RecursionLimitExceeded,  // more than 128 nested arrays and objects
  TrailingCharacters,      // something other than white space after the value
  UnknownField,
  UnknownVariant,
  DuplicateField,
  MissingField,
  InvalidType,
  InvalidValue,
  InvalidLength,
  Unserializable,  // a value the writer must not put into text
};

struct RecordError {
  RecordErrorKind kind;
  std::string message;
};

template <class T>
using RecordResult = Result<T, RecordError>;

class JsonView;

// The error texts, one builder each. `expected` is the reader's description of what it
// wanted ("u32", "struct RootFence", "map with a single key").
RecordError invalid_type(const JsonView& got, std::string_view expected);
RecordError invalid_value(const JsonView& got, std::string_view expected);
RecordError invalid_length(std::size_t length, std::string_view expected);
RecordError unknown_field(std::string_view key, std::span<const std::string_view> expected);
RecordError unknown_variant(std::span<const std::string_view> expected);
RecordError missing_field(std::string_view key);
RecordError duplicate_field(std::string_view key);

}  // namespace zel::records
