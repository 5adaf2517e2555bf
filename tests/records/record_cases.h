// Tables of reader cases: a text and either the record it reads as or the exact error
// text it fails with.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

#include "records/json_record.h"

namespace zel::records {

template <class T>
std::string error_text(const RecordResult<T>& result) {
  return result ? std::string("<read>") : result.error().message;
}

template <class T>
struct ReadCase {
  std::string name;
  std::string text;
  std::variant<T, std::string> expected;  // the value, or the error text
};

// Reads each text with `read` (a function of the text) and compares.
template <class T, class Read>
void expect_reads(Read read, const std::vector<ReadCase<T>>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RecordResult<T> result = read(c.text);
    if (const auto* expected = std::get_if<T>(&c.expected)) {
      ASSERT_TRUE(result.has_value()) << result.error().message;
      EXPECT_EQ(*result, *expected);
    } else {
      EXPECT_EQ(error_text(result), std::get<std::string>(c.expected));
    }
  }
}

template <class T>
void expect_reads(const std::vector<ReadCase<T>>& cases) {
  expect_reads<T>([](std::string_view text) { return read_json_text<T>(text); }, cases);
}

}  // namespace zel::records
