// Date-times as platform records and reports carry them (RFC 3339 text), read by one
// strict parser in two forms. Each caller adds its own length rules. Pure functions.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string_view>

namespace zel::records {

enum class DateTimeForm {
  // The RFC 3339 date-time: full date, "T", time with optional fraction, then "Z" or
  // a numeric offset ("T" and "Z" in either case).
  Rfc3339,
  // The form of session expiry times: the same, except that any single byte may stand
  // between the date and the time.
  Session,
};

// An instant with the offset it was written in. Two date-times compare by instant,
// whatever their offsets.
struct DateTime {
  std::int64_t unix_seconds = 0;
  // Nanoseconds into the second; a leap second (":60") is the 59th second with one
  // more second of nanoseconds, so it still sorts between its neighbours.
  std::uint32_t nanosecond = 0;
  std::int32_t offset_minutes = 0;

  friend std::strong_ordering operator<=>(const DateTime& a, const DateTime& b) {
    if (auto order = a.unix_seconds <=> b.unix_seconds; order != 0) return order;
    return a.nanosecond <=> b.nanosecond;
  }
  friend bool operator==(const DateTime& a, const DateTime& b) { return (a <=> b) == 0; }
};

std::optional<DateTime> parse_date_time(std::string_view text, DateTimeForm form);

}  // namespace zel::records
