// The products the launcher knows: the built-in catalog text in its raw form (the
// catalog service checks its content), and the signed-in user's library as the platform
// answers it, objects only, checked here before anyone uses it. Plain values; the readers
// and the check are pure functions, any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "records/json_record.h"

namespace zel::records {

inline constexpr std::size_t kMaxLibraryProducts = 64;

struct RawBuild {
  std::string build_version;
  std::string overlay_git_sha;
  std::string executable_sha256;
  std::string executable_name;
  std::string build_profile;
  friend bool operator==(const RawBuild&, const RawBuild&) = default;
};

struct RawProduct {
  std::string product_key;
  std::string display_name;
  std::string executable_name;
  std::vector<RawBuild> builds;
  friend bool operator==(const RawProduct&, const RawProduct&) = default;
};

struct RawCatalog {
  std::uint32_t catalog_version = 0;
  std::vector<RawProduct> products;
  friend bool operator==(const RawCatalog&, const RawCatalog&) = default;
};

struct LibraryProduct {
  std::string product_key;
  std::string display_name;
  friend bool operator==(const LibraryProduct&, const LibraryProduct&) = default;
};

// The body of the platform's library reply.
struct ProductLibrary {
  std::uint16_t schema_version = 0;
  std::vector<LibraryProduct> products;  // in reply order
  friend bool operator==(const ProductLibrary&, const ProductLibrary&) = default;
};

constexpr auto json_layout(std::type_identity<RawBuild>) {
  return record_layout<RawBuild>(
      "struct RawBuild", field("buildVersion", &RawBuild::build_version),
      field("overlayGitSha", &RawBuild::overlay_git_sha), field("executableSha256", &RawBuild::executable_sha256),
      field("executableName", &RawBuild::executable_name), field("buildProfile", &RawBuild::build_profile));
}

constexpr auto json_layout(std::type_identity<RawProduct>) {
  return record_layout<RawProduct>("struct RawProduct", field("productKey", &RawProduct::product_key),
                                   field("displayName", &RawProduct::display_name),
                                   field("executableName", &RawProduct::executable_name),
                                   field("builds", &RawProduct::builds));
}

constexpr auto json_layout(std::type_identity<RawCatalog>) {
  return record_layout<RawCatalog>("struct RawCatalog", field("catalogVersion", &RawCatalog::catalog_version),
                                   field("products", &RawCatalog::products));
}

constexpr auto json_layout(std::type_identity<LibraryProduct>) {
  return objects_only(record_layout<LibraryProduct>("struct LibraryProduct",
                                                    field("productKey", &LibraryProduct::product_key),
                                                    field("displayName", &LibraryProduct::display_name)));
}

constexpr auto json_layout(std::type_identity<ProductLibrary>) {
  return objects_only(record_layout<ProductLibrary>("struct ProductLibrary",
                                                    field("schemaVersion", &ProductLibrary::schema_version),
                                                    field("products", &ProductLibrary::products)));
}

// Each reads one whole text; only white space may follow the record.
RecordResult<RawCatalog> deserialize_raw_catalog(std::string_view text);
RecordResult<ProductLibrary> deserialize_product_library(std::string_view text);

// Whether a library may be used: version 1, at most 64 products, each exactly the
// managed product under its own name, none listed twice.
bool check_product_library(const ProductLibrary& library);

// Reads a library reply and checks it; a library that fails the check is dropped with
// "invalid library response".
RecordResult<ProductLibrary> read_product_library(std::string_view body);

}  // namespace zel::records
