/*
 * Checks the error catalogue at three levels: its raw text against the data file and the line
 * layout, its entries against the rules for codes, categories and languages, and the lookups that
 * lead from a category and reason, or from a code, to an entry. The text is read both by the
 * project's own reader and by nlohmann::json, and testing::value_of converts values of the second
 * so that the two readings can be compared. The tests share no state and need no order.
 */
#include "support_report/error_catalogue.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "records/enumerations.h"
#include "support/json_values.h"
#include "support/test_files.h"

namespace zel::support_report {
namespace {

using Json = nlohmann::json;
using records::JsonValue;

std::string data_file_bytes() { return testing::read_file(ZEL_ERROR_CATALOGUE_FILE); }

// Splits at CR LF and drops the separators. A closing CR LF adds no empty last line, because
// `start` then equals the size: "a\r\nb\r\n" gives "a" and "b", just as "a\r\nb" does.
std::vector<std::string> crlf_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find("\r\n", start);
    if (end == std::string_view::npos) {
      lines.emplace_back(text.substr(start));
      break;
    }
    lines.emplace_back(text.substr(start, end - start));
    start = end + 2;
  }
  return lines;
}

TEST(ErrorCatalogueText, IsTheDataFileByteForByte) {
  const std::string file = data_file_bytes();
  // Without this, an empty file and an empty catalogue would compare equal and pass.
  ASSERT_FALSE(file.empty());
  EXPECT_EQ(error_catalogue_text(), file);
}

// One entry per line, every line ended by CR LF, no bare line feed anywhere.
TEST(ErrorCatalogueText, HoldsOneEntryPerCrLfLine) {
  const std::string_view text = error_catalogue_text();
  ASSERT_TRUE(text.ends_with("\r\n"));
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n') {
      ASSERT_TRUE(i > 0 && text[i - 1] == '\r') << "bare line feed at byte " << i;
    }
  }

  const auto lines = crlf_lines(text);
  // The head, the tail and at least one entry; this also keeps `lines.size() - 2` from wrapping
  // below zero.
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines.front(), R"({"schemaVersion":1,"errors":[)");
  EXPECT_EQ(lines.back(), "]}");
  const auto entries = error_catalogue_entries();
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), lines.size() - 2);
  for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
    std::string line = lines[i];
    if (i + 2 < lines.size()) {
      ASSERT_TRUE(line.ends_with(",")) << line;
      line.pop_back();
    }
    EXPECT_EQ(testing::value_of(Json::parse(line)), entries->elements()[i - 1]) << "line " << i;
  }
}

bool is_text(const Json& value) { return value.is_string() && !value.get<std::string>().empty(); }

// Keys of an object are unique, so equal counts with each key found in the set mean equal sets: a
// missing key fails on the count, a misspelt one on the search.
bool exact_keys(const Json& value, std::set<std::string> keys) {
  if (!value.is_object() || value.size() != keys.size()) return false;
  for (const auto& [key, _] : value.items())
    if (!keys.contains(key)) return false;
  return true;
}

TEST(ErrorCatalogueEntries, FollowTheCatalogueRules) {
  // Read by the library, a second opinion beside the launcher's own reading.
  const auto parsed = Json::parse(error_catalogue_text());
  ASSERT_TRUE(exact_keys(parsed, {"schemaVersion", "errors"}));
  // The equality below would also accept 1.0, so the number's type is checked separately.
  EXPECT_TRUE(parsed["schemaVersion"].is_number_unsigned());
  EXPECT_EQ(parsed["schemaVersion"], 1);

  // The tag cannot be made by upper-casing the category: "startup" goes with START.
  const std::vector<std::pair<std::string, std::string>> tags{
      {"launch", "LAUNCH"}, {"install", "INSTALL"}, {"state", "STATE"},
      {"auth", "AUTH"},     {"library", "LIBRARY"}, {"startup", "START"}};
  std::set<std::string> codes;
  std::set<std::pair<std::string, std::string>> pairs;
  const std::regex reason_word("[a-z][A-Za-z0-9]*");
  for (const Json& entry : parsed["errors"]) {
    ASSERT_TRUE(exact_keys(entry, {"code", "category", "reason", "ru", "en"})) << entry.dump();
    const std::string code = entry["code"].get<std::string>();
    const std::string category = entry["category"].get<std::string>();
    const std::string reason = entry["reason"].get<std::string>();
    std::string tag;
    for (const auto& [word, word_tag] : tags)
      if (word == category) tag = word_tag;
    ASSERT_FALSE(tag.empty()) << code;
    EXPECT_TRUE(std::regex_match(code, std::regex("ZEL-" + tag + "-[0-9]{3}"))) << code;
    EXPECT_TRUE(std::regex_match(reason, reason_word)) << code;
    // `second` is false when the value was already there, so one set serves as the duplicate check
    // and, after the loop, as the list of known codes.
    EXPECT_TRUE(codes.insert(code).second) << "code given twice: " << code;
    EXPECT_TRUE(pairs.insert({category, reason}).second) << "pair given twice: " << code;

    const std::size_t steps = code == "ZEL-START-003" ? 3 : 2;
    for (const char* language : {"ru", "en"}) {
      const Json& texts = entry[language];
      ASSERT_TRUE(exact_keys(texts, {"title", "explanation", "steps"})) << code << " " << language;
      EXPECT_TRUE(is_text(texts["title"])) << code;
      EXPECT_EQ(texts["title"].get<std::string>().find('\n'), std::string::npos) << code;
      EXPECT_TRUE(is_text(texts["explanation"])) << code;
      ASSERT_TRUE(texts["steps"].is_array()) << code;
      EXPECT_EQ(texts["steps"].size(), steps) << code << " " << language;
      for (const Json& step : texts["steps"]) EXPECT_TRUE(is_text(step)) << code;
    }
  }
  EXPECT_FALSE(codes.contains(std::string(kManualReportCode)));
  EXPECT_TRUE(codes.contains(std::string(kStateUnavailableCode)));
}

// A launch failure of any reason can be reported with its own code.
TEST(ErrorCatalogueEntries, CoverEveryLaunchFailureReason) {
  const auto entries = error_catalogue_entries();
  ASSERT_TRUE(entries);
  for (const auto& [reason, word] : records::kAppLaunchReasonWords.entries)
    EXPECT_TRUE(launch_code_for_reason(*entries, word)) << word;
  // This lookup answers nothing for a reason outside the launch category, whereas error_code_for
  // falls back to ZEL-STATE-001.
  EXPECT_EQ(launch_code_for_reason(*entries, "originalProcessExited"), "ZEL-LAUNCH-006");
  EXPECT_EQ(launch_code_for_reason(*entries, "network"), std::nullopt);  // a library reason
}

// Both settingsBackup and storage lead to ZEL-INSTALL-006. A code stands on one entry with one
// reason, so at least one of the two is resolved by something other than a match on the entry's
// own reason.
TEST(ErrorCatalogueLookups, ErrorCodeFor) {
  const struct {
    std::string_view category, reason, code;
  } cases[] = {
      {"launch", "originalProcessExited", "ZEL-LAUNCH-006"},
      {"launch", "originalUnresolved", "ZEL-LAUNCH-008"},
      {"library", "network", "ZEL-LIBRARY-002"},
      {"install", "settingsBackup", "ZEL-INSTALL-006"},
      {"install", "storage", "ZEL-INSTALL-006"},
      {"auth", "unavailable", "ZEL-AUTH-001"},
      {"startup", "window", "ZEL-START-003"},
      {"start", "window", "ZEL-STATE-001"},       // the tag is no category
      {"install", "network", "ZEL-STATE-001"},    // a reason of another category
      {"update", "unavailable", "ZEL-STATE-001"},  // no such category
      {"library", "settingsBackup", "ZEL-STATE-001"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_code_for(c.category, c.reason), c.code) << c.category << "/" << c.reason;
}

// An unknown code yields the ZEL-STATE-001 entry, not an empty answer. The match is
// case-sensitive, and the manual report's code counts as unknown because it has no entry.
TEST(ErrorCatalogueLookups, ErrorEntryFor) {
  const Json exited = Json::parse(testing::text_of(error_entry_for("ZEL-LAUNCH-006")));
  EXPECT_EQ(exited["reason"], "originalProcessExited");
  EXPECT_EQ(exited["en"]["title"], "Overlay exited");
  EXPECT_EQ(exited["ru"]["title"], "Overlay завершился");
  for (std::string_view unknown : {"ZEL-REPORT-001", "ZEL-UPDATE-001", "zel-launch-006", ""})
    EXPECT_EQ(Json::parse(testing::text_of(error_entry_for(unknown)))["code"], "ZEL-STATE-001") << unknown;
}

// A value that is no object is treated like an object without the member, so callers need no
// presence check first. Types are not converted: the number 1 does not equal "1".
TEST(ErrorCatalogueLookups, MissingMembersCompareAsNull) {
  const JsonValue entry = JsonValue::object({{"code", "ZEL-X-001"}});
  EXPECT_TRUE(entry_member_equals(entry, "reason", nullptr));
  EXPECT_FALSE(entry_member_equals(entry, "reason", "x"));
  EXPECT_TRUE(entry_member_equals(JsonValue(3), "code", nullptr));
  EXPECT_TRUE(entry_member_equals(entry, "code", "ZEL-X-001"));
  EXPECT_FALSE(entry_member_equals(JsonValue::object({{"code", 1}}), "code", "1"));
}

}  // namespace
}  // namespace zel::support_report
