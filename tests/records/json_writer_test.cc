/*
 * Pins the exact bytes the JSON writer produces: string escaping, number forms, key order,
 * indentation and the behaviour at a size limit. Some tests drive a JsonWriter call by call,
 * others go through write_json_text and its relatives, which use a record's layout. Problems met
 * while writing show up when the result is taken, so the tests check the taken text and not the
 * single calls. Several cases read the text back, since the writer must not produce what the
 * reader would refuse or change.
 */
#include "records/json_writer.h"

#include <gtest/gtest.h>

#include "records/parsed_value.h"
#include "sample_records.h"

namespace zel::records::testing {
namespace {

// Taking the text consumes the writer, hence the std::move and a fresh writer for each string.
std::string written_string(std::string_view text) {
  JsonWriter writer;
  writer.string(text);
  return std::move(writer).take_text().value();
}

TEST(JsonWriterStrings, EscapeOnlyWhatJsonRequires) {
  struct EscapeCase {
    std::string text;
    std::string written;
  };
  const std::vector<EscapeCase> cases = {
      {"a\tb", R"("a\tb")"},
      {"\xC3\xA9", "\"\xC3\xA9\""},
      {"\x1F", R"("\u001f")"},
      {std::string("\0\x01\x0B\x1A", 4), R"("\u0000\u0001\u000b\u001a")"},
      {"\b\f\n\r", R"("\b\f\n\r")"},
      {"\"\\", R"("\"\\")"},
      {"/", R"("/")"},
      {"\x7F", "\"\x7F\""},
      {"\xE2\x82\xAC\xF0\x9F\x98\x80", "\"\xE2\x82\xAC\xF0\x9F\x98\x80\""},
      {"", R"("")"},
  };
  for (const auto& c : cases) EXPECT_EQ(written_string(c.text), c.written) << c.written;
}

TEST(JsonWriterStrings, RefuseTextOurReaderWouldRefuse) {
  // In order: a lead byte with nothing after it, an overlong slash, the surrogate U+D800, U+110000
  // just past the last code point, a byte UTF-8 never uses, and a stray continuation byte.
  for (std::string_view bad : {"\xC3", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xFF", "a\x80"}) {
    JsonWriter writer;
    writer.string(bad);
    const auto text = std::move(writer).take_text();
    ASSERT_FALSE(text.has_value());
    EXPECT_EQ(text.error().kind, RecordErrorKind::Unserializable);
  }
}

TEST(JsonWriterRecords, CompactTextInDeclarationOrder) {
  // Two empty optionals are written differently: limit becomes null, while phase is left out
  // because its reader refuses null.
  EXPECT_EQ(*write_json_text(Sample{1, "n"}), R"({"schemaVersion":1,"name":"n","limit":null,"enabled":true})");
  EXPECT_EQ(*write_json_text(Sample{7, "x\ty", 18446744073709551615u, TransactionPhase::RollbackPending, false}),
            R"({"schemaVersion":7,"name":"x\ty","limit":18446744073709551615,"phase":"rollback_pending","enabled":false})");
  EXPECT_EQ(*write_json_text(Holder{{1, 2}, {}}), R"({"identity":{"volumeSerialNumber":1,"fileIndex":2},"notes":[]})");
}

TEST(JsonWriterRecords, WrittenTextReadsBackToTheSameRecord) {
  // The second sample uses the largest u32, characters that need escaping next to ones that do
  // not, and a limit of 0, which must not come back as none.
  const std::vector<Sample> samples = {
      Sample{},
      Sample{4294967295u, "\x01\"\\/\xC3\xA9\xF0\x9F\x98\x80", 0, TransactionPhase::Uninstalled, false},
  };
  for (const auto& sample : samples) {
    const auto text = write_json_text(sample);
    ASSERT_TRUE(text.has_value());
    const auto read = read_json_text<Sample>(*text);
    ASSERT_TRUE(read.has_value()) << read.error().message;
    EXPECT_EQ(*read, sample);
    // Equal records could still hide a difference in form, so the second writing is compared byte
    // for byte as well.
    EXPECT_EQ(*write_json_text(*read), *text);
  }
}

TEST(JsonWriterRecords, IndentedFormUsesTwoSpacesAndKeepsEmptyContainersClosed) {
  JsonWriter writer(JsonWriter::Style::Indented);
  writer.begin_object();
  writer.key("list");
  writer.begin_array();
  writer.unsigned_integer(1);
  writer.begin_object();
  writer.key("deep");
  writer.boolean(true);
  writer.end_object();
  writer.end_array();
  writer.key("empty");
  writer.begin_object();
  writer.end_object();
  writer.key("none");
  writer.begin_array();
  writer.end_array();
  writer.key("last");
  writer.null();
  writer.end_object();
  // Commas and line breaks come from the writer, as the calls above give only structure and
  // values. An empty container closes on the same line.
  EXPECT_EQ(*std::move(writer).take_text(),
            "{\n"
            "  \"list\": [\n"
            "    1,\n"
            "    {\n"
            "      \"deep\": true\n"
            "    }\n"
            "  ],\n"
            "  \"empty\": {},\n"
            "  \"none\": [],\n"
            "  \"last\": null\n"
            "}");
  EXPECT_EQ(*write_json_text(Identity{1, 2}, JsonWriter::Style::Indented),
            "{\n  \"volumeSerialNumber\": 1,\n  \"fileIndex\": 2\n}");
}

// Declared with "overlay" before "events", as a record whose value form must not keep
// that order.
struct History {
  std::vector<std::string> overlay;
  std::vector<std::string> events;
};
constexpr auto json_layout(std::type_identity<History>) {
  return record_layout<History>("struct History", field("overlay", &History::overlay),
                                field("events", &History::events));
}

// Writing to a value loses declaration order: "overlay" is declared first, yet "events" is written
// first.
TEST(JsonWriterParsedValues, KeysComeOutInAscendingByteOrder) {
  const auto value = write_json_value(History{{"running"}, {}});
  ASSERT_TRUE(value.has_value());
  JsonWriter writer;
  writer.value(*value);
  EXPECT_EQ(*std::move(writer).take_text(), R"({"events":[],"overlay":["running"]})");

  // Bytes decide the order, not letters: Z is 5A, a is 61, n is 6E and the accented key starts
  // with C3. The inner object sorts the same way, B before z.
  const JsonValue mixed = JsonValue::object(
      {{"\xC3\xA9", 1}, {"a", JsonValue::object({{"z", true}, {"B", nullptr}})}, {"Z", -5}, {"n", 1.5}});
  JsonWriter mixed_writer;
  mixed_writer.value(mixed);
  EXPECT_EQ(*std::move(mixed_writer).take_text(), "{\"Z\":-5,\"a\":{\"B\":null,\"z\":true},\"n\":1.5,\"\xC3\xA9\":1}");
}

TEST(JsonWriterParsedValues, FloatingPointNumbersTakeTheShortestECMAScriptForm) {
  // Whole numbers get ".0" so that they read back as floating point. From 1e21 up and below 1e-6
  // the exponent form takes over and needs no such suffix. Negative zero loses its sign, and the
  // comparison after reading back still holds because 0.0 equals -0.0.
  const std::vector<std::pair<double, std::string>> cases = {
      {1.0, "1.0"},         {-2.0, "-2.0"},          {0.0, "0.0"},
      {-0.0, "0.0"},        {1.5, "1.5"},            {0.1, "0.1"},
      {1e-6, "0.000001"},   {1.5e-6, "0.0000015"},   {1e-7, "1e-7"},
      {-2.5e-8, "-2.5e-8"}, {1e20, "100000000000000000000.0"}, {1e21, "1e+21"},
      {1.25e22, "1.25e+22"}, {123456.789, "123456.789"}, {5e-324, "5e-324"},
  };
  for (const auto& [number, text] : cases) {
    JsonWriter writer;
    writer.value(JsonValue(number));
    EXPECT_EQ(*std::move(writer).take_text(), text) << number;
    EXPECT_EQ(parse_json_value(text)->number(), number) << text;
  }
}

TEST(JsonWriterOutput, SecureOutputHoldsTheSameBytes) {
  const Sample sample{3, "secret\n"};
  const auto text = write_json_text(sample);
  const auto secure = write_json_secure(sample);
  ASSERT_TRUE(text.has_value() && secure.has_value());
  EXPECT_EQ(secure->view(), *text);
}

// With 92 characters the text is 92 + 8 = 100 bytes and just fits the limit; with 93 it would be
// 101 and is refused.
TEST(JsonWriterOutput, LimitedTextFitsExactlyAndNeverMoves) {
  // {"k":"…"} is 8 bytes around the string's content.
  for (const std::size_t content : {std::size_t{92}, std::size_t{93}}) {
    JsonWriter writer(JsonWriter::Style::Compact, 100);
    writer.begin_object();
    writer.key("k");
    writer.string(std::string(content, 'x'));
    writer.end_object();
    auto text = std::move(writer).take_secure();
    if (content == 92) {
      ASSERT_TRUE(text.has_value());
      EXPECT_EQ(text->size(), 100u);
      // The capacity equals the limit exactly, so the buffer has not grown past the size it was
      // given.
      EXPECT_EQ(text->capacity(), 100u);
    } else {
      // Going over the limit gives an error in place of a shortened text.
      ASSERT_FALSE(text.has_value());
      EXPECT_EQ(text.error().kind, RecordErrorKind::InvalidLength);
    }
  }
}

}  // namespace
}  // namespace zel::records::testing
