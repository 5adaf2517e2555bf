// Readers of the plain values records are made of. Each takes one JsonView and either
// returns the value or an error whose text names what was expected. Pure functions.
#pragma once

#include <concepts>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "core/secure_buffer.h"
#include "records/json_document.h"

namespace zel::records {

// An integer with neither fraction nor exponent, not negative, at most `max`: a
// fraction or exponent is an invalid type, a negative or too large number an invalid
// value. "-0" reads as 0.
RecordResult<std::uint64_t> read_unsigned(JsonView value, std::uint64_t max, std::string_view expected);

template <class T>
concept UnsignedWidth = std::unsigned_integral<T> && !std::same_as<T, bool>;

// The type a refusal names: "u8" … "u64", or "non-negative i8" … "non-negative i64".
template <std::integral T>
constexpr std::string_view integer_name() {
  if constexpr (std::signed_integral<T>) {
    if constexpr (sizeof(T) == 1) return "non-negative i8";
    if constexpr (sizeof(T) == 2) return "non-negative i16";
    if constexpr (sizeof(T) == 4) return "non-negative i32";
    if constexpr (sizeof(T) == 8) return "non-negative i64";
  } else {
    if constexpr (sizeof(T) == 1) return "u8";
    if constexpr (sizeof(T) == 2) return "u16";
    if constexpr (sizeof(T) == 4) return "u32";
    if constexpr (sizeof(T) == 8) return "u64";
  }
}

template <UnsignedWidth T>
RecordResult<T> read_unsigned(JsonView value) {
  auto number = read_unsigned(value, std::numeric_limits<T>::max(), integer_name<T>());
  if (!number) return unexpected(std::move(number).error());
  return static_cast<T>(*number);
}

// A signed member holds what is never negative (a process id): it is stored as a plain
// count, and a negative number is refused like a too large one.
template <class T>
concept NonNegativeSigned = std::signed_integral<T>;

template <NonNegativeSigned T>
RecordResult<T> read_non_negative(JsonView value) {
  constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<T>::max());
  auto number = read_unsigned(value, max, integer_name<T>());
  if (!number) return unexpected(std::move(number).error());
  return static_cast<T>(*number);
}

RecordResult<bool> read_bool(JsonView value);
RecordResult<std::string> read_string(JsonView value);
// For passwords and tokens: the text goes straight from the document's wiping store
// into wiping storage.
RecordResult<SecureString> read_secret(JsonView value);

}  // namespace zel::records
