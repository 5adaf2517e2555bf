/*
 * Pins down the text forms of bytes: Base64, SHA-256 hex digests and UUIDs. The readers are strict
 * about spelling, so that equal bytes do not turn up as different texts. Decoding and parsing
 * return an optional, and a refused text gives an empty one, which differs from the valid empty
 * Base64 text that decodes to no bytes.
 */
#include <gtest/gtest.h>

#include "records/base64.h"
#include "records/hex_text.h"
#include "records/uuid_text.h"

namespace zel::records {
namespace {

std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

TEST(Base64, EncodesAndDecodesTheStandardVectors) {
  // The vectors cover each padding length. FB FF splits into the 6-bit groups 62, 63 and 60,
  // giving "+/8=", which reaches both symbols of the alphabet.
  const std::vector<std::pair<std::string, std::string>> vectors = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xFB\xFF", "+/8="},
  };
  for (const auto& [plain, encoded] : vectors) {
    EXPECT_EQ(base64_encode(bytes_of(plain)), encoded);
    EXPECT_EQ(base64_decode(encoded), bytes_of(plain)) << encoded;
  }
}

TEST(Base64, RefusesEveryNonCanonicalText) {
  // In "Zh==" the h is 33, binary 100001, and its four low bits belong to no byte; a decoder that
  // ignored them would read the same "f" as from "Zg==".
  for (std::string_view bad : {"Zg", "Zg=", "Zg===", "Zh==", "Zm9=", "Z===", "====", "Zg==Zg==", "Zm9v\n",
                               "Zm 9v", " Zm9v", "Zm9-", "Zm9_", "Zm=v", "Zm9vYg=\n"}) {
    EXPECT_FALSE(base64_decode(bad).has_value()) << bad;
  }
}

TEST(HexText, Sha256TextIsExactly64LowerCaseDigits) {
  const std::string digest(64, 'a');
  EXPECT_TRUE(is_sha256_hex(digest));
  EXPECT_TRUE(is_sha256_hex("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"));
  EXPECT_FALSE(is_sha256_hex(digest.substr(1)));
  EXPECT_FALSE(is_sha256_hex(digest + "a"));
  EXPECT_FALSE(is_sha256_hex("A" + digest.substr(1)));
  EXPECT_FALSE(is_sha256_hex("g" + digest.substr(1)));
}

TEST(UuidText, OnlyTheCanonicalLowerCaseFormOfANonNilUuid) {
  const auto uuid = canonical_uuid_parse("0190a6f8-7b3c-7def-8a12-3456789abcde");
  ASSERT_TRUE(uuid.has_value());
  EXPECT_EQ(*uuid, (Uuid{0x01, 0x90, 0xa6, 0xf8, 0x7b, 0x3c, 0x7d, 0xef, 0x8a, 0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde}));
  // Moving one hyphen keeps the length at 36, so the positions have to be checked too. The nil
  // UUID is well formed and still refused.
  for (std::string_view bad : {"0190A6F8-7B3C-7DEF-8A12-3456789ABCDE", "{0190a6f8-7b3c-7def-8a12-3456789abcde}",
                               "urn:uuid:0190a6f8-7b3c-7def-8a12-3456789abcde", "0190a6f87b3c7def8a123456789abcde",
                               "0190a6f8-7b3c7-def-8a12-3456789abcde", "0190a6f8-7b3c-7def-8a12-3456789abcd",
                               "0190a6f8-7b3c-7def-8a12-3456789abcdeg", "00000000-0000-0000-0000-000000000000"}) {
    EXPECT_FALSE(canonical_uuid_parse(bad).has_value()) << bad;
  }
}

TEST(UuidText, VersionChecksNeedTheVersionAndTheStandardVariant) {
  struct Case {
    std::string text;
    bool v4;
    bool v7;
  };
  // The version is the first digit of the third group. The variant is the top two bits of the
  // fourth group and must be 10: 9 is 1001 and b is 1011, but c is 1100.
  const std::vector<Case> cases = {
      {"3d6f0a1e-2b4c-4d5e-9f60-718293a4b5c6", true, false},
      {"3d6f0a1e-2b4c-4d5e-bf60-718293a4b5c6", true, false},
      {"0190a6f8-7b3c-7def-8a12-3456789abcde", false, true},
      {"3d6f0a1e-2b4c-4d5e-cf60-718293a4b5c6", false, false},  // variant 110x
      {"3d6f0a1e-2b4c-4d5e-7f60-718293a4b5c6", false, false},  // variant 0xxx
      {"3d6f0a1e-2b4c-1d5e-9f60-718293a4b5c6", false, false},  // version 1
  };
  for (const auto& c : cases) {
    const auto uuid = canonical_uuid_parse(c.text).value();
    EXPECT_EQ(is_uuid_v4(uuid), c.v4) << c.text;
    EXPECT_EQ(is_uuid_v7(uuid), c.v7) << c.text;
  }
}

}  // namespace
}  // namespace zel::records
