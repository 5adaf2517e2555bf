/*
 * Pins how JSON text and parsed values are turned into C++ records and back, including the exact
 * wording of refusals. The table-driven tests hold either the expected record or the expected
 * error text per case, so rewording a message in the reader breaks them. Types declared here
 * describe themselves with a json_layout or json_enum overload, or, for Shape, with a read_json
 * and write_json pair. The same read and write entry points then serve them all, and several tests
 * feed written text back through the reader to show that both directions agree.
 */
#include "records/json_record.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "records/parsed_value.h"
#include "support/json_values.h"
#include "sample_records.h"

namespace zel::records::testing {
namespace {

// Gives a readable marker for a successful read, so a case that expected an error fails with
// "<read>" beside the expected text instead of asking a successful result for its error.
template <class T>
std::string error_text(const RecordResult<T>& result) {
  return result ? std::string("<read>") : result.error().message;
}

// The type of the initializer picks the alternative: a Sample makes the case expect success, a
// string literal makes it expect that error.
struct SampleCase {
  std::string name;
  std::string text;
  std::variant<Sample, std::string> expected;  // the record, or the error text
};

// Sample{1, "n"} stands for a record whose limit and phase are none and whose enabled is true, so
// the cases that leave those keys out also check the defaults.
TEST(RecordReader, ReadsObjectAndArrayFormsByTheFieldRules) {
  // The keys are listed in declaration order, whatever order the input uses. The case {"extra":0}
  // also lacks both required keys, yet expects this text: an unknown key met while reading is
  // reported before missing ones.
  const std::string all_fields =
      "unknown field `extra`, expected one of `schemaVersion`, `name`, `limit`, `phase`, `enabled`";
  // The array form goes by position, so limit cannot be skipped even though the object form may
  // omit it: [1,"n"] is refused with length 2, while [1,"n",null] reads and leaves phase and
  // enabled at their defaults. The number cases separate kind from range: 1.0 and 1e3 have the
  // wrong type for u32, while 4294967296, which is 2^32, is an integer with the wrong value. Read
  // straight into a record, 18446744073709551616 is still reported as an integer and not as
  // floating point.
  const std::vector<SampleCase> cases = {
      {"all keys", R"({"schemaVersion":1,"name":"n","limit":5,"phase":"intent","enabled":false})",
       Sample{1, "n", 5, TransactionPhase::Intent, false}},
      {"keys in any order", R"({"enabled":false,"phase":"intent","limit":5,"name":"n","schemaVersion":1})",
       Sample{1, "n", 5, TransactionPhase::Intent, false}},
      {"key spelled with an escape", R"({"schemaVersion":1,"n\u0061me":"n"})", Sample{1, "n"}},
      {"optional, non-null optional and defaulted left out", R"({"schemaVersion":1,"name":"n"})", Sample{1, "n"}},
      {"optional as null", R"({"schemaVersion":1,"name":"n","limit":null})", Sample{1, "n"}},
      {"non-null optional as null", R"({"schemaVersion":1,"name":"n","phase":null})",
       "invalid type: null, expected string or map"},
      {"defaulted as null", R"({"schemaVersion":1,"name":"n","enabled":null})",
       "invalid type: null, expected a boolean"},
      {"unknown key", R"({"schemaVersion":1,"name":"n","extra":0})", all_fields},
      {"unknown key before a missing one", R"({"extra":0})", all_fields},
      {"missing required key", R"({"schemaVersion":1})", "missing field `name`"},
      {"empty object", "{}", "missing field `schemaVersion`"},
      {"array form", R"([1,"n",5,"staged",false])", Sample{1, "n", 5, TransactionPhase::Staged, false}},
      {"array form without the trailing defaulted fields", R"([1,"n",null])", Sample{1, "n"}},
      {"array form without an optional field", R"([1,"n"])",
       "invalid length 2, expected struct Sample with 5 elements"},
      {"array form with one value too many", R"([1,"n",null,"staged",true,0])",
       "invalid length 6, expected fewer elements in array"},
      {"array form with null for the non-null optional", R"([1,"n",null,null])",
       "invalid type: null, expected string or map"},
      {"neither object nor array", R"("n")", "invalid type: string, expected struct Sample"},
      {"null record", "null", "invalid type: null, expected struct Sample"},
      {"u32 above its width", R"({"schemaVersion":4294967296,"name":"n"})", "invalid value: integer, expected u32"},
      {"u32 negative", R"({"schemaVersion":-1,"name":"n"})", "invalid value: integer, expected u32"},
      {"u32 with fraction", R"({"schemaVersion":1.0,"name":"n"})", "invalid type: floating point, expected u32"},
      {"u32 with exponent", R"({"schemaVersion":1e3,"name":"n"})", "invalid type: floating point, expected u32"},
      {"u32 as text", R"({"schemaVersion":"1","name":"n"})", "invalid type: string, expected u32"},
      {"negative zero", R"({"schemaVersion":-0,"name":"n"})", Sample{0, "n"}},
      {"u64 at its largest", R"({"schemaVersion":1,"name":"n","limit":18446744073709551615})",
       Sample{1, "n", 18446744073709551615u}},
      {"u64 one above", R"({"schemaVersion":1,"name":"n","limit":18446744073709551616})",
       "invalid value: integer, expected u64"},
      {"u64 far below", R"({"schemaVersion":1,"name":"n","limit":-18446744073709551616})",
       "invalid value: integer, expected u64"},
      {"string as number", R"({"schemaVersion":1,"name":7})", "invalid type: integer, expected a string"},
      {"boolean as number", R"({"schemaVersion":1,"name":"n","enabled":1})",
       "invalid type: integer, expected a boolean"},
      {"repeated key", R"({"schemaVersion":1,"name":"a","name":"b"})", "duplicate field `name`"},
  };
  for (const auto& c : cases) {
    // Failures inside the loop share the same source lines, so the trace is what tells the cases
    // apart.
    SCOPED_TRACE(c.name);
    const auto result = read_json_text<Sample>(c.text);
    if (const auto* expected = std::get_if<Sample>(&c.expected)) {
      // The assertion must come before the dereference below, since a failed read has no record to
      // compare. It also ends the whole test, so later cases do not run after such a failure.
      ASSERT_TRUE(result.has_value()) << result.error().message;
      EXPECT_EQ(*result, *expected);
    } else {
      EXPECT_EQ(error_text(result), std::get<std::string>(c.expected));
    }
  }
}

// Each text plants the same word where a different reader meets it: an integer, an enum word, the
// key of an enum's map form and a boolean. Messages may name keys and expected types but not echo
// the input's string, which could be a password typed into the wrong field. An unknown key of a
// record is still named, as the table above shows.
TEST(RecordReader, ErrorsNeverRepeatStringValues) {
  const std::vector<std::string> texts = {
      R"({"schemaVersion":"hunter2","name":"n"})",
      R"({"schemaVersion":1,"name":"n","phase":"hunter2"})",
      R"({"schemaVersion":1,"name":"n","phase":{"hunter2":null}})",
      R"({"schemaVersion":1,"name":"n","enabled":"hunter2"})",
  };
  for (const auto& text : texts) {
    const auto result = read_json_text<Sample>(text);
    ASSERT_FALSE(result.has_value()) << text;
    EXPECT_EQ(result.error().message.find("hunter2"), std::string::npos) << result.error().message;
  }
}

// Failures inside a nested record carry the inner type's own message, with no path to the member
// that held it.
TEST(RecordReader, NestedRecordsAndListsUseTheirOwnReaders) {
  const auto holder = read_json_text<Holder>(
      R"({"notes":["a","b"],"identity":{"fileIndex":18446744073709551615,"volumeSerialNumber":7}})");
  ASSERT_TRUE(holder.has_value()) << holder.error().message;
  // Both objects give their keys in the reverse of declaration order, so the expected value also
  // shows that members are matched by name: 7 lands in the first member of Identity although it
  // comes last in the text.
  EXPECT_EQ(*holder, (Holder{{7, 18446744073709551615u}, {"a", "b"}}));
  // The array form may nest: the outer array's first element is itself the array form of Identity.
  EXPECT_EQ(read_json_text<Holder>(R"([[7,9],[]])")->identity, (Identity{7, 9}));

  EXPECT_EQ(error_text(read_json_text<Holder>(R"({"identity":null,"notes":[]})")),
            "invalid type: null, expected struct Identity");
  // The u32 limit applies at depth too: 4294967296 is one more than the largest value, 4294967295.
  EXPECT_EQ(
      error_text(read_json_text<Holder>(R"({"identity":{"volumeSerialNumber":4294967296,"fileIndex":0},"notes":[]})")),
      "invalid value: integer, expected u32");
  EXPECT_EQ(error_text(read_json_text<Holder>(R"({"identity":[7],"notes":[]})")),
            "invalid length 1, expected struct Identity with 2 elements");
  EXPECT_EQ(error_text(read_json_text<Holder>(R"({"identity":[7,9],"notes":"a"})")),
            "invalid type: string, expected a sequence");
  EXPECT_EQ(error_text(read_json_text<Holder>(R"({"identity":[7,9],"notes":["a",1]})")),
            "invalid type: integer, expected a string");
}

// Reading from an already parsed value must follow the same rules and give the same messages as
// reading from text, so callers can switch between the two.
TEST(RecordReader, ParsedValuesReadLikeText) {
  // Keys of a parsed value come in byte order; the record does not mind.
  const JsonValue value = ::zel::testing::value_from_text(R"({"schemaVersion":2,"name":"n","phase":{"staged":null}})");
  const auto sample = read_json_value<Sample>(value);
  ASSERT_TRUE(sample.has_value()) << sample.error().message;
  EXPECT_EQ(*sample, (Sample{2, "n", std::nullopt, TransactionPhase::Staged}));

  // An enum's map form needs exactly one key to name the variant, so an empty map is a bad value
  // and not a bad type.
  const JsonValue empty_phase = ::zel::testing::value_from_text(R"({"schemaVersion":2,"name":"n","phase":{}})");
  EXPECT_EQ(error_text(read_json_value<Sample>(empty_phase)), "invalid value: map, expected map with a single key");
  // The parsed value keeps the sign and the kind of a number, which lets the reader tell -3, an
  // integer out of range, from 3.0, a floating point number.
  const JsonValue signed_version = ::zel::testing::value_from_text(R"({"schemaVersion":-3,"name":"n"})");
  EXPECT_EQ(error_text(read_json_value<Sample>(signed_version)), "invalid value: integer, expected u32");
  const JsonValue float_version = ::zel::testing::value_from_text(R"({"schemaVersion":3.0,"name":"n"})");
  EXPECT_EQ(error_text(read_json_value<Sample>(float_version)), "invalid type: floating point, expected u32");
}

// A signed member (a process id) is stored as a plain count: never negative either way.
struct Process {
  int pid = 0;
  friend bool operator==(const Process&, const Process&) = default;
};

// The int member gets its range from the layout: 0 to 2147483647, named "non-negative i32" in
// errors.
constexpr auto json_layout(std::type_identity<Process>) {
  return record_layout<Process>("struct Process", field("pid", &Process::pid));
}

// 2147483647 is 2^31 - 1, the largest value an i32 holds, and the next integer is refused rather
// than wrapped to a negative one.
TEST(RecordReader, SignedMembersReadAndWriteAsCountsOnly) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"pid":7})", "<read>"},
      {R"({"pid":2147483647})", "<read>"},
      {R"({"pid":2147483648})", "invalid value: integer, expected non-negative i32"},
      {R"({"pid":-7})", "invalid value: integer, expected non-negative i32"},
      {R"({"pid":"7"})", "invalid type: string, expected non-negative i32"},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    const auto read = read_json_text<Process>(text);
    EXPECT_EQ(error_text(read), expected);
    // The accepted texts are already in compact form, so writing the record back must give the
    // very same bytes.
    if (read) {
      EXPECT_EQ(write_json_text(*read), text);
    }
  }
  // Code can still build a negative count that no text could produce. The writer has to refuse it,
  // or it would emit text that the reader rejects.
  EXPECT_FALSE(write_json_text(Process{-7}).has_value());
}

// Fields left out while they hold their default, and a layout that refuses the array form.
struct Sparse {
  std::uint32_t schema_version = 0;
  std::optional<std::string> digest;  // absent or null: none; left out when none
  std::optional<std::string> note;    // absent or null: none; written as null
  bool withdrawn = false;             // left out while false
  bool verified = false;              // written either way
  friend bool operator==(const Sparse&, const Sparse&) = default;
};
// The kind of field settles both directions. Only schemaVersion is required on reading; the others
// may be absent, and each kind decides whether its default is written out or left out.
constexpr auto json_layout(std::type_identity<Sparse>) {
  return record_layout<Sparse>("struct Sparse", field("schemaVersion", &Sparse::schema_version),
                               trailing_optional_field("digest", &Sparse::digest),
                               trailing_optional_field("note", &Sparse::note, WhenNone::WriteNull),
                               flag_field("withdrawn", &Sparse::withdrawn),
                               defaulted_field("verified", &Sparse::verified));
}

struct Answer {
  std::uint16_t schema_version = 0;
  std::optional<std::string> next_cursor;
  friend bool operator==(const Answer&, const Answer&) = default;
};
// Here nextCursor must be present even when there is no cursor, with null as the way to say so.
// Leaving the key out is an error, not another spelling of none.
constexpr auto json_layout(std::type_identity<Answer>) {
  return objects_only(record_layout<Answer>("closed answer object", field("schemaVersion", &Answer::schema_version),
                                            field("nextCursor", &Answer::next_cursor)));
}

TEST(RecordWriter, LeavesOutDefaultsOnlyWhereTheLayoutSaysSo) {
  // One record shows all four rules: digest is none and disappears, note is none and becomes null,
  // withdrawn is false and disappears, verified is false and is still written.
  EXPECT_EQ(*write_json_text(Sparse{1}), R"({"schemaVersion":1,"note":null,"verified":false})");
  const Sparse full{1, "d", "n", true, true};
  const auto text = write_json_text(full);
  EXPECT_EQ(*text, R"({"schemaVersion":1,"digest":"d","note":"n","withdrawn":true,"verified":true})");
  EXPECT_EQ(*read_json_text<Sparse>(*text), full);
  // The null fills digest by position, and the three fields after it may be missing because each
  // has a default.
  EXPECT_EQ(*read_json_text<Sparse>(R"([1,null])"), Sparse{1});
  // A flag may be absent but not null: leaving it out is the only short way to say false.
  EXPECT_EQ(error_text(read_json_text<Sparse>(R"({"schemaVersion":1,"withdrawn":null})")),
            "invalid type: null, expected a boolean");
}

TEST(RecordReader, ObjectsOnlyLayoutsRefuseTheArrayForm) {
  EXPECT_EQ(*read_json_text<Answer>(R"({"nextCursor":null,"schemaVersion":2})"), Answer{2});
  // The array has the right number of elements, so the refusal comes from its form and not from
  // its length.
  EXPECT_EQ(error_text(read_json_text<Answer>(R"([2,null])")), "invalid type: sequence, expected closed answer object");
  EXPECT_EQ(error_text(read_json_text<Answer>(R"({"schemaVersion":2})")), "missing field `nextCursor`");
  EXPECT_EQ(*write_json_text(Answer{2}), R"({"schemaVersion":2,"nextCursor":null})");
}

// An internally tagged record, read and written through its own read_json/write_json.
enum class ShapeKind { Circle, Square };
// The table's size is part of its type. A new kind needs a larger count and a word here, a case in
// read_json and a branch in write_json.
inline constexpr EnumTable<ShapeKind, 2> kShapeKindWords{
    {{{ShapeKind::Circle, "circle"}, {ShapeKind::Square, "square"}}}};
// The descriptor keeps the address of the table, so the table has to have static storage, as a
// constant at namespace scope does.
constexpr auto json_enum(std::type_identity<ShapeKind>) { return JsonEnum{"ShapeKind", &kShapeKindWords}; }

struct Circle {
  std::uint32_t radius = 0;
  bool operator==(const Circle&) const = default;
};
struct Square {
  std::uint32_t side = 0;
  std::uint32_t corners = 4;
  bool operator==(const Square&) const = default;
};
// These layouts are named constants handed to read_variant and write_variant, not json_layout
// overloads. The tag belongs to Shape, so neither layout lists "kind". Their titles appear in
// length errors.
constexpr auto kCircleLayout = record_layout<Circle>("struct variant Shape::Circle", field("radius", &Circle::radius));
constexpr auto kSquareLayout = record_layout<Square>("struct variant Shape::Square", field("side", &Square::side),
                                                     defaulted_field("corners", &Square::corners));

struct Shape {
  std::variant<Circle, Square> value;
  bool operator==(const Shape&) const = default;
};

// Reads in two steps over the same view: first the tag alone, which may stand anywhere in the
// object, then the fields of the variant it names. The tag's name goes to read_variant as well, so
// that "kind" is not taken for an unknown field. The output is assigned only after the variant has
// been read, so a failure leaves it as it was.
RecordResult<void> read_json(JsonView view, Shape& out) {
  auto kind = read_tag<ShapeKind>(view, "kind", "internally tagged enum Shape");
  // The result types differ, so the error is moved out and wrapped again for the caller instead of
  // returning the result itself.
  if (!kind) return unexpected(std::move(kind).error());
  switch (*kind) {
    case ShapeKind::Circle: {
      auto circle = read_variant(view, "kind", kCircleLayout);
      if (!circle) return unexpected(std::move(circle).error());
      out.value = *circle;
      return {};
    }
    case ShapeKind::Square: {
      auto square = read_variant(view, "kind", kSquareLayout);
      if (!square) return unexpected(std::move(square).error());
      out.value = *square;
      return {};
    }
  }
  return {};
}

// Anything that is not a Circle is taken to be a Square. With a third alternative in the variant,
// std::get would throw here, so add a branch along with the type.
void write_json(JsonWriter& writer, const Shape& shape) {
  if (const auto* circle = std::get_if<Circle>(&shape.value)) {
    write_variant(writer, "kind", ShapeKind::Circle, *circle, kCircleLayout);
  } else {
    write_variant(writer, "kind", ShapeKind::Square, std::get<Square>(shape.value), kSquareLayout);
  }
}

// In the array form the tag is the first element and is not counted with the fields:
// ["square",2,3] gives side 2 and corners 3, and ["circle"] is reported as length 0. Errors met
// before the tag is known name the whole enum, later ones name the variant or list only its own
// fields.
TEST(TaggedRecord, TagIsFoundWhereverItStandsAndWrittenFirst) {
  struct TaggedCase {
    std::string text;
    std::variant<Shape, std::string> expected;
  };
  const std::vector<TaggedCase> cases = {
      {R"({"kind":"circle","radius":3})", Shape{Circle{3}}},
      {R"({"radius":3,"kind":"circle"})", Shape{Circle{3}}},
      {R"({"side":2,"kind":{"square":null}})", Shape{Square{2}}},
      {R"(["square",2,3])", Shape{Square{2, 3}}},
      {R"({"radius":3})", "missing field `kind`"},
      {R"({"kind":"circle","side":3})", "unknown field `side`, expected `radius`"},
      {R"({"kind":"square","corners":3})", "missing field `side`"},
      {R"({"kind":"triangle"})", "unknown variant, expected `circle` or `square`"},
      {R"(["circle"])", "invalid length 0, expected struct variant Shape::Circle with 1 element"},
      {"[]", "invalid length 0, expected internally tagged enum Shape"},
      {"7", "invalid type: integer, expected internally tagged enum Shape"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto result = read_json_text<Shape>(c.text);
    if (const auto* expected = std::get_if<Shape>(&c.expected)) {
      ASSERT_TRUE(result.has_value()) << result.error().message;
      EXPECT_EQ(*result, *expected);
    } else {
      EXPECT_EQ(error_text(result), std::get<std::string>(c.expected));
    }
  }
  EXPECT_EQ(*write_json_text(Shape{Circle{3}}), R"({"kind":"circle","radius":3})");
  // The corners were not set, yet the default 4 is written, because a defaulted field is written
  // either way.
  EXPECT_EQ(*write_json_text(Shape{Square{2}}), R"({"kind":"square","side":2,"corners":4})");
}

// There is no equality operator, so the test below compares the password through its view.
struct Login {
  std::string email;
  SecureString password;
};
constexpr auto json_layout(std::type_identity<Login>) {
  return record_layout<Login>("struct Login", field("email", &Login::email), field("password", &Login::password));
}

TEST(SecretFields, ReadIntoAndWriteFromWipingStorage) {
  SecureBuffer body;
  body.append(std::string_view(R"({"email":"a@b.c","password":"p\u00e4ss\"word"})"));
  const auto login = read_json_text<Login>(body.view());
  ASSERT_TRUE(login.has_value()) << login.error().message;
  EXPECT_EQ(login->password.view(), "p\xC3\xA4ss\"word");
  const auto text = write_json_secure(*login);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(text->view(), "{\"email\":\"a@b.c\",\"password\":\"p\xC3\xA4ss\\\"word\"}");
}

}  // namespace
}  // namespace zel::records::testing
