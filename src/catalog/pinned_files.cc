#include "catalog/pinned_files.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <memory>
#include <string>
#include <utility>

#include "catalog/file_checks.h"
#include "catalog/path_text.h"
#include "os/file_access.h"
#include "os/owner_only.h"
#include "records/install_state.h"
#include "records/transaction_records.h"
#include "storage/atomic_file.h"
#include "storage/owner_only_files.h"

namespace zel::catalog {

namespace {

// The overlay's executable must stay runnable by its owner; every other file is plain data.
os::OwnerOnlyFlavour flavour_of(std::string_view name) {
  return name == records::kManagedExecutableName ? os::OwnerOnlyFlavour::Executable : os::OwnerOnlyFlavour::File;
}

// "<stem>-<pid>-<unix ns>.tmp": a new process or a new instant gives a new name, and creation
// refuses an existing one, so concurrent writers never share a temporary.
Result<std::string, CatalogError> temporary_name(std::string_view stem, const Clock& clock) {
  const auto since_epoch = clock.system_now().time_since_epoch();
  if (since_epoch.count() < 0) return unexpected(CatalogError::Io);
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  std::string name(stem);
  name += '-';
  name += std::to_string(::getpid());
  name += '-';
  name += std::to_string(ns);
  name += ".tmp";
  return name;
}

}  // namespace

bool is_directory_temporary_name(std::string_view name, std::string_view stem) {
  if (!name.starts_with(stem) || !name.ends_with(".tmp")) return false;
  name.remove_prefix(stem.size());
  name.remove_suffix(4);
  const auto number = [&name] {
    if (!name.starts_with('-')) return false;
    name.remove_prefix(1);
    const std::size_t digits = std::min(name.find_first_not_of("0123456789"), name.size());
    if (digits == 0) return false;
    name.remove_prefix(digits);
    return true;
  };
  return number() && number() && name.empty();
}

namespace {

// The first step of the durable write (storage::AtomicWrite) into a folder this layer holds: the
// temporary written and synced, then read back, as it must hold exactly the bytes before
// anything builds on it.
Result<storage::AtomicWrite, CatalogError> write_temporary(os::FileSystem& fs, int folder_fd, std::string name,
                                                           std::span<const std::uint8_t> bytes,
                                                           os::OwnerOnlyFlavour flavour) {
  auto written = storage::AtomicWrite::begin(fs, folder_fd, std::move(name), bytes, flavour);
  if (!written) return unexpected(catalog_error_of(written.error()));
  if (!os::rewind(written->fd())) return unexpected(CatalogError::Io);
  auto back = read_at_most(fs, written->fd(), bytes.size());
  if (!back || !std::ranges::equal(*back, bytes)) return unexpected(CatalogError::Mismatch);
  return std::move(*written);
}

// The last step: the temporary renamed over name, the folder synced. Moved when the temporary's
// name no longer held the file written.
Result<void, CatalogError> finish_write(storage::AtomicWrite& written, std::string_view name, bool replace_existing) {
  auto finished = written.finish(name, replace_existing);
  if (!finished) {
    return unexpected(finished.error().code == ESTALE ? CatalogError::Moved : catalog_error_of(finished.error()));
  }
  return {};
}

// The file of that name in the folder, opened as itself; absent when the name leads nowhere. With
// `st`, the fstat it was judged by is left there.
Result<std::optional<os::UniqueFd>, CatalogError> open_existing_plain_file(os::FileSystem& fs, int folder_fd,
                                                                           std::string_view name,
                                                                           struct stat* st = nullptr) {
  auto fd = open_plain_file(fs, folder_fd, name, st);
  if (fd) return std::optional<os::UniqueFd>(std::move(*fd));
  auto exists = entry_exists(fs, folder_fd, name);
  if (exists && !*exists) return std::optional<os::UniqueFd>();
  return unexpected(fd.error());
}

// The file just opened by its name in the directory (verified in place), whose fstat is `st`, is
// the directory's own entry, on its file system: no file mounted over that name from another one.
Result<void, CatalogError> lies_in(const struct stat& st, const PinnedDirectory& directory) {
  if (st.st_dev != directory.device()) return unexpected(CatalogError::NotPlainLocal);
  if (st.st_nlink == 0) return unexpected(CatalogError::Moved);
  return {};
}

Result<void, CatalogError> lies_in(os::FileSystem& fs, int fd, const PinnedDirectory& directory) {
  auto st = fs.fstat(fd);
  if (!st) return unexpected(CatalogError::Io);
  return lies_in(*st, directory);
}

// The owner-only regular file of that name lying in the directory, opened for reading; absent
// when the name leads nowhere.
Result<std::optional<os::UniqueFd>, CatalogError> open_file_in_directory(os::FileSystem& fs,
                                                                         const PinnedDirectory& directory,
                                                                         std::string_view name) {
  ZEL_TRY(verify_pinned_directory(fs, directory));
  if (!is_valid_file_name(name)) return unexpected(CatalogError::InvalidName);
  // Every judgement of the file from the one look its opening took.
  struct stat st {};
  std::optional<os::UniqueFd> fd = ZEL_TRY(open_existing_plain_file(fs, directory.fd(), name, &st));
  if (!fd) return fd;
  ZEL_TRY(require_yes(os::check_owner_only(fs, fd->get(), st, flavour_of(name))));
  ZEL_TRY(lies_in(st, directory));
  return fd;
}

// Passes when the open file, read from its start, holds exactly the bytes: one block at a time,
// never the whole file in memory. With a memo, what was read is hashed and its digests kept
// under the file's stamp, when the file did not change while it was read.
Result<void, CatalogError> holds_exactly(os::FileSystem& fs, int fd, std::span<const std::uint8_t> bytes,
                                         ImageDigestMemo* memo) {
  constexpr std::size_t kBlock = 1 << 20;
  const auto before = memo != nullptr ? content_stamp(fs, fd) : std::nullopt;
  // One byte more than the bytes ends a short file's read and shows a longer one.
  const std::size_t block_size = static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, bytes.size() + 1));
  const auto block = std::make_unique_for_overwrite<std::uint8_t[]>(block_size);
  ImageHasher hasher;
  std::size_t at = 0;
  for (;;) {
    auto n = os::read_full(fs, fd, std::span(block.get(), block_size));
    if (!n) return unexpected(CatalogError::Io);
    if (*n > bytes.size() - at || !std::equal(block.get(), block.get() + *n, bytes.begin() + static_cast<std::ptrdiff_t>(at)))
      return unexpected(CatalogError::Mismatch);
    if (before) hasher.update(std::span(block.get(), *n));
    at += *n;
    if (*n < block_size) break;
  }
  if (at != bytes.size()) return unexpected(CatalogError::Mismatch);
  if (before && content_stamp(fs, fd) == before) {
    if (auto digests = hasher.finish()) memo->keep(*before, *digests);
  }
  return {};
}

Result<void, CatalogError> write_through(os::FileSystem& fs, const Clock& clock, const PinnedDirectory& directory,
                                         std::string_view name, std::span<const std::uint8_t> bytes,
                                         std::size_t max_length, bool replace_existing, const PublicationGate* gate) {
  if (bytes.size() > max_length) return unexpected(CatalogError::TooLarge);
  if (!is_valid_file_name(name)) return unexpected(CatalogError::InvalidName);
  ZEL_TRY(verify_pinned_directory(fs, directory));
  std::string temp_name = ZEL_TRY(temporary_name(name, clock));
  storage::AtomicWrite temp = ZEL_TRY(write_temporary(fs, directory.fd(), std::move(temp_name), bytes, flavour_of(name)));

  bool ran = false;
  Result<void, CatalogError> committed = unexpected(CatalogError::Refused);
  const CommitStep commit = [&] {
    if (ran) return false;
    ran = true;
    committed = verify_pinned_directory(fs, directory);
    if (committed) committed = finish_write(temp, name, replace_existing);
    return committed.has_value();
  };
  if (gate == nullptr) {
    commit();
  } else if (!(*gate)(commit) && committed) {
    // The gate refused after the step succeeded: the write still counts as failed.
    return unexpected(CatalogError::Refused);
  }
  return committed;
}

}  // namespace

Result<void, CatalogError> write_file_in_directory(os::FileSystem& fs, const Clock& clock,
                                                   const PinnedDirectory& directory, std::string_view name,
                                                   std::span<const std::uint8_t> bytes, std::size_t max_length,
                                                   bool replace_existing) {
  return write_through(fs, clock, directory, name, bytes, max_length, replace_existing, nullptr);
}

Result<void, CatalogError> write_current_pointer_through_gate(os::FileSystem& fs, const Clock& clock,
                                                              const PinnedDirectory& root_directory,
                                                              std::span<const std::uint8_t> bytes,
                                                              bool replace_existing, const PublicationGate& gate) {
  return write_through(fs, clock, root_directory, kCurrentPointerName, bytes, kCurrentPointerMaxBytes,
                       replace_existing, &gate);
}

Result<void, CatalogError> create_file_in_directory(os::FileSystem& fs, const PinnedDirectory& directory,
                                                    std::string_view name, std::span<const std::uint8_t> bytes,
                                                    const JobHandleCheck& job, ImageDigestMemo* memo) {
  // Under its final name, not through storage::AtomicWrite's temporary and rename: the file is new
  // in a staging folder of one job's, which nothing reads before the whole folder is moved into
  // place, and the read back below catches a torn file before that.
  const auto job_current = [&]() -> Result<void, CatalogError> {
    if (job && !job()) return unexpected(CatalogError::Refused);
    return {};
  };
  ZEL_TRY(job_current());
  ZEL_TRY(verify_pinned_directory(fs, directory));
  if (!is_valid_file_name(name)) return unexpected(CatalogError::InvalidName);
  const std::string entry(name);
  auto fd = os::create_owner_only_file_at(fs, directory.fd(), entry.c_str(), O_RDWR, flavour_of(name));
  if (!fd) return unexpected(catalog_error_of(fd.error()));
  ZEL_TRY(job_current());
  if (!os::write_all(fs, fd->get(), bytes)) return unexpected(CatalogError::Io);
  ZEL_TRY(job_current());
  if (!fs.fsync(fd->get())) return unexpected(CatalogError::Io);
  // The file's bytes are durable; its name is only once the folder is synced. Without this a
  // power cut after the staged folder was moved into place can leave that folder empty.
  if (!fs.fsync(directory.fd())) return unexpected(CatalogError::Io);
  ZEL_TRY(job_current());
  fd->reset();
  ZEL_TRY(job_current());
  std::optional<os::UniqueFd> back = ZEL_TRY(open_file_in_directory(fs, directory, name));
  if (!back) return unexpected(CatalogError::Mismatch);
  ZEL_TRY(holds_exactly(fs, back->get(), bytes, memo));
  return job_current();
}

FileRead read_file_in_directory(os::FileSystem& fs, const PinnedDirectory& directory, std::string_view name,
                                std::uint64_t cap) {
  std::optional<os::UniqueFd> fd = ZEL_TRY(open_file_in_directory(fs, directory, name));
  if (!fd) return std::optional<Bytes>();
  return std::optional<Bytes>(ZEL_TRY(read_at_most(fs, fd->get(), cap)));
}

FileRead read_overlay_settings(os::FileSystem& fs, const PinnedDirectory& settings_directory) {
  ZEL_TRY(verify_pinned_directory_owned(fs, settings_directory));
  std::optional<os::UniqueFd> fd = ZEL_TRY(open_existing_plain_file(fs, settings_directory.fd(), kSettingsName));
  if (!fd) return std::optional<Bytes>();
  auto st = fs.fstat(fd->get());
  if (!st) return unexpected(CatalogError::Io);
  // A second link would let whoever holds it see or change what the launcher writes here.
  if (st->st_nlink != 1) return unexpected(CatalogError::NotPlainLocal);
  ZEL_TRY(require_yes(storage::handle_owned_by_current_user(fs, fd->get())));
  ZEL_TRY(lies_in(fs, fd->get(), settings_directory));
  return std::optional<Bytes>(ZEL_TRY(read_at_most(fs, fd->get(), kSettingsMaxBytes)));
}

Result<void, CatalogError> write_overlay_settings(os::FileSystem& fs, const Clock& clock,
                                                  const PinnedDirectory& settings_directory,
                                                  std::span<const std::uint8_t> bytes) {
  ZEL_TRY(verify_pinned_directory_owned(fs, settings_directory));
  const std::optional<Bytes> current = ZEL_TRY(read_overlay_settings(fs, settings_directory));
  if (!current) return unexpected(CatalogError::NotFound);
  std::string temp_name = ZEL_TRY(temporary_name("settings-recovery", clock));
  storage::AtomicWrite temp = ZEL_TRY(
      write_temporary(fs, settings_directory.fd(), std::move(temp_name), bytes, os::OwnerOnlyFlavour::File));
  ZEL_TRY(verify_pinned_directory_owned(fs, settings_directory));
  return finish_write(temp, kSettingsName, /*replace_existing=*/true);
}

Result<void, CatalogError> remove_current_pointer(os::FileSystem& fs, const PinnedDirectory& root_directory) {
  ZEL_TRY(verify_pinned_directory(fs, root_directory));
  const std::string name(kCurrentPointerName);
  if (auto removed = fs.unlinkat(root_directory.fd(), name.c_str(), 0); !removed) {
    return unexpected(catalog_error_of(removed.error()));
  }
  if (auto synced = os::sync_folder(fs, root_directory.fd()); !synced)
    return unexpected(catalog_error_of(synced.error()));
  return {};
}

namespace {

// One entry of a version directory as a removal finds it: a file of ours in that very folder, or
// a link, which is removed as a link and never followed. A second link to the file elsewhere
// does not matter: removing our name leaves whatever the other name holds.
Result<os::UniqueFd, CatalogError> removable_entry(os::FileSystem& fs, const PinnedDirectory& directory,
                                                   std::string_view name) {
  const std::string entry(name);
  auto held = fs.openat(directory.fd(), entry.c_str(), O_PATH | os::kNoFollow, 0);
  if (!held) return unexpected(catalog_error_of(held.error()));
  auto st = fs.fstat(held->get());
  if (!st) return unexpected(CatalogError::Io);
  if (S_ISLNK(st->st_mode)) return std::move(*held);
  if (!S_ISREG(st->st_mode)) return unexpected(CatalogError::NotPlainLocal);
  auto file = open_plain_file(fs, directory.fd(), name);
  if (!file) return unexpected(file.error());
  ZEL_TRY(require_yes(storage::handle_has_owner_only_dacl(fs, file->get(), flavour_of(name))));
  ZEL_TRY(require_yes(storage::handle_owned_by_current_user(fs, file->get())));
  const HandleIdentity file_identity = ZEL_TRY(handle_file_identity(fs, file->get()));
  const HandleIdentity directory_identity = ZEL_TRY(handle_file_identity(fs, directory.fd()));
  if (!same_path(file_identity.final_path, join_path(directory_identity.final_path, name))) {
    return unexpected(CatalogError::Moved);
  }
  return std::move(*file);
}

// The entries of the directory, each checked as removable; any other name fails.
Result<std::vector<std::string>, CatalogError> removable_entries(os::FileSystem& fs, const PinnedDirectory& directory) {
  ZEL_TRY(verify_pinned_directory(fs, directory));
  std::vector<std::string> names = ZEL_TRY(list_every_directory_name(fs, directory));
  for (const auto& name : names) {
    if (name != records::kManagedExecutableName && name != kReleaseRecordName) return unexpected(CatalogError::Exists);
    ZEL_TRY(removable_entry(fs, directory, name));
  }
  if (!directory.delete_access()) return unexpected(CatalogError::Refused);
  return names;
}

}  // namespace

Result<void, CatalogError> version_directory_removable(os::FileSystem& fs, const PinnedDirectory& version_directory) {
  ZEL_TRY(removable_entries(fs, version_directory));
  return {};
}

Result<void, CatalogError> remove_version_directory(os::FileSystem& fs, PinnedDirectory version_directory) {
  const PinnedDirectory& directory = version_directory;
  const std::vector<std::string> names = ZEL_TRY(removable_entries(fs, directory));
  for (const auto& name : names) {
    os::UniqueFd held = ZEL_TRY(removable_entry(fs, directory, name));
    ZEL_TRY(verify_pinned_directory(fs, directory));
    ZEL_TRY(entry_is(fs, directory.fd(), name, held.get()));
    if (auto removed = fs.unlinkat(directory.fd(), name.c_str(), 0); !removed) {
      return unexpected(catalog_error_of(removed.error()));
    }
  }
  ZEL_TRY(verify_pinned_directory(fs, directory));
  const std::vector<std::string> left = ZEL_TRY(list_every_directory_name(fs, directory));
  if (!left.empty()) return unexpected(CatalogError::Exists);
  ZEL_TRY(entry_is(fs, directory.parent_fd(), directory.name(), directory.fd()));
  if (auto removed = fs.unlinkat(directory.parent_fd(), directory.name().c_str(), AT_REMOVEDIR); !removed) {
    return unexpected(catalog_error_of(removed.error()));
  }
  if (auto synced = os::sync_folder(fs, directory.parent_fd()); !synced)
    return unexpected(catalog_error_of(synced.error()));
  return {};
}

void remove_staging_leftover(os::FileSystem& fs, const PinnedDirectory& staging, std::string_view name) {
  auto folder = open_child_directory(fs, staging, name, true);
  if (!folder) return;
  auto names = list_every_directory_name(fs, *folder);
  if (!names) return;
  for (const auto& entry : *names) {
    auto held = fs.openat(folder->fd(), entry.c_str(), O_PATH | os::kNoFollow, 0);
    if (!held) return;
    auto st = fs.fstat(held->get());
    if (!st || !(S_ISREG(st->st_mode) || S_ISLNK(st->st_mode))) return;
    if (!entry_is(fs, folder->fd(), entry, held->get()) || !fs.unlinkat(folder->fd(), entry.c_str(), 0)) return;
  }
  if (!verify_pinned_directory(fs, *folder) || !entry_is(fs, folder->parent_fd(), folder->name(), folder->fd())) return;
  if (fs.unlinkat(folder->parent_fd(), folder->name().c_str(), AT_REMOVEDIR))
    discard_failure(os::sync_folder(fs, folder->parent_fd()), "a leftover that comes back is removed again");
}

Result<void, CatalogError> repair_executable(os::FileSystem& fs, const Clock& clock,
                                             const PinnedDirectory& version_directory,
                                             std::span<const std::uint8_t> bytes, const RepairContext& context) {
  ZEL_TRY(verify_pinned_directory(fs, version_directory));
  std::string temp_name = ZEL_TRY(temporary_name(kRepairTemporaryStem, clock));
  storage::AtomicWrite temp = ZEL_TRY(
      write_temporary(fs, version_directory.fd(), std::move(temp_name), bytes, os::OwnerOnlyFlavour::Executable));
  ZEL_TRY(require_yes(storage::handle_has_owner_only_dacl(fs, temp.fd(), os::OwnerOnlyFlavour::Executable)));
  const HandleIdentity replacement = ZEL_TRY(handle_file_identity(fs, temp.fd()));
  ZEL_TRY(write_repair_intent(fs, clock, context, replacement.identity));
  ZEL_TRY(verify_pinned_directory(fs, version_directory));
  return finish_write(temp, records::kManagedExecutableName, /*replace_existing=*/true);
}

void remove_repair_leftovers(os::FileSystem& fs, const PinnedDirectory& version_directory) {
  auto names = list_every_directory_name(fs, version_directory);
  if (!names) return;
  bool removed = false;
  for (const auto& name : *names) {
    if (!is_directory_temporary_name(name, kRepairTemporaryStem) &&
        !is_directory_temporary_name(name, kReleaseTemporaryStem))
      continue;
    auto held = fs.openat(version_directory.fd(), name.c_str(), O_PATH | os::kNoFollow, 0);
    if (!held) continue;
    auto st = fs.fstat(held->get());
    if (!st || !S_ISREG(st->st_mode)) continue;
    if (!verify_pinned_directory(fs, version_directory) ||
        !entry_is(fs, version_directory.fd(), name, held->get()))
      return;
    if (fs.unlinkat(version_directory.fd(), name.c_str(), 0)) removed = true;
  }
  if (removed)
    discard_failure(os::sync_folder(fs, version_directory.fd()), "a leftover that comes back is removed again");
}

Result<void, CatalogError> replace_release_record(os::FileSystem& fs, const Clock& clock,
                                                  const PinnedDirectory& version_directory,
                                                  std::span<const std::uint8_t> bytes) {
  ZEL_TRY(verify_pinned_directory(fs, version_directory));
  std::string temp_name = ZEL_TRY(temporary_name(kReleaseTemporaryStem, clock));
  storage::AtomicWrite temp =
      ZEL_TRY(write_temporary(fs, version_directory.fd(), std::move(temp_name), bytes, os::OwnerOnlyFlavour::File));
  ZEL_TRY(verify_pinned_directory(fs, version_directory));
  return finish_write(temp, kReleaseRecordName, /*replace_existing=*/true);
}

Result<void, CatalogError> write_repair_intent(os::FileSystem& fs, const Clock& clock, const RepairContext& context,
                                               const os::FileIdentity& replacement_file) {
  records::RepairIntent intent;
  intent.schema_version = 1;
  intent.previous = context.previous;
  intent.replacement = context.previous;
  intent.replacement.file_identity = native_file_identity(replacement_file);
  intent.manifest_sha256 = context.manifest_sha256;
  const auto text = records::serialize_repair_intent(intent);
  if (!text) {
    return unexpected(text.error().kind == records::RecordErrorKind::InvalidLength ? CatalogError::TooLarge
                                                                                   : CatalogError::Mismatch);
  }
  const std::span bytes(reinterpret_cast<const std::uint8_t*>(text->data()), text->size());
  const std::optional<Bytes> existing = ZEL_TRY(read_file_in_directory(
      fs, context.root_directory, records::kManagedRepairFileName, records::kManagedRepairMaxBytes));
  return write_file_in_directory(fs, clock, context.root_directory, records::kManagedRepairFileName, bytes,
                                 records::kManagedRepairMaxBytes, /*replace_existing=*/existing.has_value());
}

}  // namespace zel::catalog
