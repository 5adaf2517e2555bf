/*
 * Pins down the JSON reader: which texts it accepts, which kind of error it reports, how it keeps
 * numbers, and how the parsed tree is walked. A document comes either from text or from an already
 * parsed value, and both routes obey a nesting limit. Views taken from a document refer back to
 * it, so the tests keep the document alive while they use them. Numbers keep their written form in
 * the document and are rounded to a double only when a JsonValue is read from it.
 */
#include "records/json_document.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "records/json_value.h"

namespace zel::records {
namespace {

// A depth of 3 gives "[[[]]]", so the depth counts the innermost empty array too.
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// An object of `count` members k0..k(count-1), whose last key repeats the first.
std::string object_with_repeated_key(std::size_t count) {
  std::string text = "{";
  for (std::size_t i = 0; i < count; ++i) {
    if (i != 0) text += ',';
    // For a count of 3 this gives {"k0":0,"k1":1,"k0":2}. A count of at least 2 is needed, because
    // a single member has nothing to repeat.
    text += "\"k" + std::to_string(i + 1 == count ? 0 : i) + "\":" + std::to_string(i);
  }
  return text + "}";
}

struct TextCase {
  std::string name;
  std::string text;
  std::optional<RecordErrorKind> error;  // none: the text is read
  // The empty default lets a case leave the message out, and the loop then compares only the kind
  // of error.
  std::string message = {};              // expected text of the error, when given
};

TEST(JsonDocumentParse, AcceptsExactlyTheStrictSubset) {
  // Texts with a NUL are built with an explicit length, since a plain literal would stop at the
  // first NUL: "{}", the NUL and "garbage" make 10 bytes. The no-break space literal is split
  // before "1" because a hex escape would otherwise take that digit as its own. Bytes after a
  // complete value are reported as trailing characters, NUL padding included, while a NUL before
  // the value is a syntax error.
  const std::vector<TextCase> cases = {
      {"four white-space characters", " \t\n\r{ \"a\" :\t[ 1 , 2 ]\r\n}\n", std::nullopt},
      {"escaped characters and a surrogate pair", R"(["\u0000\"\\\/\b\f\n\r\t", "\ud83d\ude00"])", std::nullopt},
      {"raw multi-byte UTF-8", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"", std::nullopt},
      {"nesting of 128", nested(128), std::nullopt},
      {"nesting of 129", nested(129), RecordErrorKind::RecursionLimitExceeded, "recursion limit exceeded"},
      {"form feed as white space", "\f1", RecordErrorKind::Syntax},
      {"no-break space as white space", "\xC2\xA0" "1", RecordErrorKind::Syntax},
      {"byte order mark", "\xEF\xBB\xBF{}", RecordErrorKind::Syntax},
      {"raw tab in a string", "\"a\tb\"", RecordErrorKind::Syntax},
      {"raw U+001F in a string", "\"\x1F\"", RecordErrorKind::Syntax},
      {"lone high surrogate", R"("\ud800")", RecordErrorKind::Syntax},
      {"lone low surrogate", R"("\udc00")", RecordErrorKind::Syntax},
      {"high surrogate before a non-surrogate", R"("\ud800\u0041")", RecordErrorKind::Syntax},
      {"UTF-8 encoded surrogate", "\"\xED\xA0\x80\"", RecordErrorKind::Syntax},
      {"overlong UTF-8", "\"\xC0\xAF\"", RecordErrorKind::Syntax},
      {"truncated UTF-8", "\"\xC3\"", RecordErrorKind::Syntax},
      {"invalid escape", R"("\x41")", RecordErrorKind::Syntax},
      {"comment", "// note\n1", RecordErrorKind::Syntax},
      {"single quotes", "{'a':1}", RecordErrorKind::Syntax},
      {"trailing comma", "[1,]", RecordErrorKind::Syntax},
      {"empty text", "", RecordErrorKind::Syntax},
      {"number beyond double range", "1e400", RecordErrorKind::Syntax, "number out of range at line 1, column 5"},
      {"second value", "{} {}", RecordErrorKind::TrailingCharacters, "trailing characters"},
      {"text after a number", "1 x", RecordErrorKind::TrailingCharacters, "trailing characters"},
      {"extra closing bracket", "[1]]", RecordErrorKind::TrailingCharacters, "trailing characters"},
      {"repeated key", R"({"a":1,"a":2})", RecordErrorKind::DuplicateField, "duplicate field `a`"},
      {"repeated key once unescaped", R"({"a":1,"\u0061":2})", RecordErrorKind::DuplicateField, "duplicate field `a`"},
      {"repeated key in a large object", object_with_repeated_key(20), RecordErrorKind::DuplicateField,
       "duplicate field `k0`"},
      {"repeated key in a nested object", R"([{"x":{"b":1,"b":1}}])", RecordErrorKind::DuplicateField,
       "duplicate field `b`"},
      {"same key in sibling objects", R"([{"a":1},{"a":2}])", std::nullopt},
      {"NUL after the value", std::string("{}\0garbage", 10), RecordErrorKind::TrailingCharacters,
       "trailing characters"},
      {"NUL padding after the value", std::string("[1]\n\0\0\0", 7), RecordErrorKind::TrailingCharacters},
      {"second record after a NUL", std::string("{\"a\":1}\0{\"a\":2}", 15), RecordErrorKind::TrailingCharacters},
      {"NUL before the value", std::string("\0{}", 3), RecordErrorKind::Syntax},
      {"raw NUL in a string", std::string("\"a\0b\"", 5), RecordErrorKind::Syntax},
      {"escaped NUL in a string", R"("a\u0000b")", std::nullopt},
      {"lone minus", "-", RecordErrorKind::Syntax},
      {"leading zero", "01", RecordErrorKind::Syntax},
      {"plus sign", "+1", RecordErrorKind::Syntax},
      {"point without digits", "1.", RecordErrorKind::Syntax},
      {"point first", ".5", RecordErrorKind::Syntax},
      {"exponent without digits", "1e+", RecordErrorKind::Syntax},
      {"cut literal", "tru", RecordErrorKind::Syntax},
      {"misspelt literal", "nul1", RecordErrorKind::Syntax},
      {"capital literal", "True", RecordErrorKind::Syntax},
      {"missing comma", "[1 2]", RecordErrorKind::Syntax},
      {"missing colon", R"({"a" 1})", RecordErrorKind::Syntax},
      {"number as a key", "{1:2}", RecordErrorKind::Syntax},
      {"unterminated string", R"("abc)", RecordErrorKind::Syntax},
      {"unterminated array", "[1,2", RecordErrorKind::Syntax},
      {"unterminated object", R"({"a":1)", RecordErrorKind::Syntax},
      {"short unicode escape", R"("\u12")", RecordErrorKind::Syntax},
      {"unicode escape with a non-hex digit", R"("\u12G4")", RecordErrorKind::Syntax},
      {"upper-case unicode escape", R"("\u00E9")", std::nullopt},
      {"number past the largest double", "-1.8e308", RecordErrorKind::Syntax},
      {"integer past the largest double", std::string(310, '9'), RecordErrorKind::Syntax},
      {"exponent of many digits", "1e-99999999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto document = JsonDocument::parse(c.text);
    // No expected error means that the text must be accepted, and the remaining checks would have
    // no error to look at.
    if (!c.error) {
      EXPECT_TRUE(document.has_value()) << document.error().message;
      continue;
    }
    ASSERT_FALSE(document.has_value());
    EXPECT_EQ(document.error().kind, *c.error) << document.error().message;
    if (!c.message.empty()) {
      EXPECT_EQ(document.error().message, c.message);
    }
  }
}

TEST(JsonDocumentParse, SyntaxErrorsDescribeWithoutQuotingTheInput) {
  // Each text breaks at a different point in or near the secret: a bad escape, a raw control
  // character, a lone surrogate, a stray letter, a missing quote and broken UTF-8. The control
  // character sits in an ordinary literal between two raw ones, because raw literals do not
  // interpret escapes.
  const std::vector<std::string> texts = {
      R"({"password":"hunter2\q"})",       R"({"password":"hunter2)" "\x01" R"("})",
      R"({"password":"hunter2\ud800"})", R"({"password":"hunter2"x})",
      R"({"password":hunter2})",         "{\"password\":\"hunter2\xC3\"}",
  };
  for (const auto& text : texts) {
    auto document = JsonDocument::parse(text);
    ASSERT_FALSE(document.has_value()) << text;
    EXPECT_EQ(document.error().kind, RecordErrorKind::Syntax);
    EXPECT_EQ(document.error().message.find("hunter"), std::string::npos) << document.error().message;
    // A position takes the place of the quoted input. The texts contain no line break, so the line
    // is 1 in each message.
    EXPECT_NE(document.error().message.find(" at line 1, column "), std::string::npos) << document.error().message;
  }
}

TEST(JsonDocumentParse, KeepsNumberKindsAndWrittenForm) {
  struct NumberCase {
    std::string text;
    JsonKind kind;
    std::uint64_t unsigned_value = 0;
    std::string written = {};
  };
  // The kind follows the way a number is written and whether it fits: "-0" is the unsigned 0, but
  // "-0.0" and "1e3" are floats. Integers one past the unsigned 64-bit maximum or one below the
  // signed 64-bit minimum are not rounded; they keep their digits as text.
  const std::vector<NumberCase> cases = {
      {"0", JsonKind::Unsigned, 0},
      {"-0", JsonKind::Unsigned, 0},
      {"18446744073709551615", JsonKind::Unsigned, 18446744073709551615u},
      {"18446744073709551616", JsonKind::OutOfRangeInteger, 0, "18446744073709551616"},
      {"-9223372036854775809", JsonKind::OutOfRangeInteger, 0, "-9223372036854775809"},
      {"-1", JsonKind::Negative},
      {"1.0", JsonKind::Float, 0, "1.0"},
      {"1e3", JsonKind::Float, 0, "1e3"},
      {"-0.0", JsonKind::Float, 0, "-0.0"},
  };
  for (const auto& c : cases) {
    auto document = JsonDocument::parse(c.text);
    ASSERT_TRUE(document.has_value()) << c.text;
    const JsonView root = document->root();
    EXPECT_EQ(root.kind(), c.kind) << c.text;
    if (c.kind == JsonKind::Unsigned) {
      EXPECT_EQ(root.unsigned_value(), c.unsigned_value) << c.text;
    }
    // Cases without a written form skip this comparison.
    if (!c.written.empty()) {
      EXPECT_EQ(root.text(), c.written) << c.text;
    }
  }
  // The document is a temporary here, which is fine because it lives until the end of the full
  // expression and the view is not kept.
  EXPECT_EQ(JsonDocument::parse("-42")->root().negative_value(), -42);
}

TEST(JsonDocumentParse, ReadsNumbersAsEcmaScriptRoundsThem) {
  struct Case {
    std::string text;
    std::optional<double> value;  // none: past the range of a double
  };
  const double smallest = std::numeric_limits<double>::denorm_min();
  // Half the smallest subnormal lies between the two values that start 2.47, so the last digit
  // decides between rounding up and zero. At the top, the value ending in 157 rounds to the
  // largest double, while the one ending in 159 lies past the rounding point and has no value.
  // Underflow is therefore accepted as zero and overflow is refused.
  const std::vector<Case> cases = {
      {"1e-400", 0.0},
      {"-1e-400", -0.0},
      {"0.000000000000000000001e-320", 0.0},
      {"4e-320", 4e-320},
      {"2.4703282292062328e-324", smallest},  // just above half the smallest: rounds up
      {"2.4703282292062327e-324", 0.0},       // just below: rounds to zero
      {"1.7976931348623157e308", std::numeric_limits<double>::max()},
      {"1.7976931348623159e308", std::nullopt},
      {"1e400", std::nullopt},
      {"-12.5E+1", -125.0},
      {"123456789012345678901234567890", 1.2345678901234568e29},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto value = json_number_value(c.text);
    ASSERT_EQ(value.has_value(), c.value.has_value());
    if (!c.value) continue;
    EXPECT_EQ(*value, *c.value);
    // 0.0 and -0.0 compare equal, so the sign needs its own test; "-1e-400" has to keep its minus
    // when it rounds to zero.
    EXPECT_EQ(std::signbit(*value), std::signbit(*c.value));
    // The reader keeps such numbers, and a parsed value holds what they round to.
    auto document = JsonDocument::parse(c.text);
    ASSERT_TRUE(document.has_value()) << document.error().message;
    JsonValue parsed;
    ASSERT_TRUE(read_json(document->root(), parsed));
    // The 30-digit integer ends up as a float as well: a parsed value has no form for integers
    // past 64 bits and holds the rounded double.
    EXPECT_EQ(parsed.kind(), JsonValue::Kind::Float);
    EXPECT_EQ(parsed.number(), *c.value);
  }
}

TEST(JsonDocumentTree, MembersComeInTextOrderAndSubtreesAreSkipped) {
  auto document = JsonDocument::parse(R"({"z":[1,[2,3],{"q":4}],"a\u00e9":"x","m":{}})");
  ASSERT_TRUE(document.has_value());
  std::vector<std::string> keys;
  for (JsonView member : document->root().children()) keys.emplace_back(member.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"z", "a\xC3\xA9", "m"}));
  // Only direct children count: the number, the inner array and the object make 3, and the
  // elements nested inside them are not added.
  EXPECT_EQ(document->root().find("z")->size(), 3u);
  EXPECT_EQ(document->root().find("a\xC3\xA9")->text(), "x");
  EXPECT_EQ(document->root().find("m")->size(), 0u);
  // The key "q" exists only inside an element of "z", and find does not descend into subtrees.
  EXPECT_FALSE(document->root().find("q").has_value());
}

TEST(JsonDocumentTree, ParsedValueGivesKeysInByteOrderAndKeepsTheLastOfRepeatedKeys) {
  // A parsed value cannot hold a key twice: one built with a key twice keeps the last.
  const JsonValue value = JsonValue::object(
      {{"b", 1}, {"a", JsonValue::object({{"y", true}, {"x", nullptr}})}, {"b", -2}});
  auto document = JsonDocument::from_value(value);
  ASSERT_TRUE(document.has_value());
  const JsonView root = document->root();
  std::vector<std::string> keys;
  for (JsonView member : root.children()) keys.emplace_back(member.key());
  // The repeated "b" appears once, after "a", and the checks below show that -2 replaced 1.
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(root.find("b")->kind(), JsonKind::Negative);
  EXPECT_EQ(root.find("b")->negative_value(), -2);
  EXPECT_EQ(root.find("a")->find("x")->kind(), JsonKind::Null);

  JsonValue deep = JsonValue::array();
  // Wrapping an empty array 200 times gives 201 levels, well past the 128 that the text reader
  // allows, so a value built in memory cannot get round the limit.
  for (int i = 0; i < 200; ++i) deep = JsonValue::array({deep});
  EXPECT_EQ(JsonDocument::from_value(deep).error().kind, RecordErrorKind::RecursionLimitExceeded);
}

}  // namespace
}  // namespace zel::records
