/*
 * Checks the two pure steps between a heartbeat number and the JSON made of it:
 * decode_overlay_display turns a number and a clock reading into an OverlayDisplay or nothing, and
 * write_json writes one out. No window or process is involved.
 */
#include "launch/overlay_display.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace zel::launch {
namespace {

// The stamp has 27 bits, which with the 5 below it fill 32, so seconds are kept modulo 2^27.
constexpr std::uint64_t kWrap = 1ull << 27;

// visibility | game data << 3 | stamp << 5
constexpr std::uint64_t reading(std::uint32_t visibility, std::uint32_t game_data, std::uint64_t stamp) {
  // For reading(2, 1, 1'765'000'000) the stamp is 20,169,536 after the modulo, and the value 2 + 8
  // + 645,425,152 = 645,425,162.
  return visibility | (game_data << 3) | ((stamp % kWrap) << 5);
}

// Ages of 0 to 5 s are accepted and 6 s is not. A stamp 1 s ahead is, modulo 2^27, 134,217,727 s
// old, so it fails as well. 0x21 is visibility 1 with stamp 1.
TEST(OverlayDisplayTest, DecodesFreshReadingsAndNothingElse) {
  const std::int64_t now = 1'765'000'000;
  using V = OverlayVisibility;
  const struct {
    const char* name;
    std::uint64_t value;
    std::int64_t now;
    std::optional<OverlayDisplay> expected;
  } cases[] = {
      {"stamp 1 read at 1 modulo 2^27", 0x21, static_cast<std::int64_t>(kWrap) * 13 + 1,
       OverlayDisplay{V::WaitingForGame, std::nullopt}},
      {"written this second", reading(2, 1, now), now, OverlayDisplay{V::GameInBackground, true}},
      {"5 s old", reading(3, 2, now - 5), now, OverlayDisplay{V::Ready, false}},
      {"hidden", reading(4, 0, now), now, OverlayDisplay{V::Hidden, std::nullopt}},
      {"2^27 + 3 s old counts as 3 s", reading(1, 0, now - 3), now + static_cast<std::int64_t>(kWrap),
       OverlayDisplay{V::WaitingForGame, std::nullopt}},
      {"6 s old", reading(1, 0, now - 6), now, std::nullopt},
      {"1 s in the future", reading(1, 0, now + 1), now, std::nullopt},
      {"game data 3", reading(1, 3, now), now, std::nullopt},
      {"visibility 0", reading(0, 0, now), now, std::nullopt},
      {"visibility 5", reading(5, 0, now), now, std::nullopt},
      {"visibility 6", reading(6, 0, now), now, std::nullopt},
      {"visibility 7", reading(7, 0, now), now, std::nullopt},
      {"no value", 0, now, std::nullopt},
      {"wider than 32 bits", reading(1, 0, now) | (1ull << 32), now, std::nullopt},
      {"a clock before 1970", 0x21, -1, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_overlay_display(c.value, c.now), c.expected);
  }
}

// The text is compared exactly, so the order of the keys counts, and so does an unknown game data
// state being written as null instead of left out.
TEST(OverlayDisplayTest, WritesBothKeysInOrder) {
  const struct {
    OverlayDisplay display;
    const char* json;
  } cases[] = {
      {{OverlayVisibility::WaitingForGame, std::nullopt}, R"({"visibility":"waitingForGame","receivingGameData":null})"},
      {{OverlayVisibility::GameInBackground, true}, R"({"visibility":"gameInBackground","receivingGameData":true})"},
      {{OverlayVisibility::Ready, false}, R"({"visibility":"ready","receivingGameData":false})"},
      {{OverlayVisibility::Hidden, std::nullopt}, R"({"visibility":"hidden","receivingGameData":null})"},
  };
  for (const auto& c : cases) {
    records::JsonWriter writer;
    write_json(writer, c.display);
    // Taking the text gives up the writer, so each case makes its own.
    auto text = std::move(writer).take_text();
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, c.json);
  }
}

}  // namespace
}  // namespace zel::launch
