/*
 * Runs one settings action from start to end. List answers from the backup store alone; the other
 * kinds first take a single read of settings.json, which supplies the portable part to back up or
 * export, the full document to merge over, and the held folder to write back into. Restore and
 * Import settle their source first, then back up, then apply, and the first failing step ends the
 * action. A successful action ends in a fresh read of the store, so the list shown is what the
 * disk holds.
 */
#include "recovery/settings_actions.h"

#include "catalog/pinned_files.h"
#include "records/json_writer.h"
#include "records/record_rules.h"
#include "records/settings_snapshot.h"
#include "recovery/settings_validation.h"

namespace zel::recovery {

using records::JsonValue;
using records::RecoveryResponse;
using records::Snapshot;

namespace {

// snapshot_check accepts only version 1, so an export stamped with another number could not be
// imported again.
constexpr std::uint32_t kSnapshotSchemaVersion = 1;

// Borrows the bytes without copying them, so the view must not outlive its source.
std::string_view as_text(std::span<const std::uint8_t> bytes) {
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// The store as the answer lists it, read afresh after the action.
Result<RecoveryResponse, BackupFailure> answer(os::FileSystem& fs, const catalog::PinnedDirectory& install_root,
                                               std::string status, std::string version,
                                               std::optional<std::string> data = std::nullopt) {
  // A store that does not read fails the answer, even for List; a change already written by the
  // action stays on disk.
  auto store = backup_store_read(fs, install_root);
  if (!store) return unexpected(store.error());
  return RecoveryResponse{std::move(status), std::move(version), backup_list(*store), std::move(data)};
}

// An import's snapshot text, read and checked.
Result<Snapshot, BackupFailure> imported_snapshot(std::string_view text) {
  // Counted in bytes and tested before parsing, so an oversized text costs no parse: 1,050,624
  // bytes pass, one more is refused.
  if (text.size() > kMaxImportBytes) return unexpected(BackupFailure::Verification);
  auto snapshot = records::deserialize_snapshot(text);
  if (!snapshot) return unexpected(BackupFailure::Verification);
  // The digest is recomputed here, so a text whose settings were edited without updating its
  // digest is refused.
  if (auto checked = snapshot_check(*snapshot); !checked) return unexpected(checked.error());
  return std::move(*snapshot);
}

Result<std::string, BackupFailure> export_text(const Clock& clock, std::string_view installed_version,
                                               const JsonValue& settings) {
  const std::int64_t now = clock.unix_seconds();
  // A negative time cast to unsigned would become a huge date: -1 turns into 18446744073709551615.
  // Comparing the clock itself also covers a moment just before 1970 whose seconds round to 0.
  if (now < 0 || clock.system_now() < Clock::SystemTime{}) return unexpected(BackupFailure::Unavailable);
  auto digest = records::settings_sha256(settings);
  if (!digest) return unexpected(BackupFailure::Verification);
  // Carries the digest that a backup of the same settings would have as its id, and an import
  // compares it with the settings again.
  const Snapshot snapshot{kSnapshotSchemaVersion, std::string(records::kManagedProductId),
                          static_cast<std::uint64_t>(now), std::string(installed_version), std::move(*digest),
                          settings};
  auto text = records::serialize_snapshot_pretty(snapshot);
  if (!text) return unexpected(BackupFailure::Verification);
  return std::move(*text);
}

}  // namespace

// `current` must be the bytes read from `profile_directory`: keys missing from `portable` are
// taken from them, not from the file as it stands at the write. All checks come before the write,
// so a Verification failure leaves the file untouched.
Result<void, BackupFailure> settings_apply_snapshot(os::FileSystem& fs, const Clock& clock,
                                                    const catalog::PinnedDirectory& profile_directory,
                                                    std::span<const std::uint8_t> current, const JsonValue& portable) {
  if (!snapshot_settings_check(portable)) return unexpected(BackupFailure::Verification);
  auto document = settings_value_from_text(as_text(current));
  if (!document || !document->is_object() || !portable.is_object()) return unexpected(BackupFailure::Verification);
  // Replaces whole top-level values and does not merge inside them. In shape,
  // {"a":{"x":1,"y":2},"b":3} with {"a":{"x":9}} over it gives {"a":{"x":9},"b":3}: "y" is gone
  // and "b" stays.
  for (const auto& [key, value] : portable.members()) document->set(key, value);

  records::JsonWriter writer(records::JsonWriter::Style::Indented);
  writer.value(*document);
  auto text = std::move(writer).take_text();
  // The limit applies to the indented result, which can be longer than the text that was read even
  // when no value grew.
  if (!text || text->size() > kMaxSettingsBytes) return unexpected(BackupFailure::Verification);
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text->data()), text->size());
  if (!catalog::write_overlay_settings(fs, clock, profile_directory, bytes)) return unexpected(BackupFailure::Storage);
  // The overlay may write the file at any moment; what stands there now must be what we wrote.
  auto read_back = catalog::read_overlay_settings(fs, profile_directory);
  // Fails when the file cannot be read, is gone or differs by a single byte. Nothing is rolled
  // back here; the way back is the backup the caller took beforehand.
  if (!read_back || !*read_back || as_text(**read_back) != *text) return unexpected(BackupFailure::Storage);
  return {};
}

Result<RecoveryResponse, BackupFailure> recovery_settings_action(os::FileSystem& fs, const Clock& clock,
                                                                 const RecoveryProfile& profile,
                                                                 const catalog::PinnedDirectory& install_root,
                                                                 std::string_view installed_version,
                                                                 const SettingsAction& action) {
  const std::string version(installed_version);
  // Answered before the profile is touched, so the backups can be listed even when settings.json
  // is missing or invalid.
  if (action.kind == SettingsActionKind::List) return answer(fs, install_root, "ready", version);

  SettingsRead read = read_recovery_settings(fs, profile);
  // A missing folder or file is a failure here, because the user asked for something that needs
  // the settings; recovery_backup_settings counts the same two outcomes as success.
  switch (read.outcome) {
    case SettingsReadOutcome::NoProfile:
    case SettingsReadOutcome::MissingProfile:
      return unexpected(BackupFailure::Unavailable);
    case SettingsReadOutcome::StorageFailure:
      return unexpected(BackupFailure::Storage);
    case SettingsReadOutcome::AbsentFile:
      return unexpected(BackupFailure::Verification);
    case SettingsReadOutcome::Read:
      break;
  }
  // `current` holds only the portable part, for backup and export; read.bytes stays whole, because
  // the merge needs the remaining keys too.
  auto current = portable_settings_from_bytes(read.bytes);
  if (!current) return unexpected(BackupFailure::Verification);

  switch (action.kind) {
    case SettingsActionKind::List:
      break;
    case SettingsActionKind::Backup:
      if (auto added = backup_store_add(fs, clock, install_root, version, std::move(*current)); !added)
        return unexpected(added.error());
      return answer(fs, install_root, "backedUp", version);
    case SettingsActionKind::Restore: {
      // The lookup must precede the backup. With A B C D E stored, F current and E chosen, the add
      // leaves F A B C D, and a later search for E would find nothing. An unknown id also ends
      // here, before anything is written.
      auto store = backup_store_read(fs, install_root);
      if (!store) return unexpected(store.error());
      const auto chosen = std::find_if(store->entries.begin(), store->entries.end(),
                                       [&](const Snapshot& entry) { return entry.settings_sha256 == action.text; });
      if (chosen == store->entries.end()) return unexpected(BackupFailure::Verification);
      // Held here: the backup below may push it out of the store, and it is still applied.
      const JsonValue settings = chosen->settings;
      if (auto added = backup_store_add(fs, clock, install_root, version, std::move(*current)); !added)
        return unexpected(added.error());
      // Writes through the folder handle kept from the read, so the merge goes into the same
      // folder its bytes came from. If this fails, the backup just added remains in the store.
      if (auto applied = settings_apply_snapshot(fs, clock, *read.directory, read.bytes, settings); !applied)
        return unexpected(applied.error());
      return answer(fs, install_root, "restored", version);
    }
    case SettingsActionKind::Export: {
      // Exports the portable part only and writes nothing to disk; the text travels in the
      // answer's data.
      auto text = export_text(clock, version, *current);
      if (!text) return unexpected(text.error());
      return answer(fs, install_root, "exported", version, std::move(*text));
    }
    case SettingsActionKind::PreviewImport:
    case SettingsActionKind::Import: {
      auto snapshot = imported_snapshot(action.text);
      if (!snapshot) return unexpected(snapshot.error());
      // Preview has passed the same checks as Import and leaves before the first write. Its answer
      // carries the snapshot's version, not the installed one.
      if (action.kind == SettingsActionKind::PreviewImport)
        return answer(fs, install_root, "importPreview", snapshot->product_version);
      // What enters the store is the settings about to be replaced, under the installed version;
      // the imported snapshot itself is not added.
      if (auto added = backup_store_add(fs, clock, install_root, version, std::move(*current)); !added)
        return unexpected(added.error());
      if (auto applied = settings_apply_snapshot(fs, clock, *read.directory, read.bytes, snapshot->settings); !applied)
        return unexpected(applied.error());
      return answer(fs, install_root, "imported", snapshot->product_version);
    }
  }
  // List has returned above and the other kinds return inside the switch, so only a value outside
  // the enumeration gets here.
  return unexpected(BackupFailure::Verification);
}

}  // namespace zel::recovery
