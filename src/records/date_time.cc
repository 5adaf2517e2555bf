/*
 * Parses date-time text from left to right into a UTC instant plus the offset it was written in. A
 * Cursor consumes the text piece by piece, and parse_date_time checks each range as it goes,
 * giving up with nullopt at the first mismatch. The date must be validated before the day count is
 * taken, because the calendar helpers trust their month and day. Text left over after the offset
 * fails the whole parse.
 */
#include "records/date_time.h"

namespace zel::records {
namespace {

class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}

  // Exactly `count` decimal digits.
  std::optional<int> digits(std::size_t count) {
    // The subtraction cannot wrap, because pos_ never passes the end. A failed read leaves pos_
    // where it was.
    if (text_.size() - pos_ < count) return std::nullopt;
    int value = 0;
    for (std::size_t i = 0; i < count; ++i) {
      const char c = text_[pos_ + i];
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + (c - '0');
    }
    pos_ += count;
    return value;
  }
  bool literal(char c) {
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  // One of two letters, either case.
  bool letter(char upper) { return literal(upper) || literal(static_cast<char>(upper - 'A' + 'a')); }
  // Takes one byte, not one character, so a separator encoded in several bytes fails at the hour
  // digits.
  bool any_byte() {
    if (pos_ >= text_.size()) return false;
    ++pos_;
    return true;
  }
  std::optional<char> peek() const {
    if (pos_ >= text_.size()) return std::nullopt;
    return text_[pos_];
  }
  bool done() const { return pos_ == text_.size(); }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

bool is_leap_year(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// The month must be 1 to 12, as it indexes the table unchecked.
int days_in_month(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap_year(year) ? 29 : kDays[month - 1];
}

// Days since 1970-01-01 in the proleptic Gregorian calendar.
std::int64_t days_from_civil(std::int64_t year, int month, int day) {
  // Counts January and February to the previous year, so a leap day falls at the year's end and
  // needs no special case.
  year -= month <= 2;
  // Rounds down for negative years too: January of year 0 becomes year -1 and lands in era -1, not
  // 0.
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const std::int64_t year_of_era = year - era * 400;
  const std::int64_t day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const std::int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  // An era of 400 years has 146097 days, and 719468 moves day zero to 1970-01-01. That date gives
  // era 4, year 369 and day 306, so 584388 + 135080 - 719468 = 0.
  return era * 146097 + day_of_era - 719468;
}

}  // namespace

std::optional<DateTime> parse_date_time(std::string_view text, DateTimeForm form) {
  Cursor in(text);
  const auto year = in.digits(4);
  if (!year || !in.literal('-')) return std::nullopt;
  const auto month = in.digits(2);
  if (!month || *month < 1 || *month > 12 || !in.literal('-')) return std::nullopt;
  const auto day = in.digits(2);
  if (!day || *day < 1 || *day > days_in_month(*year, *month)) return std::nullopt;

  const bool separated = form == DateTimeForm::Session ? in.any_byte() : in.letter('T');
  if (!separated) return std::nullopt;

  const auto hour = in.digits(2);
  if (!hour || *hour > 23 || !in.literal(':')) return std::nullopt;
  const auto minute = in.digits(2);
  if (!minute || *minute > 59 || !in.literal(':')) return std::nullopt;
  const auto second = in.digits(2);
  if (!second || *second > 60) return std::nullopt;

  std::uint32_t nanosecond = 0;
  if (in.literal('.')) {
    std::size_t count = 0;
    while (in.peek() && *in.peek() >= '0' && *in.peek() <= '9') {
      const int digit = *in.digits(1);
      // Digits past the ninth are consumed but dropped, so longer fractions are cut, not rounded.
      if (count < 9) nanosecond = nanosecond * 10 + static_cast<std::uint32_t>(digit);
      ++count;
    }
    if (count == 0) return std::nullopt;
    // Scales short fractions to nanoseconds: ".25" holds 25 after two digits and seven more steps
    // make it 250000000.
    for (; count < 9; ++count) nanosecond *= 10;
  }

  int offset_minutes = 0;
  if (!in.letter('Z')) {
    int sign = 0;
    if (in.literal('+')) {
      sign = 1;
    } else if (in.literal('-')) {
      sign = -1;
    } else {
      return std::nullopt;
    }
    const auto offset_hour = in.digits(2);
    if (!offset_hour || *offset_hour > 23 || !in.literal(':')) return std::nullopt;
    const auto offset_minute = in.digits(2);
    if (!offset_minute || *offset_minute > 59) return std::nullopt;
    offset_minutes = sign * (*offset_hour * 60 + *offset_minute);
  }
  if (!in.done()) return std::nullopt;

  int whole_second = *second;
  if (whole_second == 60) {
    whole_second = 59;
    // At most 1999999999, which still fits the 32-bit field.
    nanosecond += 1'000'000'000;
  }
  DateTime result;
  // Subtracting the offset gives UTC: 12:00:00+02:00 becomes the instant of 10:00:00Z.
  result.unix_seconds = days_from_civil(*year, *month, *day) * 86400 + *hour * 3600 + *minute * 60 + whole_second -
                        static_cast<std::int64_t>(offset_minutes) * 60;
  result.nanosecond = nanosecond;
  result.offset_minutes = offset_minutes;
  return result;
}

}  // namespace zel::records
