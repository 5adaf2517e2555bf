#include "records/json_value.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <functional>
#include <string>
#include <vector>

#include "records/json_writer.h"
#include "support/sanitizer_runtime.h"

namespace zel::records {
namespace {

std::string compact(const JsonValue& value) {
  JsonWriter writer;
  writer.value(value);
  auto text = std::move(writer).take_text();
  return text ? *text : "<" + text.error().message + ">";
}

TEST(JsonValueText, ReadsStrictlyAndWritesItsOneCanonicalForm) {
  struct Case {
    std::string text;
    std::string written;  // empty: refused
  };
  const std::vector<Case> cases = {
      // Keys in ascending byte order at every level; U+00E9 (C3 A9) after every ASCII key.
      {R"( {"b":1, "\u00e9":[], "a":{"y":true,"x":null}, "Z":"s"} )",
       R"({"Z":"s","a":{"x":null,"y":true},"b":1,"é":[]})"},
      // Numbers keep their kind: a fraction or exponent stays floating point, "1.0" stays "1.0".
      {"[1.0, 1, -0, -5, 1e2, 1.50, 18446744073709551615, 18446744073709551616, 1e-400]",
       "[1.0,1,0,-5,100.0,1.5,18446744073709551615,18446744073709552000.0,0.0]"},
      {R"("tab\tand \u0001")", R"("tab\tand \u0001")"},
      {std::string(128, '[') + std::string(128, ']'), std::string(128, '[') + std::string(128, ']')},
      // What the strict reader refuses, the value never holds.
      {std::string(129, '[') + std::string(129, ']'), ""},
      {R"({"a":1,"a":1})", ""},
      {std::string("{}\0{}", 5), ""},
      {"1e400", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto value = parse_json_value(c.text);
    if (c.written.empty()) {
      EXPECT_FALSE(value.has_value());
      continue;
    }
    ASSERT_TRUE(value.has_value()) << value.error().message;
    EXPECT_EQ(compact(*value), c.written);
    // The written form reads back as the same value and writes the same bytes.
    const auto again = parse_json_value(c.written);
    ASSERT_TRUE(again.has_value()) << again.error().message;
    EXPECT_EQ(*again, *value);
    EXPECT_EQ(compact(*again), c.written);
  }
}

TEST(JsonValueText, NumbersOfEachKindAreNotEqualToTheOthers) {
  const auto numbers = parse_json_value("[1, 1.0, -1, -1.0]");
  ASSERT_TRUE(numbers.has_value());
  const auto& n = numbers->elements();
  EXPECT_EQ(n[0].kind(), JsonValue::Kind::Unsigned);
  EXPECT_EQ(n[1].kind(), JsonValue::Kind::Float);
  EXPECT_EQ(n[2].kind(), JsonValue::Kind::Negative);
  EXPECT_EQ(n[3].kind(), JsonValue::Kind::Float);
  EXPECT_NE(n[0], n[1]);
  EXPECT_NE(n[2], n[3]);
  EXPECT_EQ(n[0].number(), n[1].number());
  EXPECT_EQ(n[2], JsonValue(-1));
}

TEST(JsonValueObject, MembersStayInByteOrderWithEachKeyOnce) {
  JsonValue object = JsonValue::object({{"b", 1}, {"a", 2}, {"b", 3}});
  EXPECT_EQ(compact(object), R"({"a":2,"b":3})");
  object.set("\xC3\xA9", true);
  object.set("A", nullptr);
  object.set("a", "two");
  EXPECT_EQ(compact(object), R"({"A":null,"a":"two","b":3,"é":true})");
  EXPECT_TRUE(object.erase("b"));
  EXPECT_FALSE(object.erase("b"));
  ASSERT_NE(object.find("a"), nullptr);
  EXPECT_EQ(object.find("a")->string(), "two");
  EXPECT_EQ(object.find("c"), nullptr);
  EXPECT_EQ(JsonValue(3).find("a"), nullptr);
  EXPECT_EQ(compact(object), R"({"A":null,"a":"two","é":true})");
}

// Runs `work` on a thread with a 256 KiB stack, which a walk that takes stack per level of a value
// overflows long before 100,000 levels. A sanitizer's frames are many times larger: the reader's
// bounded descent would overflow that stack before its own limit, a walk per level still overflows
// 2 MiB.
void on_small_stack(const std::function<void()>& work) {
  pthread_attr_t attributes;
  ASSERT_EQ(pthread_attr_init(&attributes), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attributes, (testing::kUnderSanitizer ? 2048 : 256) * 1024), 0);
  pthread_t thread;
  const auto run = [](void* argument) -> void* {
    (*static_cast<const std::function<void()>*>(argument))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attributes, run, const_cast<std::function<void()>*>(&work)), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attributes);
}

// Values built by code may nest as deep as they like: copying, comparing, writing and
// destroying one take no stack per level.
TEST(JsonValueDepth, ADeepValueIsCopiedComparedWrittenAndDestroyedWithoutRecursion) {
  on_small_stack([] {
    constexpr std::size_t kDepth = 100'000;
    JsonValue deep;
    for (std::size_t i = 0; i < kDepth; ++i) {
      JsonValue outer;
      if (i % 2 == 0) {
        outer.push_back(std::move(deep));
      } else {
        outer.set("k", std::move(deep));
      }
      deep = std::move(outer);
    }
    JsonValue copy = deep;
    EXPECT_EQ(copy, deep);
    copy.set("k", 1);
    EXPECT_NE(copy, deep);

    JsonWriter writer;
    writer.value(deep);
    const auto text = std::move(writer).take_text();
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(text->size(), kDepth / 2 * std::string_view(R"({"k":[]})").size() + 4);
    EXPECT_TRUE(text->starts_with(R"({"k":[{"k":[)"));
    // The reader refuses it whole.
    EXPECT_EQ(parse_json_value(*text).error().kind, RecordErrorKind::RecursionLimitExceeded);

    // Assigning a value its own member keeps the member.
    deep = std::move(*deep.find("k"));
    EXPECT_TRUE(deep.is_array());
  });
}

}  // namespace
}  // namespace zel::records
