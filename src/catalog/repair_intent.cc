#include "catalog/repair_intent.h"

#include <algorithm>
#include <nlohmann/json.hpp>

namespace zel::catalog {

namespace {

nlohmann::ordered_json file_identity_json(const os::FileIdentity& identity) {
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  object["volumeSerialNumber"] = identity.volume_serial;
  object["fileIndex"] = identity.file_index;
  return object;
}

nlohmann::ordered_json installed_identity_json(const InstalledIdentity& identity) {
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  object["productId"] = identity.product_id;
  object["version"] = identity.version;
  object["releaseSequence"] = identity.release_sequence;
  object["sha256"] = identity.sha256;
  object["byteLength"] = identity.byte_length;
  object["fileIdentity"] = file_identity_json(identity.file_identity);
  return object;
}

}  // namespace

bool is_lowercase_sha256_hex(std::string_view text) {
  return text.size() == 64 && std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::optional<std::vector<std::uint8_t>> serialize_repair_intent(const RepairIntent& intent) {
  if (!is_lowercase_sha256_hex(intent.manifest_sha256) || !is_lowercase_sha256_hex(intent.previous.sha256) ||
      !is_lowercase_sha256_hex(intent.replacement.sha256)) {
    return std::nullopt;
  }
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  object["schemaVersion"] = intent.schema_version;
  object["previous"] = installed_identity_json(intent.previous);
  object["replacement"] = installed_identity_json(intent.replacement);
  object["manifestSha256"] = intent.manifest_sha256;
  object["completed"] = intent.completed;
  try {
    // Compact, with only the escapes JSON requires; text that is not UTF-8 throws.
    const std::string text = object.dump(-1, ' ', /*ensure_ascii=*/false);
    return std::vector<std::uint8_t>(text.begin(), text.end());
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

}  // namespace zel::catalog
