/*
 * Treats the backup store as one file that is read whole, changed in memory and written back
 * whole. Reads and adds both pass through backup_store_read, and a new entry must pass the same
 * snapshot_check as the stored ones, so an add does not write an entry the next read would refuse.
 * Nothing here takes a lock: if two adds overlapped, the later write would lose the earlier one's
 * entry, which is why callers must hold the managed root. The automatic backup joins this store to
 * the profile read.
 */
#include "recovery/settings_backups.h"

#include "catalog/pinned_files.h"
#include "records/record_rules.h"
#include "records/semver.h"
#include "recovery/settings_validation.h"

namespace zel::recovery {

using records::Backups;
using records::Snapshot;

namespace {

constexpr std::uint32_t kSchemaVersion = 1;
constexpr std::size_t kMaxVersionBytes = 64;

// Reads the store file: none when there is no file.
Result<std::optional<catalog::Bytes>, BackupFailure> read_store_bytes(os::FileSystem& fs,
                                                                      const catalog::PinnedDirectory& install_root) {
  // Keeps a failed read apart from a missing file. If both meant "none", an add after a failed
  // read would start from an empty store and replace the existing backups.
  auto bytes = catalog::read_file_in_directory(fs, install_root, kBackupStoreName, kMaxBackupStoreBytes);
  if (!bytes) return unexpected(BackupFailure::Storage);
  return std::move(*bytes);
}

}  // namespace

Result<void, BackupFailure> snapshot_check(const Snapshot& snapshot) {
  if (snapshot.schema_version != kSchemaVersion || snapshot.product_key != records::kManagedProductId)
    return unexpected(BackupFailure::Verification);
  // The length is in bytes: 64 pass, 65 are refused.
  if (snapshot.product_version.empty() || snapshot.product_version.size() > kMaxVersionBytes ||
      !records::validated_version_string(snapshot.product_version))
    return unexpected(BackupFailure::Verification);
  // Recomputed because the digest serves as the backup's id: a wrong one would let Restore apply
  // settings other than those the id names.
  const auto digest = records::settings_sha256(snapshot.settings);
  if (!digest || *digest != snapshot.settings_sha256) return unexpected(BackupFailure::Verification);
  // A matching digest proves only that the settings belong to it, so their content is checked
  // separately.
  if (!snapshot_settings_check(snapshot.settings)) return unexpected(BackupFailure::Verification);
  return {};
}

Result<Backups, BackupFailure> backup_store_read(os::FileSystem& fs, const catalog::PinnedDirectory& install_root) {
  auto bytes = read_store_bytes(fs, install_root);
  if (!bytes) return unexpected(bytes.error());
  if (!*bytes) return Backups{kSchemaVersion, {}};
  auto backups = records::deserialize_backups(
      std::string_view(reinterpret_cast<const char*>((*bytes)->data()), (*bytes)->size()));
  if (!backups) return unexpected(BackupFailure::Verification);
  // Six entries are refused, not trimmed to five; trimming happens only in an add.
  if (backups->schema_version != kSchemaVersion || backups->entries.size() > kMaxBackups)
    return unexpected(BackupFailure::Verification);
  // One bad entry fails the whole store, so the good ones beside it cannot be listed or restored
  // either.
  for (const Snapshot& entry : backups->entries)
    if (auto checked = snapshot_check(entry); !checked) return unexpected(checked.error());
  return std::move(*backups);
}

Result<std::vector<Snapshot>, BackupFailure> backup_store_add(os::FileSystem& fs, const Clock& clock,
                                                               const catalog::PinnedDirectory& install_root,
                                                               std::string_view product_version,
                                                               records::JsonValue settings) {
  // Comes first so that a store that fails its checks ends the add before any write.
  auto backups = backup_store_read(fs, install_root);
  if (!backups) return unexpected(backups.error());
  auto digest = records::settings_sha256(settings);
  if (!digest) return unexpected(BackupFailure::Verification);
  std::vector<Snapshot>& entries = backups->entries;
  // Adding B to A B C gives B A C, with B's time and version renewed. The loop must stop after the
  // erase, which invalidates `it`.
  for (auto it = entries.begin(); it != entries.end(); ++it) {
    if (it->settings_sha256 == *digest) {
      entries.erase(it);
      break;
    }
  }
  const std::int64_t now = clock.unix_seconds();
  // Refuses a clock before 1970, whose negative seconds would wrap in the cast below. The entry
  // erased above is gone only in memory, so the file is unchanged.
  if (now < 0 || clock.system_now() < Clock::SystemTime{}) return unexpected(BackupFailure::Unavailable);

  Snapshot snapshot{kSchemaVersion, std::string(records::kManagedProductId), static_cast<std::uint64_t>(now),
                    std::string(product_version), std::move(*digest), std::move(settings)};
  // The version and settings come from the caller, and this is where they are checked; writing a
  // bad entry would block every later read of the store.
  if (auto checked = snapshot_check(snapshot); !checked) return unexpected(checked.error());
  entries.insert(entries.begin(), std::move(snapshot));
  // The new entry is at the front, so the cut removes the oldest from the back.
  if (entries.size() > kMaxBackups) entries.resize(kMaxBackups);

  const auto text = records::serialize_backups(*backups);
  if (!text) return unexpected(BackupFailure::Verification);
  // Replace only a file that is there now; otherwise the write creates it.
  auto existing = read_store_bytes(fs, install_root);
  if (!existing) return unexpected(existing.error());
  const auto written = catalog::write_file_in_directory(
      fs, clock, install_root, kBackupStoreName,
      std::span(reinterpret_cast<const std::uint8_t*>(text->data()), text->size()), kMaxBackupStoreBytes,
      /*replace_existing=*/existing->has_value());
  if (!written) return unexpected(BackupFailure::Storage);
  // `entries` refers into `backups`, so it may be moved out only now that the text has been made
  // from it.
  return std::move(entries);
}

// Keeps the store's order and leaves the settings themselves out.
std::vector<BackupEntry> backup_list(const Backups& backups) {
  std::vector<BackupEntry> list;
  list.reserve(backups.entries.size());
  for (const Snapshot& entry : backups.entries)
    list.push_back({entry.settings_sha256, entry.created_at_seconds, entry.product_version});
  return list;
}

Result<void, BackupFailure> recovery_backup_settings(os::FileSystem& fs, const Clock& clock,
                                                     const RecoveryProfile& profile,
                                                     const catalog::PinnedDirectory& install_root,
                                                     const std::optional<records::InstalledIdentity>& installed) {
  SettingsRead read = read_recovery_settings(fs, profile);
  // No folder or no file means there is nothing to lose, so publication or repair may go on; a
  // read that failed must stop it.
  switch (read.outcome) {
    case SettingsReadOutcome::NoProfile:
      return unexpected(BackupFailure::Unavailable);
    case SettingsReadOutcome::StorageFailure:
      return unexpected(BackupFailure::Storage);
    case SettingsReadOutcome::MissingProfile:
    case SettingsReadOutcome::AbsentFile:
      return {};
    case SettingsReadOutcome::Read:
      break;
  }
  // Tested after the read, so a storage failure counts even without an installed build, while
  // invalid settings do not.
  if (!installed) return {};
  auto portable = portable_settings_from_bytes(read.bytes);
  if (!portable) return unexpected(BackupFailure::Verification);
  auto added = backup_store_add(fs, clock, install_root, installed->version, std::move(*portable));
  if (!added) return unexpected(added.error());
  return {};
}

}  // namespace zel::recovery
