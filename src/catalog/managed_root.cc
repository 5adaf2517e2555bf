#include "catalog/managed_root.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <span>
#include <string_view>
#include <vector>

#include "catalog/file_checks.h"
#include "catalog/path_text.h"
#include "os/file_access.h"
#include "os/owner_only.h"
#include "storage/owner_only_files.h"
#include "storage/random_id.h"

namespace zel::catalog {

namespace {

constexpr std::string_view kTemporaryRootPrefix = "corvane-overlay-";
constexpr std::string_view kTemporarySuffix = ".tmp";
constexpr std::string_view kTemporaryFencePrefix = "root-fence-";

Result<void, CatalogError> verify_updates_folder(os::FileSystem& fs, const PinnedDirectory& updates) {
  ZEL_TRY(verify_pinned_directory(fs, updates));
  return require_yes(storage::handle_owned_by_current_user(fs, updates.fd()));
}

// The lock that keeps every other opener out for as long as the marker stays open.
Result<void, CatalogError> lock_marker(os::FileSystem& fs, int marker) {
  auto locked = fs.try_lock(marker);
  if (!locked) return unexpected(CatalogError::Io);
  if (!*locked) return unexpected(CatalogError::InUse);
  return {};
}

// A regular file with one link, no larger than max_size (exactly max_size when exact).
Result<void, CatalogError> single_plain_file(os::FileSystem& fs, int fd, std::uint64_t max_size, bool exact) {
  auto st = fs.fstat(fd);
  if (!st) return unexpected(CatalogError::Io);
  if (!S_ISREG(st->st_mode)) return unexpected(CatalogError::NotPlainLocal);
  if (st->st_nlink != 1) return unexpected(CatalogError::Mismatch);
  const auto size = static_cast<std::uint64_t>(st->st_size);
  if (exact ? size != max_size : size > max_size) return unexpected(CatalogError::Mismatch);
  return {};
}

bool is_temporary_root_name(std::string_view name) {
  return name.size() > kTemporaryRootPrefix.size() + kTemporarySuffix.size() &&
         name.starts_with(kTemporaryRootPrefix) && name.ends_with(kTemporarySuffix);
}

// Removes what a crashed creation left in one temporary root. A creator at work holds the
// marker's lock from the moment the marker exists; taking that lock (or making the marker
// first, which makes such a creator fail) claims the folder. Only the names a creation makes are
// removed, so a folder holding anything else stays. Failures are left for a later sweep.
void sweep_temporary_root(os::FileSystem& fs, int updates_fd, const std::string& name) {
  auto folder = fs.openat(updates_fd, name.c_str(), O_RDONLY | O_DIRECTORY | os::kNoFollow, 0);
  if (!folder || storage::handle_owned_by_current_user(fs, folder->get()) != os::Answer::Yes) return;
  const std::string marker_name(kMarkerName);
  auto marker = fs.openat(folder->get(), marker_name.c_str(), O_RDWR | O_CREAT | O_NONBLOCK | os::kNoFollow, 0600);
  if (!marker) return;
  auto locked = fs.try_lock(marker->get());
  if (!locked || !*locked) return;

  if (auto names = fs.list_names(folder->get(), std::numeric_limits<std::size_t>::max() - 1)) {
    for (const std::string& entry_name : *names) {
      if (entry_name == records::kRootFenceFileName ||
          (entry_name.starts_with(kTemporaryFencePrefix) && entry_name.ends_with(kTemporarySuffix))) {
        discard_failure(fs.unlinkat(folder->get(), entry_name.c_str(), 0), "best effort");
      }
    }
  }
  for (std::string_view sub : {kStagingName, kVersionsName}) {
    discard_failure(fs.unlinkat(folder->get(), std::string(sub).c_str(), AT_REMOVEDIR), "best effort");
  }
  discard_failure(fs.unlinkat(folder->get(), marker_name.c_str(), 0), "best effort");
  discard_failure(fs.unlinkat(updates_fd, name.c_str(), AT_REMOVEDIR), "best effort");
}

void sweep_temporary_roots(os::FileSystem& fs, const PinnedDirectory& updates) {
  auto names = list_directory_names(fs, updates);
  if (!names) return;
  for (const auto& name : *names) {
    if (is_temporary_root_name(name)) sweep_temporary_root(fs, updates.fd(), name);
  }
}

Result<os::FileIdentity, CatalogError> identity_of(os::FileSystem& fs, int fd) {
  const HandleIdentity identity = ZEL_TRY(handle_file_identity(fs, fd));
  return identity.identity;
}

// Writes the fence under a temporary name and renames it into the root, never replacing; the
// descriptor stays open as the fence's.
Result<os::UniqueFd, CatalogError> place_fence(os::FileSystem& fs, const PinnedDirectory& root,
                                               const records::RootFence& record, const storage::Uuid& uuid) {
  const std::string temp_name =
      std::string(kTemporaryFencePrefix) + storage::uuid_text(uuid) + std::string(kTemporarySuffix);
  auto fence = os::create_owner_only_file_at(fs, root.fd(), temp_name.c_str(), O_RDWR);
  if (!fence) return unexpected(catalog_error_of(fence.error()));
  const auto text = records::serialize_root_fence(record);
  if (!text) return unexpected(CatalogError::Mismatch);
  const std::span bytes(reinterpret_cast<const std::uint8_t*>(text->data()), text->size());
  if (!os::write_all(fs, fence->get(), bytes) || !fs.fsync(fence->get())) return unexpected(CatalogError::Io);
  ZEL_TRY(handle_file_identity(fs, fence->get()));
  ZEL_TRY(rename_into_verified_directory(fs, HeldEntry{root.fd(), temp_name, fence->get()}, root,
                                         records::kRootFenceFileName, /*replace_existing=*/false));
  return std::move(*fence);
}

}  // namespace

struct ManagedRootAdoption {
  static Result<std::unique_ptr<ManagedRoot>, CatalogError> adopt(os::FileSystem& fs, ManagedRootLayout layout,
                                                                   bool is_new) {
    if (is_new) {
      ZEL_TRY(validate_new_managed_root_layout(fs, layout));
    } else {
      ZEL_TRY(validate_managed_root_layout(fs, parts_of(layout)));
    }
    return std::unique_ptr<ManagedRoot>(new ManagedRoot(std::move(layout)));
  }
};

ManagedRoot::ManagedRoot(ManagedRootLayout layout)
    : root_(std::move(layout.root)),
      staging_(std::make_shared<const PinnedDirectory>(std::move(layout.staging))),
      versions_(std::make_shared<const PinnedDirectory>(std::move(layout.versions))),
      marker_(std::move(layout.marker)),
      fence_(std::move(layout.fence)),
      fence_identity_(layout.fence_identity),
      fence_record_(layout.fence_record) {}

ManagedRootParts ManagedRoot::parts() const {
  return {root_, *staging_, *versions_, marker_.get(), fence_.get(), fence_identity_, fence_record_};
}

ManagedRootParts parts_of(const ManagedRootLayout& layout) {
  return {layout.root,       layout.staging,        layout.versions,     layout.marker.get(),
          layout.fence.get(), layout.fence_identity, layout.fence_record};
}

Result<ManagedRootLayout, CatalogError> create_managed_root(os::FileSystem& fs, const PinnedDirectory& updates) {
  ZEL_TRY(verify_updates_folder(fs, updates));
  sweep_temporary_roots(fs, updates);
  auto uuid = storage::random_uuid_v4();
  if (!uuid) return unexpected(CatalogError::Io);
  const std::string temp_name =
      std::string(kTemporaryRootPrefix) + storage::uuid_text(*uuid) + std::string(kTemporarySuffix);

  PinnedDirectory root = ZEL_TRY(create_child_directory(fs, updates, temp_name, /*delete_access=*/true));
  const std::string marker_name(kMarkerName);
  auto marker = os::create_owner_only_file_at(fs, root.fd(), marker_name.c_str(), O_RDWR);
  if (!marker) return unexpected(catalog_error_of(marker.error()));
  ZEL_TRY(lock_marker(fs, marker->get()));
  ZEL_TRY(verify_marker_file(fs, marker->get(), root));
  PinnedDirectory staging = ZEL_TRY(create_child_directory_at(fs, root, kStagingName));
  PinnedDirectory versions = ZEL_TRY(create_child_directory_at(fs, root, kVersionsName));

  records::RootFence record;
  record.schema_version = 1;
  record.custody_abi = 1;
  record.root = native_file_identity(root.identity());
  record.marker = native_file_identity(ZEL_TRY(identity_of(fs, marker->get())));
  record.staging = native_file_identity(staging.identity());
  record.versions = native_file_identity(versions.identity());
  os::UniqueFd fence = ZEL_TRY(place_fence(fs, root, record, *uuid));
  const os::FileIdentity fence_identity = ZEL_TRY(identity_of(fs, fence.get()));

  // Complete and checked before it takes the real name, so the name never shows a partial root.
  ManagedRootLayout layout{std::move(root),  std::move(staging), std::move(versions), std::move(*marker),
                           std::move(fence), fence_identity,     record};
  ZEL_TRY(validate_new_managed_root_layout(fs, layout));
  ZEL_TRY(move_directory_into(fs, layout.root, updates, kManagedRootName));
  // Held from here on as an opened root is: without delete access, each folder at its new place.
  layout.root = ZEL_TRY(open_child_directory(fs, updates, kManagedRootName, /*delete_access=*/false));
  layout.staging = ZEL_TRY(open_child_directory(fs, layout.root, kStagingName, /*delete_access=*/false));
  layout.versions = ZEL_TRY(open_child_directory(fs, layout.root, kVersionsName, /*delete_access=*/false));
  ZEL_TRY(validate_new_managed_root_layout(fs, layout));
  return layout;
}

Result<ManagedRootLayout, CatalogError> open_managed_root(os::FileSystem& fs, const PinnedDirectory& updates) {
  ZEL_TRY(verify_updates_folder(fs, updates));
  PinnedDirectory root = ZEL_TRY(open_child_directory(fs, updates, kManagedRootName, /*delete_access=*/false));
  const std::string marker_name(kMarkerName);
  auto marker = fs.openat(root.fd(), marker_name.c_str(), O_RDWR | O_NONBLOCK | os::kNoFollow, 0);
  if (!marker) return unexpected(catalog_error_of(marker.error()));
  ZEL_TRY(lock_marker(fs, marker->get()));
  ZEL_TRY(verify_marker_file(fs, marker->get(), root));
  PinnedDirectory staging = ZEL_TRY(open_child_directory(fs, root, kStagingName, /*delete_access=*/false));
  PinnedDirectory versions = ZEL_TRY(open_child_directory(fs, root, kVersionsName, /*delete_access=*/false));
  os::UniqueFd fence = ZEL_TRY(open_plain_file(fs, root.fd(), records::kRootFenceFileName));
  const os::FileIdentity fence_identity = ZEL_TRY(identity_of(fs, fence.get()));
  const records::RootFence record = ZEL_TRY(read_root_fence(fs, fence.get()));
  ManagedRootLayout layout{std::move(root),  std::move(staging), std::move(versions), std::move(*marker),
                           std::move(fence), fence_identity,     record};
  ZEL_TRY(validate_managed_root_layout(fs, parts_of(layout)));
  return layout;
}

Result<void, CatalogError> set_aside_entry(os::FileSystem& fs, int folder_fd, std::string_view name) {
  const std::string entry(name);
  struct stat st {};
  if (::fstatat(folder_fd, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT ? Result<void, CatalogError>() : unexpected(CatalogError::Io);
  if (!S_ISDIR(st.st_mode)) {
    if (!fs.unlinkat(folder_fd, entry.c_str(), 0)) return unexpected(CatalogError::Io);
    return {};
  }
  if (fs.unlinkat(folder_fd, entry.c_str(), AT_REMOVEDIR)) return {};
  auto uuid = storage::random_uuid_v4();
  if (!uuid) return unexpected(CatalogError::Io);
  const std::string aside = entry + ".damaged-" + storage::uuid_text(*uuid);
  if (!fs.renameat(folder_fd, entry.c_str(), folder_fd, aside.c_str(), RENAME_NOREPLACE))
    return unexpected(CatalogError::Io);
  return {};
}

void owner_only_mode_restore(int folder_fd, std::string_view name, mode_t file_mode) {
  const std::string entry(name);
  struct stat st {};
  if (::fstatat(folder_fd, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_uid != ::geteuid()) return;
  const mode_t wanted = S_ISDIR(st.st_mode) ? 0700 : S_ISREG(st.st_mode) ? file_mode : 0;
  // The root is the user's own folder, not an attack boundary: between the look above and the
  // change below nobody but the user swaps the entry, and a link is never changed.
  if (wanted != 0 && (st.st_mode & 07777) != wanted) (void)::fchmodat(folder_fd, entry.c_str(), wanted, 0);
}

namespace {

// A child folder of the root as it must be; otherwise taken away by its name and made anew.
Result<PinnedDirectory, CatalogError> mend_child_directory(os::FileSystem& fs, const PinnedDirectory& root,
                                                           std::string_view name) {
  owner_only_mode_restore(root.fd(), name);
  if (auto opened = open_child_directory(fs, root, name, /*delete_access=*/false)) return std::move(*opened);
  ZEL_TRY(set_aside_entry(fs, root.fd(), name));
  return create_child_directory_at(fs, root, name);
}

// The root's lock file, locked; one that fails its checks is made anew.
Result<os::UniqueFd, CatalogError> mend_marker(os::FileSystem& fs, const PinnedDirectory& root) {
  const std::string marker_name(kMarkerName);
  owner_only_mode_restore(root.fd(), kMarkerName);
  auto marker = fs.openat(root.fd(), marker_name.c_str(), O_RDWR | O_NONBLOCK | os::kNoFollow, 0);
  // Only a lock file that passes its checks can be another opener's: that one is locked (InUse
  // while held elsewhere) and kept.
  if (marker && verify_marker_file(fs, marker->get(), root)) {
    ZEL_TRY(lock_marker(fs, marker->get()));
    return std::move(*marker);
  }
  if (marker) marker->reset();
  ZEL_TRY(set_aside_entry(fs, root.fd(), kMarkerName));
  auto made = os::create_owner_only_file_at(fs, root.fd(), marker_name.c_str(), O_RDWR);
  if (!made) return unexpected(catalog_error_of(made.error()));
  ZEL_TRY(lock_marker(fs, made->get()));
  ZEL_TRY(verify_marker_file(fs, made->get(), root));
  return std::move(*made);
}

}  // namespace

Result<void, CatalogError> mend_managed_root(os::FileSystem& fs, const PinnedDirectory& updates) {
  ZEL_TRY(verify_updates_folder(fs, updates));
  owner_only_mode_restore(updates.fd(), kManagedRootName);
  PinnedDirectory root = ZEL_TRY(open_child_directory(fs, updates, kManagedRootName, /*delete_access=*/false));
  const os::UniqueFd marker = ZEL_TRY(mend_marker(fs, root));
  PinnedDirectory staging = ZEL_TRY(mend_child_directory(fs, root, kStagingName));
  PinnedDirectory versions = ZEL_TRY(mend_child_directory(fs, root, kVersionsName));

  const records::RootFence live{1,
                                1,
                                native_file_identity(root.identity()),
                                native_file_identity(ZEL_TRY(identity_of(fs, marker.get()))),
                                native_file_identity(staging.identity()),
                                native_file_identity(versions.identity())};
  owner_only_mode_restore(root.fd(), records::kRootFenceFileName);
  bool fence_stands = false;
  if (auto fence = open_plain_file(fs, root.fd(), records::kRootFenceFileName)) {
    auto record = read_root_fence(fs, fence->get());
    fence_stands = record && records::root_fence_check(*record, live) &&
                   single_plain_file(fs, fence->get(), records::kRootFenceMaxBytes, /*exact=*/false);
  }
  if (!fence_stands) {
    ZEL_TRY(set_aside_entry(fs, root.fd(), records::kRootFenceFileName));
    auto uuid = storage::random_uuid_v4();
    if (!uuid) return unexpected(CatalogError::Io);
    ZEL_TRY(place_fence(fs, root, live, *uuid));
  }
  return {};
}

Result<std::string, CatalogError> validate_managed_root_layout(os::FileSystem& fs, const ManagedRootParts& parts) {
  ZEL_TRY(verify_pinned_directory(fs, parts.root));
  ZEL_TRY(verify_pinned_directory(fs, parts.staging));
  ZEL_TRY(verify_pinned_directory(fs, parts.versions));
  ZEL_TRY(verify_marker_file(fs, parts.marker, parts.root));

  const HandleIdentity root = ZEL_TRY(handle_file_identity(fs, parts.root.fd()));
  const HandleIdentity marker = ZEL_TRY(handle_file_identity(fs, parts.marker));
  const HandleIdentity staging = ZEL_TRY(handle_file_identity(fs, parts.staging.fd()));
  const HandleIdentity versions = ZEL_TRY(handle_file_identity(fs, parts.versions.fd()));
  const std::string& r = root.final_path;
  const std::string resolved = ZEL_TRY(resolve_path(parts.root.path()));
  if (!same_path(resolved, r) || !same_path(marker.final_path, join_path(r, kMarkerName)) ||
      !same_path(staging.final_path, join_path(r, kStagingName)) ||
      !same_path(versions.final_path, join_path(r, kVersionsName))) {
    return unexpected(CatalogError::Moved);
  }
  const std::uint32_t volume = root.identity.volume_serial;
  if (marker.identity.volume_serial != volume || staging.identity.volume_serial != volume ||
      versions.identity.volume_serial != volume) {
    return unexpected(CatalogError::Moved);
  }

  // The fence these live objects would have; the recorded one must name the same four.
  const records::RootFence live{1,
                                1,
                                native_file_identity(root.identity),
                                native_file_identity(marker.identity),
                                native_file_identity(staging.identity),
                                native_file_identity(versions.identity)};
  if (!records::root_fence_check(parts.fence_record, live)) return unexpected(CatalogError::Mismatch);

  for (int fd : {parts.root.fd(), parts.staging.fd(), parts.versions.fd(), parts.fence}) {
    if (!is_close_on_exec(fd)) return unexpected(CatalogError::Mismatch);
    ZEL_TRY(require_yes(storage::handle_owned_by_current_user(fs, fd)));
  }
  const HandleIdentity fence = ZEL_TRY(handle_file_identity(fs, parts.fence));
  if (!same_path(fence.final_path, join_path(r, records::kRootFenceFileName)) ||
      fence.identity.volume_serial != volume) {
    return unexpected(CatalogError::Moved);
  }
  if (fence.identity != parts.fence_identity) return unexpected(CatalogError::Moved);
  ZEL_TRY(single_plain_file(fs, parts.fence, records::kRootFenceMaxBytes, /*exact=*/false));
  ZEL_TRY(require_yes(storage::handle_has_owner_only_dacl(fs, parts.fence, os::OwnerOnlyFlavour::File)));
  const records::RootFence on_disk = ZEL_TRY(read_root_fence(fs, parts.fence));
  if (on_disk != parts.fence_record) return unexpected(CatalogError::Mismatch);
  return r;
}

Result<void, CatalogError> validate_new_managed_root_layout(os::FileSystem& fs, const ManagedRootLayout& layout) {
  ZEL_TRY(validate_managed_root_layout(fs, parts_of(layout)));
  std::vector<std::string> names = ZEL_TRY(list_directory_names(fs, layout.root));
  std::ranges::sort(names);
  const std::vector<std::string> expected = {std::string(records::kRootFenceFileName), std::string(kMarkerName),
                                             std::string(kStagingName), std::string(kVersionsName)};
  if (names != expected) return unexpected(CatalogError::Mismatch);
  for (const PinnedDirectory* folder : {&layout.staging, &layout.versions}) {
    if (!ZEL_TRY(list_directory_names(fs, *folder)).empty()) return unexpected(CatalogError::Mismatch);
  }
  return {};
}

Result<std::unique_ptr<ManagedRoot>, CatalogError> adopt_new_managed_root(os::FileSystem& fs,
                                                                         ManagedRootLayout layout) {
  return ManagedRootAdoption::adopt(fs, std::move(layout), /*is_new=*/true);
}

Result<std::unique_ptr<ManagedRoot>, CatalogError> adopt_existing_managed_root(os::FileSystem& fs,
                                                                              ManagedRootLayout layout) {
  return ManagedRootAdoption::adopt(fs, std::move(layout), /*is_new=*/false);
}

Result<void, CatalogError> verify_managed_root(os::FileSystem& fs, const ManagedRoot& root) {
  auto guard = root.lock_.lock();
  if (!guard) return unexpected(CatalogError::Refused);
  ZEL_TRY(validate_managed_root_layout(fs, root.parts()));
  return {};
}

Result<void, CatalogError> verify_marker_file(os::FileSystem& fs, int marker, const PinnedDirectory& directory) {
  ZEL_TRY(verify_pinned_directory_identity(fs, directory));
  ZEL_TRY(single_plain_file(fs, marker, 0, /*exact=*/true));
  if (!is_close_on_exec(marker)) return unexpected(CatalogError::Mismatch);
  ZEL_TRY(require_yes(storage::handle_has_owner_only_dacl(fs, marker, os::OwnerOnlyFlavour::File)));
  ZEL_TRY(require_yes(storage::handle_owned_by_current_user(fs, marker)));
  const HandleIdentity file = ZEL_TRY(handle_file_identity(fs, marker));
  const HandleIdentity folder = ZEL_TRY(handle_file_identity(fs, directory.fd()));
  if (!is_parent_of(folder.final_path, file.final_path)) return unexpected(CatalogError::Moved);
  return {};
}

Result<records::RootFence, CatalogError> read_root_fence(os::FileSystem& fs, int fence) {
  if (!os::rewind(fence)) return unexpected(CatalogError::Io);
  const std::vector<std::uint8_t> bytes = ZEL_TRY(read_at_most(fs, fence, records::kRootFenceMaxBytes));
  auto record = records::deserialize_root_fence(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (!record) return unexpected(CatalogError::Mismatch);
  return *record;
}

}  // namespace zel::catalog
