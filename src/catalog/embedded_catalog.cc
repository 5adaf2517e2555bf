/*
 * Turns the catalog's JSON text into checked product records and answers whether a build is one of
 * those listed. Parsing runs downwards, from the whole text to its product, then each build, then
 * the version, digest and revision strings. A failure at any level travels back up as none, so a
 * caller never sees a partly accepted catalog. The two build queries work on a product that has
 * already been parsed and keep no state.
 */
#include "catalog/embedded_catalog.h"

#include <algorithm>

#include "config/maker_values.h"
#include "records/install_state.h"
#include "records/record_rules.h"
#include "records/semver.h"

namespace zel::catalog {
namespace {

constexpr std::size_t kMaxIdentifierBytes = 64;
constexpr std::size_t kMaxBuildProfileBytes = 64;

// Gives 0 to 15 for a digit and -1 for anything else, so the caller can detect a bad digit by its
// sign.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Hexadecimal of either case, exactly two digits per byte, high digit first.
template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> decode_hex(std::string_view text) {
  // Checked before the loop because the loop indexes up to 2 * N - 1 without a bounds check of its
  // own.
  if (text.size() != 2 * N) return std::nullopt;
  std::array<std::uint8_t, N> bytes{};
  for (std::size_t i = 0; i < N; ++i) {
    const int high = hex_value(text[2 * i]);
    const int low = hex_value(text[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    // "a7" gives 10 * 16 + 7 = 167; the largest pair, "ff", gives 255, so the cast never loses
    // bits.
    bytes[i] = static_cast<std::uint8_t>(high * 16 + low);
  }
  return bytes;
}

bool is_identifier_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

}  // namespace

// The object is built on the first call and lives until the program ends, so the returned
// reference can be kept, for instance as a default argument's value.
const BuiltInCatalog& built_in_catalog() {
  // The catalog this launcher ships with, from the maker's values (placeholders until a release).
  static const BuiltInCatalog catalog{config::maker::kCatalogText, config::maker::kOfficialSha256,
                                      config::maker::kOfficialGitSha};
  return catalog;
}

std::optional<std::vector<CatalogProduct>> parse_catalog(std::string_view text) {
  // The reader refuses anything but JSON white space after the value.
  auto raw = records::deserialize_raw_catalog(text);
  // Requiring exactly one product here is also what makes products.front() below valid.
  if (!raw || raw->catalog_version != 1 || raw->products.size() != 1) return std::nullopt;
  std::vector<CatalogProduct> products;
  for (const auto& raw_product : raw->products) {
    auto product = validate_catalog_product(raw_product);
    if (!product) return std::nullopt;
    products.push_back(std::move(*product));
  }
  const CatalogProduct& managed = products.front();
  if (managed.product_key != records::kManagedProductId || managed.display_name != records::kManagedProductName ||
      managed.executable_name != records::kManagedExecutableName)
    return std::nullopt;
  return products;
}

std::optional<std::vector<CatalogProduct>> parse_embedded_catalog() { return parse_catalog(config::maker::kCatalogText); }

// Hands its own executable name to each build check, so one build naming another file rejects the
// product. Builds keep their order from the text.
std::optional<CatalogProduct> validate_catalog_product(const records::RawProduct& raw) {
  if (raw.product_key.empty() || raw.display_name.empty() || raw.executable_name.empty()) return std::nullopt;
  CatalogProduct product{raw.product_key, raw.display_name, raw.executable_name, {}};
  for (const auto& raw_build : raw.builds) {
    auto build = validate_catalog_build(raw_build, raw.executable_name);
    if (!build) return std::nullopt;
    product.builds.push_back(std::move(*build));
  }
  return product;
}

std::optional<CatalogBuild> validate_catalog_build(const records::RawBuild& raw, std::string_view executable_name) {
  if (raw.executable_name != executable_name) return std::nullopt;
  const std::string& profile = raw.build_profile;
  // The cast matters where char is signed: a byte such as 0xC3 would otherwise be negative and
  // pass as less than 0x80.
  if (profile.empty() || profile.size() > kMaxBuildProfileBytes ||
      !std::ranges::all_of(profile, [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
    return std::nullopt;
  auto version = validated_identifier(raw.build_version);
  auto digest = parse_sha256(raw.executable_sha256);
  auto revision = parse_git_sha(raw.overlay_git_sha);
  if (!version || !digest || !revision) return std::nullopt;
  return CatalogBuild{std::move(*version), profile, *digest, *revision};
}

// Comparing decoded bytes later makes the case of the digits in the text irrelevant.
std::optional<GitRevision> parse_git_sha(std::string_view text) { return decode_hex<20>(text); }

std::optional<storage::Sha256Digest> parse_sha256(std::string_view text) { return decode_hex<32>(text); }

std::optional<std::string> validated_identifier(std::string_view text) {
  if (text.empty() || text.size() > kMaxIdentifierBytes || !std::ranges::all_of(text, is_identifier_char))
    return std::nullopt;
  return std::string(text);
}

// Version and digest must match within the same build: the version of one entry with the digest of
// another gives false. Profile and revision are not compared here, unlike in
// expected_official_build.
bool is_official_build(const CatalogProduct& product, std::string_view build_version,
                       const storage::Sha256Digest& executable_sha256) {
  return std::ranges::any_of(product.builds, [&](const CatalogBuild& build) {
    return build.build_version == build_version && build.executable_sha256 == executable_sha256;
  });
}

// The catalog argument must belong with the product: a product parsed from another text needs that
// text's own digest and revision, not the default.
std::optional<OfficialBuild> expected_official_build(const CatalogProduct& product, const BuiltInCatalog& catalog) {
  if (product.product_key != records::kManagedProductId) return std::nullopt;
  if (!records::validated_version_string(kOfficialBuildVersion)) return std::nullopt;
  const auto found = std::ranges::find_if(product.builds, [&](const CatalogBuild& build) {
    return build.build_version == kOfficialBuildVersion && build.executable_sha256 == catalog.official_sha256 &&
           build.overlay_git_sha == catalog.official_git_sha && build.build_profile == kOfficialBuildProfile;
  });
  if (found == product.builds.end()) return std::nullopt;
  auto version = validated_identifier(kOfficialBuildVersion);
  if (!version) return std::nullopt;
  // The digest can come from the catalog because the search above accepted only a build whose
  // digest equals it.
  return OfficialBuild{std::string(records::kManagedProductId), std::move(*version), catalog.official_sha256};
}

}  // namespace zel::catalog
