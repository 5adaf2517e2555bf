/*
 * Covers settings snapshots and the backups list that holds several of them: reading, writing, and
 * the digest of the settings. Snapshot fields follow a fixed order, while the settings are a free
 * JSON value whose keys are written sorted. The digest rests on that sorted, compact text, which
 * is why equal settings hash alike however they were typed. Most tests build their input from one
 * text template and vary the settings inside it.
 */
#include "records/settings_snapshot.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "record_cases.h"
#include "records/parsed_value.h"
#include "support/json_values.h"
#include "storage/digest.h"

namespace zel::records {
namespace {

// The same digest goes with every settings value here, and those snapshots are still read. Reading
// therefore does not compare the stored digest with the settings; a caller who needs that has to
// compute it with `settings_sha256`.
constexpr std::string_view kDigest = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";

// All three arguments are pasted in as raw JSON, so a string setting needs its own quotes and
// `extra` must begin with a comma. Taking the creation time as text allows values such as `-1` and
// `1.5`, which the reader must refuse.
std::string snapshot_text(std::string_view settings, std::string_view created = "1700000000",
                          std::string_view extra = "") {
  return R"({"schemaVersion":1,"productKey":"corvane-overlay","createdAtSeconds":)" + std::string(created) +
         R"(,"productVersion":"1.2.3","settingsSha256":")" + std::string(kDigest) + R"(","settings":)" +
         std::string(settings) + std::string(extra) + "}";
}

Snapshot snapshot_with(JsonValue settings) {
  return Snapshot{1, "corvane-overlay", 1'700'000'000, "1.2.3", std::string(kDigest), std::move(settings)};
}

TEST(SnapshotReader, ReadsAnySettingsValueAndRefusesOtherKeys) {
  struct Case {
    std::string name;
    std::string text;
    std::string error;  // empty: read
  };
  // Numbers too small for a double are read, but one too large is an error. Column 213 is the last
  // digit of `1e400`: the text before the settings takes 200 columns, and the number fills 209 to
  // 213. Changing the length of anything in the template before it moves that column.
  const std::vector<Case> cases = {
      {"settings object", snapshot_text(R"({"hud":{"scale":1.5}})"), ""},
      {"settings null", snapshot_text("null"), ""},
      {"settings number", snapshot_text("-3"), ""},
      {"settings string", snapshot_text(R"("x")"), ""},
      {"settings array", snapshot_text("[1,[2]]"), ""},
      {"settings number too small for a double", snapshot_text(R"({"fade":1e-400,"blur":-2e-999})"), ""},
      {"settings number too large for a double", snapshot_text(R"({"fade":1e400})"),
       "number out of range at line 1, column 213"},
      {"a NUL after the snapshot", snapshot_text("null") + std::string(1, '\0'), "trailing characters"},
      {"largest creation time", snapshot_text("null", "18446744073709551615"), ""},
      {"negative creation time", snapshot_text("null", "-1"), "invalid value: integer, expected u64"},
      {"fractional creation time", snapshot_text("null", "1.5"), "invalid type: floating point, expected u64"},
      {"seventh key", snapshot_text("null", "1", R"(,"note":"n")"),
       "unknown field `note`, expected one of `schemaVersion`, `productKey`, `createdAtSeconds`, `productVersion`, "
       "`settingsSha256`, `settings`"},
      {"without settings",
       R"({"schemaVersion":1,"productKey":"p","createdAtSeconds":1,"productVersion":"1.0.0","settingsSha256":"s"})",
       "missing field `settings`"},
      {"repeated key inside the settings", snapshot_text(R"({"a":1,"a":2})"), "duplicate field `a`"},
      {"array form", R"([1,"corvane-overlay",1,"1.2.3","s",{}])", ""},
      {"neither object nor array", R"("snapshot")", "invalid type: string, expected struct Snapshot"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_text(deserialize_snapshot(c.text)), c.error.empty() ? "<read>" : c.error);
  }
}

TEST(BackupsReader, ReadsEveryEntryOrFailsWhole) {
  const std::string entry = snapshot_text("{}");
  const std::string six = entry + "," + entry + "," + entry + "," + entry + "," + entry + "," + entry;
  const auto empty = deserialize_backups(R"({"schemaVersion":1,"entries":[]})");
  ASSERT_TRUE(empty.has_value()) << empty.error().message;
  EXPECT_TRUE(empty->entries.empty());
  const auto six_entries = deserialize_backups(R"({"schemaVersion":1,"entries":[)" + six + "]}");
  ASSERT_TRUE(six_entries.has_value()) << six_entries.error().message;
  EXPECT_EQ(six_entries->entries.size(), 6u);
  const std::string without_version =
      R"({"schemaVersion":1,"productKey":"corvane-overlay","createdAtSeconds":1,"settingsSha256":"s","settings":{}})";
  // A good entry comes first, yet the result is an error and not a shorter list, so one damaged
  // entry makes the whole backups text unreadable.
  EXPECT_EQ(error_text(deserialize_backups(R"({"schemaVersion":1,"entries":[)" + entry + "," + without_version + "]}")),
            "missing field `productVersion`");
  EXPECT_EQ(error_text(deserialize_backups(R"({"schemaVersion":1,"entries":[]} [])")), "trailing characters");
}

TEST(SnapshotWriter, WritesExactTextThatReadsBack) {
  // The settings are given with `z` before `a` and `on` before `off`, so the expected text shows
  // the sorting. It also shows that 1.0 keeps its fraction and does not turn into the integer 1.
  const Snapshot snapshot =
      snapshot_with(zel::testing::value_from_text(R"({"z":[1.0,-2,"t"],"a":{"on":true,"off":null}})"));
  const auto pretty = serialize_snapshot_pretty(snapshot);
  ASSERT_TRUE(pretty.has_value());
  EXPECT_EQ(*pretty,
            "{\n"
            "  \"schemaVersion\": 1,\n"
            "  \"productKey\": \"corvane-overlay\",\n"
            "  \"createdAtSeconds\": 1700000000,\n"
            "  \"productVersion\": \"1.2.3\",\n"
            "  \"settingsSha256\": \"" +
                std::string(kDigest) +
                "\",\n"
                "  \"settings\": {\n"
                "    \"a\": {\n"
                "      \"off\": null,\n"
                "      \"on\": true\n"
                "    },\n"
                "    \"z\": [\n"
                "      1.0,\n"
                "      -2,\n"
                "      \"t\"\n"
                "    ]\n"
                "  }\n"
                "}");
  EXPECT_EQ(deserialize_snapshot(*pretty), snapshot);

  // Null and an empty array as settings must survive the round trip too, each as its own kind of
  // value.
  const Backups backups{1, {snapshot, snapshot_with(nullptr), snapshot_with(JsonValue::array())}};
  const auto compact = serialize_backups(backups);
  ASSERT_TRUE(compact.has_value());
  EXPECT_TRUE(compact->starts_with(R"({"schemaVersion":1,"entries":[{"schemaVersion":1,"productKey":)")) << *compact;
  EXPECT_NE(compact->find(R"("settings":{"a":{"off":null,"on":true},"z":[1.0,-2,"t"]}})"), std::string::npos);
  EXPECT_EQ(deserialize_backups(*compact), backups);
}

TEST(SettingsDigest, DependsOnValuesNotOnKeyOrderWhiteSpaceOrNotation) {
  // The lambda returns a string, so it cannot use `ASSERT_TRUE`, which needs a void function.
  // After a failed read it returns an empty string instead of reaching into a missing snapshot.
  auto digest_of = [](std::string_view settings) {
    const auto snapshot = deserialize_snapshot(snapshot_text(settings));
    EXPECT_TRUE(snapshot.has_value()) << settings;
    return snapshot ? settings_sha256(snapshot->settings).value() : std::string();
  };
  const std::string text = "{\"a\":{\"x\":\"\xC3\xA9\",\"y\":-1},\"b\":[1.0,1e-7,1e+21]}";
  const auto settings = deserialize_snapshot(snapshot_text(R"({"b":[1.0,1e-7,1E21],"a":{"y":-1,"x":"\u00e9"}})"));
  ASSERT_TRUE(settings.has_value());
  EXPECT_EQ(settings_digest_text(settings->settings).value(), text);
  const std::string digest = settings_sha256(settings->settings).value();
  EXPECT_EQ(digest, storage::to_hex(storage::sha256_digest(
                        std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()))));

  EXPECT_EQ(digest_of(R"({"a":{"x":"\u00e9","y":-1},"b":[1.0,1e-7,1E21]})"), digest) << "other key order";
  EXPECT_EQ(digest_of("{ \"b\" : [ 1.0 , 1e-7 , 1E21 ] ,\n\t\"a\" : { \"y\" : -1 , \"x\" : \"\xC3\xA9\" } }"), digest)
      << "other white space";
  // Here 10e-1 is 1.0 and 0.0000001 is 1e-7, so the parsed numbers and the hashed text are the
  // same as before.
  EXPECT_EQ(digest_of(R"({"a":{"x":"\u00e9","y":-1},"b":[10e-1,0.0000001,1000000000000000000000.0]})"), digest)
      << "other notation of the same numbers";
  // The integer is written as `1` and the double as `1.0`, so the hashed texts differ although the
  // numbers are equal.
  EXPECT_NE(digest_of(R"({"a":{"x":"\u00e9","y":-1},"b":[1,1e-7,1E21]})"), digest) << "an integer, not 1.0";
  EXPECT_NE(digest_of(R"({"a":{"x":"\u00e9","y":-2},"b":[1.0,1e-7,1E21]})"), digest) << "another value";
}

}  // namespace
}  // namespace zel::records
