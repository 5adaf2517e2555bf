// The result of a recovery operation on the overlay (verify, repair, uninstall, and
// backup, restore, export and import of its settings) as the interface receives it.
// Written only; pure functions, any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "records/json_record.h"

namespace zel::records {

// One stored backup of the overlay's settings.
struct RecoveryBackupEntry {
  std::string id;
  std::uint64_t created_at_seconds = 0;  // Unix time
  std::string product_version;           // the overlay version whose settings it holds
  friend bool operator==(const RecoveryBackupEntry&, const RecoveryBackupEntry&) = default;
};
constexpr auto json_layout(std::type_identity<RecoveryBackupEntry>) {
  using R = RecoveryBackupEntry;
  return record_layout<R>("struct RecoveryBackupEntry", field("id", &R::id),
                          field("createdAtSeconds", &R::created_at_seconds),
                          field("productVersion", &R::product_version));
}

struct RecoveryResponse {
  std::string status;                        // the operation's outcome word
  std::optional<std::string> version;        // when the operation reports a product version
  std::vector<RecoveryBackupEntry> backups;  // always written, possibly empty
  std::optional<std::string> data;           // a document the operation returns (the export)
  friend bool operator==(const RecoveryResponse&, const RecoveryResponse&) = default;
};
constexpr auto json_layout(std::type_identity<RecoveryResponse>) {
  using R = RecoveryResponse;
  return record_layout<R>("struct RecoveryResponse", field("status", &R::status),
                          optional_field("version", &R::version), field("backups", &R::backups),
                          optional_field("data", &R::data));
}

RecordResult<std::string> serialize_recovery_response(const RecoveryResponse& response);

}  // namespace zel::records
