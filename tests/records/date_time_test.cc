/*
 * Checks date-time parsing in two forms and the ordering of the resulting instants. Both forms
 * share the rules for dates, times, fractions and offsets and differ in the separator between date
 * and time. A parsed value keeps its offset, but comparison goes by the moment it denotes, so
 * times from different zones can be ordered directly.
 */
#include "records/date_time.h"

#include <gtest/gtest.h>

namespace zel::records {
namespace {

TEST(DateTimeParse, EachFormAcceptsItsSeparatorAndValidDatesOnly) {
  struct Case {
    std::string text;
    bool rfc3339;
    bool session;
  };
  // Rfc3339 wants T or t as separator, while Session also takes a blank or an x, but just one
  // character. 1900 is no leap year because it divides by 100 and not by 400; 2000 divides by
  // both.
  const std::vector<Case> cases = {
      {"2024-02-29T12:00:00Z", true, true},
      {"2024-02-29t12:00:00z", true, true},
      {"1985-04-12T23:20:50.52Z", true, true},
      {"1996-12-19T16:39:57-08:00", true, true},
      {"2024-01-01T00:00:00.123456789123+05:30", true, true},
      {"2024-01-01 12:00:00Z", false, true},
      {"2024-01-01x12:00:00+01:00", false, true},
      {"2024-01-01  12:00:00Z", false, false},
      {"2024-01-0112:00:00Z", false, false},
      {"2023-02-29T12:00:00Z", false, false},
      {"1900-02-29T12:00:00Z", false, false},
      {"2000-02-29T12:00:00Z", true, true},
      {"2024-04-31T12:00:00Z", false, false},
      {"2024-13-01T12:00:00Z", false, false},
      {"2024-00-01T12:00:00Z", false, false},
      {"2024-01-00T12:00:00Z", false, false},
      {"2024-01-01T24:00:00Z", false, false},
      {"2024-01-01T12:60:00Z", false, false},
      {"2024-01-01T12:00:61Z", false, false},
      {"2024-01-01T12:00:00", false, false},
      {"2024-01-01T12:00:00+0530", false, false},
      {"2024-01-01T12:00:00+24:00", false, false},
      {"2024-01-01T12:00:00.Z", false, false},
      {"2024-01-01T12:00:00Z ", false, false},
      {"2024-1-01T12:00:00Z", false, false},
      {"24-01-01T12:00:00Z", false, false},
      {"2024-01-01T12:00Z", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_date_time(c.text, DateTimeForm::Rfc3339).has_value(), c.rfc3339) << c.text;
    EXPECT_EQ(parse_date_time(c.text, DateTimeForm::Session).has_value(), c.session) << c.text;
  }
}

TEST(DateTimeParse, GivesInstantsThatCompareAcrossOffsets) {
  const auto at = [](std::string_view text) { return parse_date_time(text, DateTimeForm::Rfc3339).value(); };
  EXPECT_EQ(at("1970-01-01T00:00:00Z").unix_seconds, 0);
  EXPECT_EQ(at("2000-03-01T00:00:00Z").unix_seconds, 951868800);
  EXPECT_EQ(at("1969-12-31T23:59:59Z").unix_seconds, -1);
  EXPECT_EQ(at("2024-01-01T00:00:00.5Z").nanosecond, 500000000u);
  EXPECT_EQ(at("2024-01-01T12:00:00+01:00"), at("2024-01-01T11:00:00Z"));
  EXPECT_EQ(at("2024-01-01T12:00:00+01:00").offset_minutes, 60);
  // With zero offset hours the minus sign must still reach the minutes: 00:30 at -00:30 is 01:00
  // UTC, not midnight.
  EXPECT_EQ(at("2024-01-01T00:30:00-00:30"), at("2024-01-01T01:00:00Z"));
  EXPECT_LT(at("2024-01-01T11:59:59.999999999Z"), at("2024-01-01T13:00:00+01:00"));
  // A leap second has to sort between 23:59:59.9 and the next midnight. Simply adding 60.5 seconds
  // to 23:59 would place it half a second into the new year, after the value it must precede.
  EXPECT_LT(at("2016-12-31T23:59:59.9Z"), at("2016-12-31T23:59:60Z"));
  EXPECT_LT(at("2016-12-31T23:59:60.5Z"), at("2017-01-01T00:00:00Z"));
}

}  // namespace
}  // namespace zel::records
