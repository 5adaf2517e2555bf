/*
 * Tests the text form of the root fence record in both directions. One constant record and its
 * exact text serve all the cases: writing must give that text byte for byte, while reading accepts
 * other key orders and surrounding white space but refuses every altered record in the list.
 */
#include "catalog/root_fence.h"

#include <gtest/gtest.h>

#include <string>

#include "support/test_files.h"

namespace zel::catalog {
namespace {

using zel::testing::as_bytes;

std::optional<RootFence> read(std::string_view text) { return deserialize_root_fence(as_bytes(text)); }

// The root holds the largest 32-bit and 64-bit values, so a reader that passed the numbers through
// a floating-point type would lose digits and fail the comparison.
const RootFence kFence{1, 1, {4294967295u, 18446744073709551615u}, {7, 2}, {7, 3}, {7, 4}};
const std::string kText =
    R"({"schemaVersion":1,"custodyAbi":1,"root":{"volumeSerialNumber":4294967295,"fileIndex":18446744073709551615},)"
    R"("marker":{"volumeSerialNumber":7,"fileIndex":2},"staging":{"volumeSerialNumber":7,"fileIndex":3},)"
    R"("versions":{"volumeSerialNumber":7,"fileIndex":4}})";

TEST(RootFenceRecord, IsWrittenCompactlyInDeclarationOrderAndReadBack) {
  const auto bytes = serialize_root_fence(kFence);
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), kText);
  EXPECT_EQ(read(kText), kFence);
  // Keys in another order and white space around the value are fine.
  EXPECT_EQ(read(" \n{\"custodyAbi\":1,\"schemaVersion\":1,\"versions\":{\"fileIndex\":4,\"volumeSerialNumber\":7},"
                 "\"staging\":{\"volumeSerialNumber\":7,\"fileIndex\":3},\"marker\":{\"volumeSerialNumber\":7,"
                 "\"fileIndex\":2},\"root\":{\"volumeSerialNumber\":4294967295,\"fileIndex\":18446744073709551615}}"
                 "\t\r\n"),
            kFence);
}

TEST(RootFenceRecord, RefusesEverythingButTheExactRecord) {
  // Changes the first match, and the searched text must occur in kText, or replace throws. For
  // "fileIndex":2 the first match is the marker, because the root's index begins with 1.
  auto replaced = [](std::string_view from, std::string_view to) {
    std::string text = kText;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  // The number cases go one past each limit, 18446744073709551616 for a file index and 4294967296
  // for a volume, so a value that wraps around must not be taken. Even 2.0 is refused, though it
  // equals 2.
  const std::string cases[] = {
      "",
      "[]",
      kText + "x",
      kText + kText,
      replaced("\"schemaVersion\":1,", ""),                                    // missing key
      replaced("\"custodyAbi\":1", "\"custodyAbi\":1,\"custodyAbi\":1"),      // repeated key
      replaced("\"custodyAbi\":1", "\"custodyAbi\":1,\"extra\":1"),           // unknown key
      replaced("\"fileIndex\":2}", "\"fileIndex\":2,\"extra\":0}"),
      replaced("\"fileIndex\":2", "\"fileIndex\":2.0"),                      // not an integer
      replaced("\"fileIndex\":2", "\"fileIndex\":-2"),
      replaced("\"fileIndex\":2", "\"fileIndex\":\"2\""),
      replaced("\"fileIndex\":18446744073709551615", "\"fileIndex\":18446744073709551616"),
      replaced("\"volumeSerialNumber\":4294967295", "\"volumeSerialNumber\":4294967296"),
      replaced("\"schemaVersion\":1", "\"schemaVersion\":4294967296"),
      replaced("\"schemaVersion\":1", "\"schemaVersion\":null"),
      replaced("\"marker\":{\"volumeSerialNumber\":7,\"fileIndex\":2}", "\"marker\":[7,2,0]"),
  };
  for (const auto& text : cases) EXPECT_FALSE(read(text)) << text;
}

}  // namespace
}  // namespace zel::catalog
