/*
 * Turns a repair intent into JSON bytes, or into nothing when one of its three digests is
 * malformed or the JSON writer itself reports a failure.
 */
#include "catalog/repair_intent.h"

#include "records/hex_text.h"

namespace zel::catalog {

std::optional<std::vector<std::uint8_t>> serialize_repair_intent(const RepairIntent& intent) {
  if (!records::is_sha256_hex(intent.manifest_sha256) || !records::is_sha256_hex(intent.previous.sha256) ||
      !records::is_sha256_hex(intent.replacement.sha256)) {
    return std::nullopt;
  }
  auto text = records::write_json_text(intent);
  if (!text) return std::nullopt;
  return std::vector<std::uint8_t>(text->begin(), text->end());
}

}  // namespace zel::catalog
