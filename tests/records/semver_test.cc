/*
 * Pins which texts count as versions and how two versions compare. Two validators must agree on
 * the same accepted and refused texts, and the comparison takes the texts directly, giving no
 * order when either one is not a version.
 */
#include "records/semver.h"

#include <gtest/gtest.h>

namespace zel::records {
namespace {

TEST(VersionText, AcceptsSemanticVersionsOfOneTo64Bytes) {
  const std::string longest = "1.2.3-" + std::string(58, 'a');  // 64 bytes
  // The number 18446744073709551616 is 2^64, so a parser that kept each part in 64 bits would
  // wrongly refuse it. Leading zeros are fine in `0a`, which is not a number, and in build
  // metadata such as `001`.
  for (const std::string& valid : {std::string("0.0.0"), std::string("1.2.3"), std::string("10.20.30-rc.1+build.7"),
                                   std::string("1.2.3-0a.alpha-1"), std::string("1.2.3+001.x-y"),
                                   std::string("18446744073709551616.0.0"), longest}) {
    EXPECT_TRUE(validated_version_string(valid).has_value()) << valid;
    EXPECT_TRUE(check_version_string(valid).has_value()) << valid;
  }
  const std::vector<std::string> invalid = {
      "",          "01.2.3",   "1.02.3",  "1.2.03",  "v1.2.3", " 1.2.3", "1.2.3 ", "1.2",     "1.2.3.4",
      "1.2.3-",    "1.2.3+",   "1.2.3-01", "1.2.3-a..b", "1.2.3-a_b", "1.2.3+a..b", "-1.2.3", "1.2.x",
      longest + "a",
  };
  for (const auto& text : invalid) {
    EXPECT_FALSE(validated_version_string(text).has_value()) << text;
    EXPECT_EQ(check_version_string(text).error().kind, RecordErrorKind::InvalidValue) << text;
  }
}

TEST(VersionOrder, FollowsPrecedenceAndIgnoresBuildMetadata) {
  // Each strictly below the next.
  const std::vector<std::string> ascending = {
      "1.0.0-alpha",  "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2",
      "1.0.0-beta.11", "1.0.0-rc.1",   "1.0.0",            "1.0.1",      "1.1.0",
      "1.9.0",        "1.10.0",        "2.0.0",            "10.0.0",     "18446744073709551616.0.0",
  };
  for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
    EXPECT_EQ(compare_versions(ascending[i], ascending[i + 1]), std::strong_ordering::less) << ascending[i];
    EXPECT_EQ(compare_versions(ascending[i + 1], ascending[i]), std::strong_ordering::greater) << ascending[i];
  }
  EXPECT_EQ(compare_versions("1.2.3", "1.2.3-rc.1"), std::strong_ordering::greater);
  EXPECT_EQ(compare_versions("1.2.3+b1", "1.2.3+b2"), std::strong_ordering::equal);
  EXPECT_EQ(compare_versions("1.2.3-rc.1+x", "1.2.3-rc.1"), std::strong_ordering::equal);
  EXPECT_EQ(compare_versions("0.2.67", "0.2.67"), std::strong_ordering::equal);
  // A bad text on either side gives no result, not `less` or `greater`.
  EXPECT_FALSE(compare_versions("1.2.3", "v1.2.3").has_value());
  EXPECT_FALSE(compare_versions("01.2.3", "1.2.3").has_value());
}

}  // namespace
}  // namespace zel::records
