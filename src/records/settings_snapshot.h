// Saved copies of the overlay's settings: one snapshot (also the document a user exports
// and imports) and the backup file that holds up to five of them, newest first. The
// recovery service decides when to take them and whether to trust one; the digest that
// names a snapshot is taken here, over the compact text of its settings. Plain values;
// the readers, writers and digest are pure functions, any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "records/json_record.h"
#include "records/json_value.h"

namespace zel::records {

struct Snapshot {
  std::uint32_t schema_version = 0;
  std::string product_key;
  std::uint64_t created_at_seconds = 0;  // Unix time
  std::string product_version;
  std::string settings_sha256;  // also the backup's id
  JsonValue settings;           // whatever stood there, null included
  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

// The whole of "overlay-config-backups.v1.json".
struct Backups {
  std::uint32_t schema_version = 0;
  std::vector<Snapshot> entries;  // newest first
  friend bool operator==(const Backups&, const Backups&) = default;
};

constexpr auto json_layout(std::type_identity<Snapshot>) {
  return record_layout<Snapshot>(
      "struct Snapshot", field("schemaVersion", &Snapshot::schema_version), field("productKey", &Snapshot::product_key),
      field("createdAtSeconds", &Snapshot::created_at_seconds), field("productVersion", &Snapshot::product_version),
      field("settingsSha256", &Snapshot::settings_sha256), field("settings", &Snapshot::settings));
}

constexpr auto json_layout(std::type_identity<Backups>) {
  return record_layout<Backups>("struct Backups", field("schemaVersion", &Backups::schema_version),
                                field("entries", &Backups::entries));
}

// Each reads one whole text; only white space may follow the record.
RecordResult<Backups> deserialize_backups(std::string_view text);
RecordResult<Snapshot> deserialize_snapshot(std::string_view text);

// The backup file: compact, keys in declaration order; settings keys in byte order.
RecordResult<std::string> serialize_backups(const Backups& backups);
// The exported document: the same, indented by two spaces.
RecordResult<std::string> serialize_snapshot_pretty(const Snapshot& snapshot);

// The text the digest is taken over: compact, object keys in ascending byte order,
// numbers as parsed values write them. Settings that differ only in key order or white
// space give the same text.
RecordResult<std::string> settings_digest_text(const JsonValue& settings);
// SHA-256 of that text, as 64 lower-case hexadecimal digits.
RecordResult<std::string> settings_sha256(const JsonValue& settings);

}  // namespace zel::records
