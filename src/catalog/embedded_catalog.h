// The product the launcher manages and the builds of it that it trusts, from a JSON text built
// into the program. The text is checked strictly, as a whole, when the catalog service is made;
// what passes becomes CatalogProduct records that callers get copies of. Pure functions; any
// thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/catalog_records.h"
#include "storage/digest.h"

namespace zel::catalog {

using GitRevision = std::array<std::uint8_t, 20>;

inline constexpr std::string_view kOfficialBuildVersion = "0.2.15";
inline constexpr std::string_view kOfficialBuildProfile = "commercial-candidate";

struct CatalogBuild {
  std::string build_version;
  std::string build_profile;
  storage::Sha256Digest executable_sha256{};
  GitRevision overlay_git_sha{};
  friend bool operator==(const CatalogBuild&, const CatalogBuild&) = default;
};

struct CatalogProduct {
  std::string product_key;
  std::string display_name;
  std::string executable_name;
  std::vector<CatalogBuild> builds;  // in catalog order
  friend bool operator==(const CatalogProduct&, const CatalogProduct&) = default;
};

// The build this launcher expects to run.
struct OfficialBuild {
  std::string product_key;
  std::string build_version;
  storage::Sha256Digest executable_sha256{};
  friend bool operator==(const OfficialBuild&, const OfficialBuild&) = default;
};

// A catalog as the launcher is built with it: the text, and the expected build's executable
// digest and source revision once more as bytes. The two must name the same build; a launcher
// whose text and bytes disagree trusts no build for its launch policy. The product's own catalog
// is built_in_catalog(); tests and the demo build pass their own.
struct BuiltInCatalog {
  std::string_view text;
  storage::Sha256Digest official_sha256{};
  GitRevision official_git_sha{};
};

const BuiltInCatalog& built_in_catalog();

// The catalog text: exactly one product with its builds, every build valid, the product the
// managed one under its own names. White space may follow the text; anything else makes the
// whole catalog none, and nothing of it is kept.
std::optional<std::vector<CatalogProduct>> parse_catalog(std::string_view text);
// parse_catalog of the built-in text.
std::optional<std::vector<CatalogProduct>> parse_embedded_catalog();

// Names present; every build valid for the product's executable name. No builds is valid.
std::optional<CatalogProduct> validate_catalog_product(const records::RawProduct& raw);
// The build's executable name equal to the product's, a profile of 1 to 64 ASCII bytes, an
// identifier as version, and its digest (64) and revision (40) in hexadecimal of either case.
std::optional<CatalogBuild> validate_catalog_build(const records::RawBuild& raw, std::string_view executable_name);
// Exactly 40 hexadecimal digits of either case.
std::optional<GitRevision> parse_git_sha(std::string_view text);
// Exactly 64 hexadecimal digits of either case.
std::optional<storage::Sha256Digest> parse_sha256(std::string_view text);
// 1 to 64 bytes, each an ASCII letter or digit, "-", "." or "_".
std::optional<std::string> validated_identifier(std::string_view text);

// Whether one of the product's builds has exactly this version and this executable digest.
bool is_official_build(const CatalogProduct& product, std::string_view build_version,
                       const storage::Sha256Digest& executable_sha256);

// The managed product's build "0.2.15" as the catalog lists it with exactly the expected digest,
// revision and profile; none when the catalog does not.
std::optional<OfficialBuild> expected_official_build(const CatalogProduct& product,
                                                     const BuiltInCatalog& catalog = built_in_catalog());

}  // namespace zel::catalog
