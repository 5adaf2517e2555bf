/*
 * Reads and writes snapshots and backup files as JSON text and derives the digest of a snapshot's
 * settings. The stored digest is not compared on reading; a caller does that with settings_sha256.
 */
#include "records/settings_snapshot.h"

#include "records/parsed_value.h"
#include "storage/digest.h"

namespace zel::records {

RecordResult<Backups> deserialize_backups(std::string_view text) { return read_json_text<Backups>(text); }

RecordResult<Snapshot> deserialize_snapshot(std::string_view text) { return read_json_text<Snapshot>(text); }

RecordResult<std::string> serialize_backups(const Backups& backups) { return write_json_text(backups); }

RecordResult<std::string> serialize_snapshot_pretty(const Snapshot& snapshot) {
  return write_json_text(snapshot, JsonWriter::Style::Indented);
}

RecordResult<std::string> settings_digest_text(const JsonValue& settings) {
  JsonWriter writer;
  writer.value(settings);
  return std::move(writer).take_text();
}

// Hashes the bytes of settings_digest_text, so any change to how that text is written changes the
// digest of unchanged settings.
RecordResult<std::string> settings_sha256(const JsonValue& settings) {
  auto text = settings_digest_text(settings);
  if (!text) return text;
  const auto digest =
      storage::sha256_digest(std::span(reinterpret_cast<const std::uint8_t*>(text->data()), text->size()));
  return storage::to_hex(digest);
}

}  // namespace zel::records
