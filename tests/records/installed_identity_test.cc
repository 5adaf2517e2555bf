/*
 * Covers the installed identity and the install baseline that may embed one: their exact text, the
 * other forms the readers take, and the rule for a standalone identity. The reader accepts any
 * value of the right type and width, while installed_identity_check sets the bounds, so the two
 * are tested with separate tables. Reading works from text and from a parsed JSON value, and both
 * routes must give the same record. Reader errors are compared word for word, so a change of
 * wording there breaks these tests.
 */
#include "records/installed_identity.h"

#include <gtest/gtest.h>

#include <variant>

#include "install_samples.h"
#include "records/parsed_value.h"
#include "support/json_values.h"

namespace zel::records::testing {
namespace {

TEST(InstalledIdentity, WritesTheExactTextAndReadsItBack) {
  const InstalledIdentity identity = sample_identity();
  const auto text = serialize_installed_identity(identity);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, kSampleIdentityText);
  EXPECT_EQ(*deserialize_installed_identity(*text), identity);

  // The array form and the byte-ordered keys of a parsed value read the same identity.
  const std::string array_form = R"(["corvane-overlay","1.2.3",7,")" + kDigestA + R"(",1024,[1,2]])";
  // The array form has no keys, so it depends on declaration order, with the file identity nested
  // as volume serial number and then index.
  EXPECT_EQ(*deserialize_installed_identity(array_form), identity);
  const auto value = write_json_value(identity);
  ASSERT_TRUE(value.has_value());
  // Position 1 is just after the opening brace. In a parsed value byteLength sorts first, although
  // the direct text starts with productId.
  EXPECT_EQ(zel::testing::text_of(*value).find("\"byteLength\""), 1u);
  EXPECT_EQ(*read_json_value<InstalledIdentity>(*value), identity);
}

TEST(InstalledIdentity, ReaderChecksStructureAndWidthsOnly) {
  // Edits a local copy of the sample text, first match only, and the text looked for must be
  // present. The replace call yields a reference, but the lambda's return type is a plain string,
  // so the caller gets a copy that outlives the local.
  const auto with = [](std::string_view from, std::string_view to) {
    std::string text = kSampleIdentityText;
    return text.replace(text.find(from), from.size(), to);
  };
  struct Case {
    std::string text;
    std::string error;  // empty: reads
  };
  // A digest of "ABC", an empty product and the largest 64-bit file index all read, because their
  // types fit. The index -1 and the serial number 4294967296, one past 32 bits, do not fit and
  // fail with the expected width in the message.
  const std::vector<Case> cases = {
      {with(R"("volumeSerialNumber":1)", R"("volumeSerialNumber":4294967296)"), "invalid value: integer, expected u32"},
      {with(R"("fileIndex":2)", R"("fileIndex":-1)"), "invalid value: integer, expected u64"},
      {with(R"("fileIndex":2)", R"("fileIndex":18446744073709551615)"), ""},
      {with(kDigestA, "ABC"), ""},
      {with(R"("productId":"corvane-overlay")", R"("productId":"")"), ""},
      {with(R"(,"fileIdentity":{"volumeSerialNumber":1,"fileIndex":2})", ""), "missing field `fileIdentity`"},
      {with(R"({"volumeSerialNumber":1,"fileIndex":2})", "null"),
       "invalid type: null, expected struct NativeFileIdentity"},
      {kSampleIdentityText + " {}", "trailing characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(error_text(deserialize_installed_identity(c.text)), c.error.empty() ? "<read>" : c.error);
  }
}

TEST(InstalledIdentity, IdentityRuleBoundsEveryField) {
  struct Case {
    std::string name;
    // None of these changes captures anything, so a plain function pointer is enough.
    void (*change)(InstalledIdentity&);
    bool acceptable;
  };
  // Limits are tested on both sides where that matters: 134,217,728 is 128 * 1024 * 1024 and
  // passes, and one byte more fails. The long version is 6 characters plus 59, which makes 65.
  // File index 0 is refused, but volume serial number 0 is a legitimate value.
  const std::vector<Case> cases = {
      {"sample", [](InstalledIdentity&) {}, true},
      {"other product", [](InstalledIdentity& i) { i.product_id = "Corvane-overlay"; }, false},
      {"empty product", [](InstalledIdentity& i) { i.product_id.clear(); }, false},
      {"version not semantic", [](InstalledIdentity& i) { i.version = "1.2"; }, false},
      {"version of 65 bytes", [](InstalledIdentity& i) { i.version = "1.2.3-" + std::string(59, 'a'); }, false},
      {"sequence 0", [](InstalledIdentity& i) { i.release_sequence = 0; }, false},
      {"sequence 2^53 - 1", [](InstalledIdentity& i) { i.release_sequence = kMaxReleaseSequence; }, true},
      {"sequence 2^53", [](InstalledIdentity& i) { i.release_sequence = kMaxReleaseSequence + 1; }, false},
      {"upper-case digest", [](InstalledIdentity& i) { i.sha256 = std::string(64, 'A'); }, false},
      {"short digest", [](InstalledIdentity& i) { i.sha256 = "abc"; }, false},
      {"length 0", [](InstalledIdentity& i) { i.byte_length = 0; }, false},
      {"length 128 MiB", [](InstalledIdentity& i) { i.byte_length = 134'217'728; }, true},
      {"length 128 MiB + 1", [](InstalledIdentity& i) { i.byte_length = 134'217'729; }, false},
      {"file index 0", [](InstalledIdentity& i) { i.file_identity.file_index = 0; }, false},
      {"volume serial 0", [](InstalledIdentity& i) { i.file_identity.volume_serial_number = 0; }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InstalledIdentity identity = sample_identity();
    c.change(identity);
    EXPECT_EQ(installed_identity_check(identity).has_value(), c.acceptable);
  }
}

TEST(InstallBaseline, ReadsBothFormsAndEitherKeyOrder) {
  const InstallBaseline absent{};
  const InstallBaseline installed{sample_identity()};
  struct Case {
    std::string text;
    // Holds either the baseline that must be read or the exact error text, and the type stored
    // decides which comparison is made.
    std::variant<InstallBaseline, std::string> expected;
  };
  // The identity may come before the state that gives it meaning, so the result must not depend on
  // key order. A state can be a string or an object with one null member, but the array form takes
  // only the string. An absent baseline tolerates a null identity and refuses any object, even an
  // empty one.
  const std::vector<Case> cases = {
      {R"({"state":"absent"})", absent},
      {R"({"identity":null,"state":"absent"})", absent},
      {R"({"state":"absent","identity":null})", absent},
      {R"({"state":{"absent":null}})", absent},
      {R"(["absent",null])", absent},
      {R"({"state":"installed","identity":)" + kSampleIdentityText + "}", installed},
      {R"({"identity":)" + kSampleIdentityText + R"(,"state":"installed"})", installed},
      {R"({"state":{"installed":null},"identity":)" + kSampleIdentityText + "}", installed},
      {R"(["installed",)" + kSampleIdentityText + "]", installed},
      {R"({"state":"installed"})", "missing field `identity`"},
      {R"({"state":"absent","identity":{}})", "invalid type: map, expected null"},
      {R"({"state":"installed","identity":null})", "invalid type: null, expected struct InstalledIdentity"},
      {R"({"identity":null})", "missing field `state`"},
      {"{}", "missing field `state`"},
      {R"({"state":"absent","state":"absent"})", "duplicate field `state`"},
      {R"({"state":"absent","identity":null,"identity":null})", "duplicate field `identity`"},
      {R"({"state":"absent","kind":"x"})", "unknown field `kind`, expected `state` or `identity`"},
      {R"({"state":"removed"})", "unknown variant, expected `absent` or `installed`"},
      {R"({"state":{"installed":1},"identity":null})", "invalid type: integer, expected unit variant"},
      {R"(["absent"])", "invalid length 1, expected adjacently tagged enum InstallBaseline with 2 elements"},
      {R"(["absent",null,null])", "invalid length 3, expected fewer elements in array"},
      {R"([{"absent":null},null])", "invalid type: map, expected a string"},
      {R"("absent")", "invalid type: string, expected adjacently tagged enum InstallBaseline"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto result = read_json_text<InstallBaseline>(c.text);
    if (const auto* expected = std::get_if<InstallBaseline>(&c.expected)) {
      // The assertion has to come before the dereference below; when it fails, it ends the whole
      // test and not just this case.
      ASSERT_TRUE(result.has_value()) << result.error().message;
      EXPECT_EQ(*result, *expected);
    } else {
      EXPECT_EQ(error_text(result), std::get<std::string>(c.expected));
    }
  }
}

TEST(InstallBaseline, WritesStateFirstAndNoIdentityWhenAbsent) {
  const InstallBaseline absent{};
  const InstallBaseline installed{sample_identity()};
  EXPECT_EQ(*write_json_text(absent), R"({"state":"absent"})");
  EXPECT_EQ(*write_json_text(installed), R"({"state":"installed","identity":)" + kSampleIdentityText + "}");
  // Both forms go through text and through a parsed value, whose keys are sorted, so "identity"
  // comes before "state" on the second route.
  for (const InstallBaseline& baseline : {absent, installed}) {
    EXPECT_EQ(*read_json_text<InstallBaseline>(*write_json_text(baseline)), baseline);
    EXPECT_EQ(*read_json_value<InstallBaseline>(*write_json_value(baseline)), baseline);
  }
  // Changes the innermost field of a copy, from 2 to 3, to show that equality reaches through the
  // optional identity down to the file index.
  InstallBaseline other = installed;
  other.identity->file_identity.file_index = 3;
  EXPECT_NE(other, installed);
}

}  // namespace
}  // namespace zel::records::testing
