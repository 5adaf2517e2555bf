/*
 * Checks two JSON readers by their values and their exact error texts. The raw catalog reader
 * takes records as objects or as positional arrays and judges keys, types and integer ranges. The
 * product library reader takes objects only and adds a rule on content: version 1 and at most the
 * one managed product. Its shape errors name the problem, while a broken content rule gives one
 * fixed text. Either reader fails as a whole, so a single bad entry yields no partial result.
 */
#include "records/catalog_records.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "record_cases.h"

namespace zel::records {
namespace {

// The digest "def" is far from 64 hex digits and still reads, because the raw catalog reader
// checks that the field is a string and not what it holds.
constexpr std::string_view kBuild =
    R"({"buildVersion":"1.0.0","overlayGitSha":"abc","executableSha256":"def","executableName":"corvane-overlay.exe","buildProfile":"release"})";

// The first product is written as an object and the second as an array, so one text exercises both
// forms. The argument is pasted inside the second product's build list and may hold several builds
// separated by commas.
std::string catalog_with(std::string_view second_build) {
  return R"({"catalogVersion":1,"products":[{"productKey":"a","displayName":"A","executableName":"a","builds":[)" +
         std::string(kBuild) + R"(]},["b","B","b",[)" + std::string(second_build) + "]]]}";
}

TEST(RawCatalogReader, ReadsObjectsAndArraysAndFailsWhole) {
  const auto catalog = deserialize_raw_catalog(catalog_with(R"(["2.0.0","a1","b2","b.exe","debug"])"));
  ASSERT_TRUE(catalog.has_value()) << catalog.error().message;
  // Array elements fill the fields by position, in the order in which the object keys are listed
  // in the error texts below.
  EXPECT_EQ(*catalog,
            (RawCatalog{1,
                        {RawProduct{"a", "A", "a", {RawBuild{"1.0.0", "abc", "def", "corvane-overlay.exe", "release"}}},
                         RawProduct{"b", "B", "b", {RawBuild{"2.0.0", "a1", "b2", "b.exe", "debug"}}}}}));

  struct Case {
    std::string name;
    std::string text;
    std::string error;
  };
  // The broken builds sit in the last product, behind entries that read well, so each error also
  // shows that earlier good entries do not save the catalog. 4294967296 is one more than the
  // largest u32.
  const std::vector<Case> cases = {
      {"build without profile",
       catalog_with(R"({"buildVersion":"1","overlayGitSha":"a","executableSha256":"b","executableName":"c"})"),
       "missing field `buildProfile`"},
      {"build with a sixth key",
       catalog_with(
           R"(["1","a","b","c","d"],{"buildVersion":"1","overlayGitSha":"a","executableSha256":"b","executableName":"c","buildProfile":"d","x":1})"),
       "unknown field `x`, expected one of `buildVersion`, `overlayGitSha`, `executableSha256`, `executableName`, "
       "`buildProfile`"},
      {"build array of four", catalog_with(R"(["1","a","b","c"])"),
       "invalid length 4, expected struct RawBuild with 5 elements"},
      {"second product's build without version",
       catalog_with(R"({"overlayGitSha":"a","executableSha256":"b","executableName":"c","buildProfile":"d"})"),
       "missing field `buildVersion`"},
      {"negative version", R"({"catalogVersion":-1,"products":[]})", "invalid value: integer, expected u32"},
      {"version past u32", R"({"catalogVersion":4294967296,"products":[]})", "invalid value: integer, expected u32"},
      {"fractional version", R"({"catalogVersion":1.5,"products":[]})", "invalid type: floating point, expected u32"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_text(deserialize_raw_catalog(c.text)), c.error);
  }
}

// The version is wider than the u16 field it is read into, so that 65536, one past the u16 limit,
// can be written at all.
std::string library_with(std::uint32_t version, const std::vector<std::string>& products) {
  std::string text = R"({"schemaVersion":)" + std::to_string(version) + R"(,"products":[)";
  for (std::size_t i = 0; i < products.size(); ++i) text += (i == 0 ? "" : ",") + products[i];
  return text + "]}";
}

TEST(ProductLibraryReader, AcceptsOnlyTheManagedProductOnce) {
  const std::string overlay = R"({"productKey":"corvane-overlay","displayName":"Corvane Overlay"})";
  const std::string other = R"({"productKey":"other","displayName":"Other"})";
  struct Case {
    std::string name;
    std::string body;
    std::string error;  // empty: read and passed
  };
  // Version 2 fits u16 and fails the content rule, whereas 65536 fails while the field is being
  // read and so gets the type's own message. The name must match exactly: "Corvane overlay" with a
  // small o is refused.
  const std::vector<Case> cases = {
      {"empty library", library_with(1, {}), ""},
      {"the managed product", library_with(1, {overlay}), ""},
      {"listed twice", library_with(1, {overlay, overlay}), "invalid library response"},
      {"other product", library_with(1, {overlay, other}), "invalid library response"},
      {"name in another case", library_with(1, {R"({"productKey":"corvane-overlay","displayName":"Corvane overlay"})"}),
       "invalid library response"},
      {"another version", library_with(2, {overlay}), "invalid library response"},
      {"version past u16", library_with(65536, {}), "invalid value: integer, expected u16"},
      {"65 entries of any content", library_with(1, std::vector<std::string>(65, other)), "invalid library response"},
      {"third key in a product",
       library_with(1, {R"({"productKey":"corvane-overlay","displayName":"Corvane Overlay","icon":"x"})"}),
       "unknown field `icon`, expected `productKey` or `displayName`"},
      {"product as an array", library_with(1, {R"(["corvane-overlay","Corvane Overlay"])"}),
       "invalid type: sequence, expected struct LibraryProduct"},
      {"reply as an array", R"([1,[]])", "invalid type: sequence, expected struct ProductLibrary"},
      {"reply with a further key", R"({"schemaVersion":1,"products":[],"next":null})",
       "unknown field `next`, expected `schemaVersion` or `products`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto library = read_product_library(c.body);
    // A successful read is expected to show as "<read>", so a text accepted by mistake appears as
    // a plain mismatch in the output.
    EXPECT_EQ(error_text(library), c.error.empty() ? "<read>" : c.error);
  }
  const auto one = read_product_library(library_with(1, {overlay}));
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(*one, (ProductLibrary{1, {LibraryProduct{"corvane-overlay", "Corvane Overlay"}}}));
}

}  // namespace
}  // namespace zel::records
