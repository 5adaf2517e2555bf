/*
 * Checks the random identifiers in two ways: many fresh draws must match the version 4 text form
 * and all differ, and one fixed value must print exactly.
 */
#include "storage/random_id.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace zel::storage {
namespace {

TEST(RandomUuid, CarriesVersionFourAndTheVariantInItsTextForm) {
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  // Enough draws that a random bit left in a fixed position would show.
  for (int i = 0; i < 2000; ++i) {
    auto uuid = random_uuid_v4();
    ASSERT_TRUE(uuid);
    const std::string text = uuid_text(*uuid);
    ASSERT_TRUE(std::regex_match(text, form)) << text;
    seen.insert(text);
  }
  // A repeated draw would leave the set smaller than 2000.
  EXPECT_EQ(seen.size(), 2000u);
}

TEST(RandomUuid, TextIsTheBytesInOrder) {
  // Distinct bytes expose any swap; they print in groups of 4, 2, 2, 2 and 6 bytes.
  const Uuid uuid = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0x4d, 0xef, 0x8f, 0xed, 0xcb, 0xa9, 0x87, 0x65, 0x43, 0x21};
  EXPECT_EQ(uuid_text(uuid), "01234567-89ab-4def-8fed-cba987654321");
}

}  // namespace
}  // namespace zel::storage
