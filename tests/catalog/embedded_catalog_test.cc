/*
 * Checks that the built-in catalog text parses to its one product and build, and that a damaged
 * copy is refused as a whole. The tests splice a fault into a copy of kText for parse_catalog, or
 * alter parsed or raw records and ask the validating functions directly. The official build is
 * stated twice, in the text and as bytes beside it in built_in_catalog(), and
 * expected_official_build names a build only while the two agree.
 */
#include "catalog/embedded_catalog.h"

#include <gtest/gtest.h>

#include <string>

namespace zel::catalog {
namespace {

const std::string kText(built_in_catalog().text);

// The built-in text with its first occurrence of `from` replaced.
std::string with(std::string_view from, std::string_view to) {
  std::string text = kText;
  const auto at = text.find(from);
  // Handing npos to replace would also throw, but as out_of_range; this error says plainly that
  // the pattern does not occur in the text.
  if (at == std::string::npos) throw std::logic_error("not in the catalog text");
  return text.replace(at, from.size(), to);
}

TEST(EmbeddedCatalog, TheBuiltInTextNamesTheExpectedBuild) {
  EXPECT_EQ(kText.size(), 536u);
  EXPECT_TRUE(kText.ends_with("}\n"));
  const auto products = parse_embedded_catalog();
  ASSERT_TRUE(products);
  ASSERT_EQ(products->size(), 1u);
  const CatalogProduct& product = products->front();
  EXPECT_EQ(product.product_key, "corvane-overlay");
  EXPECT_EQ(product.display_name, "Corvane Overlay");
  EXPECT_EQ(product.executable_name, "corvane-overlay.exe");
  ASSERT_EQ(product.builds.size(), 1u);

  // The text's digests and the bytes held apart from it must name the same build.
  const auto official = expected_official_build(product);
  ASSERT_TRUE(official);
  EXPECT_EQ(*official, (OfficialBuild{"corvane-overlay", "0.2.15", product.builds[0].executable_sha256}));
  EXPECT_EQ(official->executable_sha256, built_in_catalog().official_sha256);
  EXPECT_EQ(product.builds[0].overlay_git_sha, built_in_catalog().official_git_sha);
  EXPECT_TRUE(is_official_build(product, "0.2.15", official->executable_sha256));
}

TEST(EmbeddedCatalog, OnlyWhiteSpaceMayFollowTheText) {
  EXPECT_TRUE(parse_catalog(kText + " \t\r\n\n"));
  // A form feed is white space to C but not to JSON, so it counts as a fault. The tail of a line
  // feed and a 1 shows that skipping white space does not end the check.
  for (const char* tail : {"x", "{}", "\n1", "\x0c"}) EXPECT_FALSE(parse_catalog(kText + tail)) << tail;
}

TEST(EmbeddedCatalog, AnyFaultRejectsTheWholeCatalog) {
  const std::string build = kText.substr(kText.find("        {"), kText.find("        }") + 9 - kText.find("        {"));
  // The search for the closing brace starts at a line feed, because four spaces and a brace also
  // end the build's eight-space line. The 6 added covers that line feed, the four spaces and the
  // brace.
  const std::string product = kText.substr(kText.find("    {"), kText.find("\n    }") + 6 - kText.find("    {"));
  struct Case {
    const char* name;
    std::string text;
  };
  // Each text differs from the valid one by a single replacement. The digest and revision cases
  // rely on those values starting with a and f: dropping that digit leaves 63 or 39, while putting
  // g in its place keeps the length and spoils only the alphabet.
  const Case cases[] = {
      {"catalog version 2", with("\"catalogVersion\": 1", "\"catalogVersion\": 2")},
      {"no product", with(product, "")},
      {"two products", with(product, product + ",\n" + product)},
      {"another product key", with("\"productKey\": \"corvane-overlay\"", "\"productKey\": \"other\"")},
      {"an unknown key", with("\"catalogVersion\": 1", "\"catalogVersion\": 1, \"extra\": 0")},
      {"a build's executable name differs",
       with("\"executableName\": \"corvane-overlay.exe\"", "\"executableName\": \"Corvane-overlay.exe\"")},
      {"a blank in the version", with("\"0.2.15\"", "\"0.2 15\"")},
      {"a plus in the version", with("\"0.2.15\"", "\"0.2.15+1\"")},
      {"a 65-byte version", with("\"0.2.15\"", "\"" + std::string(65, '1') + "\"")},
      {"an empty profile", with("\"commercial-candidate\"", "\"\"")},
      {"a profile above ASCII", with("\"commercial-candidate\"", "\"commerci\xC3\xA9l\"")},
      {"a 63-digit digest", with("\"executableSha256\": \"a", "\"executableSha256\": \"")},
      {"a g in the digest", with("\"executableSha256\": \"a", "\"executableSha256\": \"g")},
      {"a 39-digit revision", with("\"overlayGitSha\": \"f", "\"overlayGitSha\": \"")},
      {"an empty display name", with("\"Corvane Overlay\"", "\"\"")},
  };
  ASSERT_FALSE(build.empty());
  for (const auto& c : cases) EXPECT_FALSE(parse_catalog(c.text)) << c.name;
  // The same product without builds is valid in itself.
  records::RawProduct raw{"corvane-overlay", "Corvane Overlay", "corvane-overlay.exe", {}};
  EXPECT_TRUE(validate_catalog_product(raw));
}

TEST(EmbeddedCatalog, HexadecimalOfEitherCaseDecodesAlike) {
  const records::RawBuild lower{"0.2.15", std::string(40, 'a'), std::string(64, 'c'), "corvane-overlay.exe",
                                "commercial-candidate"};
  records::RawBuild upper = lower;
  upper.overlay_git_sha = std::string(40, 'A');
  upper.executable_sha256 = std::string(64, 'C');
  const auto a = validate_catalog_build(lower, "corvane-overlay.exe");
  const auto b = validate_catalog_build(upper, "corvane-overlay.exe");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(a->executable_sha256[0], 0xCC);
  // Forty digits make 20 bytes, taken in pairs from the left: 00 is byte 0 and ff is byte 1.
  EXPECT_EQ(parse_git_sha("00ff" + std::string(36, '1'))->at(1), 0xFF);
}

TEST(EmbeddedCatalog, OfficialBuildQuestions) {
  // Copied by value, because the parsed list is a temporary that ends with this statement.
  const CatalogProduct product = parse_embedded_catalog()->front();
  const auto digest = product.builds[0].executable_sha256;
  EXPECT_FALSE(is_official_build(product, "0.2.15 ", digest));
  auto other_digest = digest;
  // Flips the lowest bit of the last of the 32 bytes, so a comparison that stops early would miss
  // it.
  other_digest[31] ^= 1;
  EXPECT_FALSE(is_official_build(product, "0.2.15", other_digest));
  EXPECT_FALSE(is_official_build(CatalogProduct{"corvane-overlay", "Corvane Overlay", "corvane-overlay.exe", {}},
                                 "0.2.15", digest));

  CatalogProduct renamed = product;
  renamed.product_key = "other-overlay";
  EXPECT_FALSE(expected_official_build(renamed)) << "the builds match, the product does not";
  CatalogProduct other_profile = product;
  other_profile.builds[0].build_profile = "internal";
  EXPECT_FALSE(expected_official_build(other_profile));
  // A catalog whose text lists another digest than the launcher expects trusts no build.
  BuiltInCatalog disagreeing = built_in_catalog();
  // Only the digest held beside the text changes; product still carries the one from the text.
  disagreeing.official_sha256 = other_digest;
  EXPECT_FALSE(expected_official_build(product, disagreeing));
}

TEST(EmbeddedCatalog, Identifiers) {
  EXPECT_EQ(validated_identifier("A-z_0.9"), "A-z_0.9");
  EXPECT_TRUE(validated_identifier(std::string(64, 'a')));
  for (std::string_view bad : {"", "a b", "a+b", "a/b", "\xC3\xA9"}) EXPECT_FALSE(validated_identifier(bad)) << bad;
  EXPECT_FALSE(validated_identifier(std::string(65, 'a')));
}

}  // namespace
}  // namespace zel::catalog
