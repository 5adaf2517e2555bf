// The repair intent kept in the managed root while the overlay's executable is being rewritten:
// which installed file is replaced by which, under which release manifest. The written form is
// compact JSON with the keys in declaration order. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "catalog/root_fence.h"
#include "records/json_record.h"

namespace zel::catalog {

// An installed build of the overlay and the file that holds it.
struct InstalledIdentity {
  std::string product_id;
  std::string version;
  std::uint64_t release_sequence = 0;
  std::string sha256;  // 64 lowercase hexadecimal digits
  std::uint64_t byte_length = 0;
  NativeFileIdentity file_identity;
};
constexpr auto json_layout(std::type_identity<InstalledIdentity>) {
  using records::field;
  return records::record_layout<InstalledIdentity>(
      "struct InstalledIdentity", field("productId", &InstalledIdentity::product_id),
      field("version", &InstalledIdentity::version), field("releaseSequence", &InstalledIdentity::release_sequence),
      field("sha256", &InstalledIdentity::sha256), field("byteLength", &InstalledIdentity::byte_length),
      field("fileIdentity", &InstalledIdentity::file_identity));
}

struct RepairIntent {
  std::uint32_t schema_version = 1;
  InstalledIdentity previous;
  InstalledIdentity replacement;
  std::string manifest_sha256;  // 64 lowercase hexadecimal digits
  bool completed = false;
};
constexpr auto json_layout(std::type_identity<RepairIntent>) {
  using records::field;
  return records::record_layout<RepairIntent>(
      "struct RepairIntent", field("schemaVersion", &RepairIntent::schema_version),
      field("previous", &RepairIntent::previous), field("replacement", &RepairIntent::replacement),
      field("manifestSha256", &RepairIntent::manifest_sha256), field("completed", &RepairIntent::completed));
}

// The record's JSON text; none when a digest is not 64 lowercase hexadecimal digits or a text is
// not UTF-8, so that nothing is written that a reader would refuse.
std::optional<std::vector<std::uint8_t>> serialize_repair_intent(const RepairIntent& intent);

}  // namespace zel::catalog
