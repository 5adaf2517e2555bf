#include "catalog/managed_root.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <span>
#include <string_view>
#include <vector>

#include "catalog/file_checks.h"
#include "catalog/path_text.h"
#include "catalog/root_table.h"
#include "os/file_access.h"
#include "os/owner_only.h"
#include "os/refusal.h"
#include "os/user.h"
#include "storage/owner_only_files.h"
#include "storage/random_id.h"

namespace zel::catalog {

namespace {

constexpr std::string_view kTemporaryRootPrefix = "corvane-overlay-";

Result<void, CatalogError> verify_updates_folder(os::FileSystem& fs, const PinnedDirectory& updates) {
  ZEL_TRY(verify_pinned_directory(fs, updates));
  return require_yes(storage::handle_owned_by_current_user(fs, updates.fd()));
}

// The lock that keeps every other opener out for as long as the marker stays open. On a disk
// that refuses writes the marker can only be opened for reading, and its lock is a shared one:
// it still keeps out every opener that could write.
Result<void, CatalogError> lock_marker(os::FileSystem& fs, int marker, bool read_only = false) {
  auto locked = read_only ? fs.try_shared_lock(marker) : fs.try_lock(marker);
  if (!locked) return unexpected(CatalogError::Io);
  if (!*locked) return unexpected(CatalogError::InUse);
  return {};
}

// The existing marker of the root folder, opened and locked; InUse while another opener holds it.
Result<os::UniqueFd, CatalogError> open_locked_marker(os::FileSystem& fs, int root_fd) {
  const std::string marker_name(kMarkerName);
  bool read_only = false;
  auto marker = fs.openat(root_fd, marker_name.c_str(), O_RDWR | O_NONBLOCK | os::kNoFollow, 0);
  if (!marker && marker.error().code == EROFS) {
    read_only = true;
    marker = fs.openat(root_fd, marker_name.c_str(), O_RDONLY | O_NONBLOCK | os::kNoFollow, 0);
  }
  if (!marker) return unexpected(catalog_error_of(marker.error()));
  ZEL_TRY(lock_marker(fs, marker->get(), read_only));
  return std::move(*marker);
}

// A regular file with one link, no larger than max_size (exactly max_size when exact).
Result<void, CatalogError> single_plain_stat(const struct stat& st, std::uint64_t max_size, bool exact) {
  if (!S_ISREG(st.st_mode)) return unexpected(CatalogError::NotPlainLocal);
  if (st.st_nlink != 1) return unexpected(CatalogError::Mismatch);
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (exact ? size != max_size : size > max_size) return unexpected(CatalogError::Mismatch);
  return {};
}

Result<void, CatalogError> single_plain_file(os::FileSystem& fs, int fd, std::uint64_t max_size, bool exact) {
  auto st = fs.fstat(fd);
  if (!st) return unexpected(CatalogError::Io);
  return single_plain_stat(*st, max_size, exact);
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

  if (auto names = fs.list_names(folder->get(), kMaxListedNames)) {
    for (const std::string& entry_name : *names) {
      if (entry_name == records::kRootFenceFileName ||
          (entry_name.starts_with(kFenceTemporaryPrefix) && entry_name.ends_with(kTemporarySuffix)))
        discard_failure(fs.unlinkat(folder->get(), entry_name.c_str(), 0), "best effort");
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
// descriptor stays open as the fence's. Not through storage::AtomicWrite, which owns its
// descriptor to the end, renames by name alone and removes a temporary a failed step left: the
// fence keeps its descriptor after the rename, the rename goes through the held root's own checks
// (rename_into_verified_directory), and a failure here leaves the temporary as it is.
Result<os::UniqueFd, CatalogError> place_fence(os::FileSystem& fs, const PinnedDirectory& root,
                                               const records::RootFence& record, const storage::Uuid& uuid) {
  const std::string temp_name =
      std::string(kFenceTemporaryPrefix) + storage::uuid_text(uuid) + std::string(kTemporarySuffix);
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

// A new lock file of the root, locked.
Result<os::UniqueFd, CatalogError> make_marker(os::FileSystem& fs, const PinnedDirectory& root) {
  const std::string marker_name(kMarkerName);
  auto made = os::create_owner_only_file_at(fs, root.fd(), marker_name.c_str(), O_RDWR);
  if (!made) return unexpected(catalog_error_of(made.error()));
  ZEL_TRY(lock_marker(fs, made->get()));
  ZEL_TRY(verify_marker_file(fs, made->get(), root));
  return std::move(*made);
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
  auto marker = make_marker(fs, root);
  if (!marker) return unexpected(marker.error());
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
  auto marker = open_locked_marker(fs, root.fd());
  if (!marker) return unexpected(marker.error());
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

namespace {

// A child folder of the root as it must be; otherwise taken away by its name and made anew.
Result<PinnedDirectory, CatalogError> mend_child_directory(os::FileSystem& fs, const PinnedDirectory& root,
                                                           std::string_view name) {
  discard_failure(mend_entry(fs, root.fd(), name, EntryType::Folder, root.fd()), "the opening below tells");
  auto opened = open_child_directory(fs, root, name, /*delete_access=*/false);
  if (opened) return std::move(*opened);
  // Not opened for the process's limit of open files: not damaged, and left as it is.
  if (os::at_open_files_limit()) return unexpected(opened.error());
  ZEL_TRY(set_aside_entry(fs, root.fd(), name));
  return create_child_directory_at(fs, root, name);
}

// The root's lock file, locked. Whatever file holds the name is tried first: one another opener
// holds is in use whatever it holds, and nothing is changed. Only an unheld one that fails its
// checks (a stray byte, a second link, another owner) is set aside, still locked, and made anew;
// a name that is no file at all cannot be held and is set aside at once.
Result<os::UniqueFd, CatalogError> mend_marker(os::FileSystem& fs, const PinnedDirectory& root) {
  const std::string marker_name(kMarkerName);
  if (auto st = fs.fstatat(root.fd(), marker_name.c_str()); st && S_ISREG(st->st_mode)) {
    // A lost mode first, so that the file can be opened to be tried; never through a second link.
    if (judge_stat(*st, EntryType::File) == EntryVerdict::ModeLost)
      discard_failure(fs.fchmodat(root.fd(), marker_name.c_str(), 0600), "the opening below tells");
    if (auto held = open_locked_marker(fs, root.fd())) {
      if (verify_marker_file(fs, held->get(), root)) return std::move(*held);
      // Ours to replace: kept locked until the new one is.
      ZEL_TRY(set_aside_entry(fs, root.fd(), kMarkerName));
      return make_marker(fs, root);
    } else if (held.error() == CatalogError::InUse || os::at_open_files_limit()) {
      return unexpected(held.error());
    }
  }
  ZEL_TRY(set_aside_entry(fs, root.fd(), kMarkerName));
  return make_marker(fs, root);
}

}  // namespace

Result<void, CatalogError> mend_managed_root(os::FileSystem& fs, const PinnedDirectory& updates) {
  ZEL_TRY(verify_updates_folder(fs, updates));
  // Only a lost mode of the root folder is given back; a root that is no folder of the user's is
  // not mended, and the opening refuses it.
  const std::string root_name(kManagedRootName);
  if (judge_entry(fs, updates.fd(), kManagedRootName, EntryType::Folder) == EntryVerdict::ModeLost)
    discard_failure(fs.fchmodat(updates.fd(), root_name.c_str(), 0700), "the opening below tells");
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
  discard_failure(mend_entry(fs, root.fd(), records::kRootFenceFileName, EntryType::File, root.fd()),
                  "the fence is then written anew");
  bool fence_stands = false;
  if (auto fence = open_plain_file(fs, root.fd(), records::kRootFenceFileName)) {
    auto record = read_root_fence(fs, fence->get());
    fence_stands = record && records::root_fence_check(*record, live) &&
                   single_plain_file(fs, fence->get(), records::kRootFenceMaxBytes, /*exact=*/false);
  }
  if (!fence_stands && os::at_open_files_limit()) return unexpected(CatalogError::Io);
  if (!fence_stands) {
    ZEL_TRY(set_aside_entry(fs, root.fd(), records::kRootFenceFileName));
    auto uuid = storage::random_uuid_v4();
    if (!uuid) return unexpected(CatalogError::Io);
    ZEL_TRY(place_fence(fs, root, live, *uuid));
  }
  root_entries_mend(fs, root, staging, versions);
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

namespace {

// From one look at the open file: the entry of that name in the held folder, looked at as
// itself, is still that file; it is a regular file with one link, no larger than max_size
// (exactly max_size when exact), and the user's alone.
Result<void, CatalogError> file_still_at(os::FileSystem& fs, int folder_fd, std::string_view name, int fd,
                                         std::uint64_t max_size, bool exact) {
  auto held = fs.fstat(fd);
  if (!held) return unexpected(CatalogError::Io);
  auto found = fs.fstatat(folder_fd, std::string(name).c_str());
  if (!found) {
    if (found.error().code == ENOENT) return unexpected(CatalogError::Moved);
    return unexpected(catalog_error_of(found.error()));
  }
  if (found->st_dev != held->st_dev || found->st_ino != held->st_ino) return unexpected(CatalogError::Moved);
  ZEL_TRY(single_plain_stat(*held, max_size, exact));
  return require_yes(os::check_owner_only(fs, fd, *held, os::OwnerOnlyFlavour::File));
}

// The accepted root looked at again from its held handles: what can change about an object held
// open (its place, owner, mode, access list, links and size, and the fence's bytes) is proved
// anew; what cannot (each object's identity and volume, that the fence names those objects, and
// the descriptors' close-on-exec flags, which only this process sets) was proved when the layout
// was accepted, by validate_managed_root_layout.
Result<void, CatalogError> recheck_accepted_layout(os::FileSystem& fs, const ManagedRootParts& parts) {
  ZEL_TRY(verify_pinned_directory(fs, parts.root));
  ZEL_TRY(verify_pinned_directory_below(fs, parts.staging, parts.root));
  ZEL_TRY(verify_pinned_directory_below(fs, parts.versions, parts.root));
  ZEL_TRY(file_still_at(fs, parts.root.fd(), kMarkerName, parts.marker, 0, /*exact=*/true));
  ZEL_TRY(file_still_at(fs, parts.root.fd(), records::kRootFenceFileName, parts.fence, records::kRootFenceMaxBytes,
                        /*exact=*/false));
  const records::RootFence on_disk = ZEL_TRY(read_root_fence(fs, parts.fence));
  if (on_disk != parts.fence_record) return unexpected(CatalogError::Mismatch);
  return {};
}

}  // namespace

Result<void, CatalogError> verify_managed_root(os::FileSystem& fs, const ManagedRoot& root) {
  const os::UserScope user;
  auto guard = root.lock_.lock();
  if (!guard || **guard) return unexpected(CatalogError::Refused);
  ZEL_TRY(recheck_accepted_layout(fs, root.parts()));
  const PinnedDirectory* const held[] = {root.staging().get(), root.versions().get()};
  return root_entries_judge(fs, root.root(), held);
}

void managed_root_let_go(os::FileSystem& fs, const ManagedRoot& root) {
  auto guard = root.lock_.lock_ignoring_poison();
  *guard = true;
  discard_failure(fs.unlock(root.marker()), "closing the descriptor when the root goes drops it as well");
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
  // From the start, whoever read the descriptor before: one byte past the bound tells a larger file.
  std::vector<std::uint8_t> bytes(records::kRootFenceMaxBytes + 1);
  std::size_t have = 0;
  while (have < bytes.size()) {
    auto n = fs.pread(fence, std::span(bytes).subspan(have), have);
    if (!n) {
      if (n.error().code == EINTR) continue;
      return unexpected(CatalogError::Io);
    }
    if (*n == 0) break;
    have += *n;
  }
  if (have > records::kRootFenceMaxBytes) return unexpected(CatalogError::TooLarge);
  bytes.resize(have);
  auto record = records::deserialize_root_fence(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (!record) return unexpected(CatalogError::Mismatch);
  return *record;
}

}  // namespace zel::catalog
