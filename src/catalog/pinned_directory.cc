#include "catalog/pinned_directory.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>

#include <algorithm>
#include <cstring>

#include "catalog/file_checks.h"
#include "catalog/path_text.h"
#include "os/file_access.h"
#include "os/owner_only.h"
#include "storage/owner_only_files.h"

namespace zel::catalog {

// Builds and rebuilds PinnedDirectory values; only the operations in this file make them.
struct PinnedDirectoryParts {
  // `own`: the directory's fstat, when the caller has just looked at it.
  static Result<PinnedDirectory, CatalogError> assemble(os::FileSystem& fs, std::vector<SharedFd> ancestors,
                                                         std::vector<std::string> names, std::string path,
                                                         os::UniqueFd directory, os::FileIdentity identity,
                                                         bool delete_access, const PinnedDirectory* parent = nullptr,
                                                         const struct stat* own = nullptr) {
    PinnedDirectory pinned;
    pinned.ancestors_ = std::move(ancestors);
    pinned.names_ = std::move(names);
    pinned.path_ = std::move(path);
    pinned.directory_ = SharedFd(std::move(directory));
    pinned.identity_ = identity;
    pinned.delete_access_ = delete_access;
    ZEL_TRY(note_places(fs, pinned, parent, own));
    return pinned;
  }

  // What each entry of the chain leads to now: the held directory below it. For a child, the
  // entries down to its parent lead to what they led to when the parent was held (a held
  // descriptor stays its object, and the chain holds the same ones): only its own is looked at,
  // through `own` when the caller has just looked at it.
  static Result<void, CatalogError> note_places(os::FileSystem& fs, PinnedDirectory& directory,
                                                const PinnedDirectory* parent = nullptr,
                                                const struct stat* own = nullptr) {
    const auto& chain = directory.ancestors_;
    directory.places_.clear();
    std::size_t known = 0;
    if (parent != nullptr && parent->places_.size() + 1 == chain.size()) {
      directory.places_ = parent->places_;
      known = parent->places_.size();
    }
    for (std::size_t i = known; i < chain.size(); ++i) {
      const bool last = i + 1 == chain.size();
      if (last && own != nullptr) {
        directory.places_.push_back({own->st_dev, own->st_ino});
        continue;
      }
      auto st = fs.fstat(last ? directory.fd() : chain[i + 1].get());
      if (!st) return unexpected(CatalogError::Io);
      directory.places_.push_back({st->st_dev, st->st_ino});
    }
    return {};
  }

  // The parent's chain and the parent itself: the chain of a child of it.
  static std::vector<SharedFd> chain_below(const PinnedDirectory& parent) {
    std::vector<SharedFd> chain;
    chain.reserve(parent.ancestors_.size() + 1);
    chain.insert(chain.end(), parent.ancestors_.begin(), parent.ancestors_.end());
    chain.push_back(parent.directory_);
    return chain;
  }

  static std::vector<std::string> names_below(const PinnedDirectory& parent, std::string_view name) {
    std::vector<std::string> names = parent.names_;
    names.emplace_back(name);
    return names;
  }

  // Each entry of the chain from level `from` on, looked at in the held folder above as itself (a
  // link is not followed), is still the held directory below; Moved when it is gone or another object.
  static Result<void, CatalogError> verify_places(os::FileSystem& fs, const PinnedDirectory& directory,
                                                  std::size_t from = 0) {
    const auto& chain = directory.ancestors_;
    for (std::size_t i = from; i < chain.size(); ++i) {
      auto found = fs.fstatat(chain[i].get(), directory.names_[i].c_str());
      if (!found) {
        if (found.error().code == ENOENT) return unexpected(CatalogError::Moved);
        return unexpected(catalog_error_of(found.error()));
      }
      const PinnedDirectory::Place& place = directory.places_[i];
      if (found->st_dev != place.device || found->st_ino != place.inode) return unexpected(CatalogError::Moved);
    }
    return {};
  }

  // Whether the directory is held right below `parent` along the same chain: its places are the
  // parent's and then the parent's own.
  static bool held_below(const PinnedDirectory& directory, const PinnedDirectory& parent) {
    const auto& mine = directory.places_;
    const auto& theirs = parent.places_;
    if (mine.size() != theirs.size() + 1) return false;
    for (std::size_t i = 0; i < theirs.size(); ++i) {
      if (mine[i].device != theirs[i].device || mine[i].inode != theirs[i].inode) return false;
    }
    return directory.names_.size() == parent.names_.size() + 1 &&
           std::equal(parent.names_.begin(), parent.names_.end(), directory.names_.begin());
  }

  static Result<void, CatalogError> verify_last_place(os::FileSystem& fs, const PinnedDirectory& directory) {
    return verify_places(fs, directory, directory.ancestors_.size() - 1);
  }

  static Result<void, CatalogError> relocate(os::FileSystem& fs, PinnedDirectory& directory,
                                             std::vector<SharedFd> chain, std::vector<std::string> names,
                                             std::string path) {
    directory.ancestors_ = std::move(chain);
    directory.names_ = std::move(names);
    directory.path_ = std::move(path);
    return note_places(fs, directory);
  }
};

namespace {

enum class ThirdCheck { None, OwnerOnly, Owned };

// From the held handles: every entry of the chain still leads to the held directory below. What
// else made each of them fit when it was opened (a plain folder on a fixed local drive, named
// somewhere, its identity) belongs to the open object itself and cannot change while it is held:
// a folder moved, removed or swapped shows as another object, or none, at its entry.
Result<void, CatalogError> verify(os::FileSystem& fs, const PinnedDirectory& directory, ThirdCheck third) {
  ZEL_TRY(PinnedDirectoryParts::verify_places(fs, directory));
  switch (third) {
    case ThirdCheck::None:
      return {};
    case ThirdCheck::OwnerOnly:
      return require_yes(storage::handle_has_owner_only_dacl(fs, directory.fd(), os::OwnerOnlyFlavour::Folder));
    case ThirdCheck::Owned:
      return require_yes(storage::handle_owned_by_current_user(fs, directory.fd()));
  }
  return {};
}

// Opens or creates a child relative to a verified parent and checks that it is a plain local
// folder, the user's alone, right below the parent and on the parent's volume.
Result<PinnedDirectory, CatalogError> make_child(os::FileSystem& fs, const PinnedDirectory& parent,
                                                 std::string_view name, bool delete_access, bool create) {
  ZEL_TRY(verify_pinned_directory(fs, parent));
  const HandleIdentity parent_identity = ZEL_TRY(handle_file_identity(fs, parent.fd()));
  if (!is_valid_file_name(name)) return unexpected(CatalogError::InvalidName);
  const std::string entry(name);
  auto opened = create ? os::create_owner_only_folder_at(fs, parent.fd(), entry.c_str())
                       : fs.openat(parent.fd(), entry.c_str(), O_RDONLY | O_DIRECTORY | os::kNoFollow, 0);
  if (!opened) return unexpected(catalog_error_of(opened.error()));
  os::UniqueFd child = std::move(*opened);

  // Every judgement of the child from one look at it: a plain local folder, the user's alone (which
  // includes the user's own), right below the parent and on its volume.
  const FolderLook child_look = ZEL_TRY(look_at_local_directory(fs, child.get()));
  ZEL_TRY(require_yes(os::check_owner_only(fs, child.get(), child_look.st, os::OwnerOnlyFlavour::Folder)));
  const HandleIdentity& child_identity = child_look.identity;
  if (!same_path(child_identity.final_path, join_path(parent_identity.final_path, name))) {
    return unexpected(CatalogError::Moved);
  }
  if (child_identity.identity.volume_serial != parent_identity.identity.volume_serial) {
    return unexpected(CatalogError::NotPlainLocal);
  }
  auto chain = PinnedDirectoryParts::chain_below(parent);
  return PinnedDirectoryParts::assemble(fs, std::move(chain), PinnedDirectoryParts::names_below(parent, name),
                                        join_path(parent.path(), name), std::move(child), child_identity.identity,
                                        delete_access, &parent, &child_look.st);
}

}  // namespace

Result<PinnedDirectory, CatalogError> open_pinned_directory(os::FileSystem& fs, std::string_view path,
                                                            bool delete_access, bool owner_only,
                                                            std::string_view given_base) {
  if (!is_valid_pinned_path(path, given_base)) return unexpected(CatalogError::InvalidName);
  std::vector<std::string> names;
  for (std::size_t pos = 1; pos <= path.size();) {
    const std::size_t end = std::min(path.find('/', pos), path.size());
    names.emplace_back(path.substr(pos, end - pos));
    pos = end + 1;
  }

  std::vector<SharedFd> chain;
  auto root = fs.openat(AT_FDCWD, "/", O_PATH | O_DIRECTORY | O_CLOEXEC, 0);
  if (!root) return unexpected(catalog_error_of(root.error()));
  ZEL_TRY(is_plain_local_directory(fs, root->get()));
  chain.emplace_back(std::move(*root));
  // Directories above are held as paths only: that needs no more than the search permission the
  // system's own path walk needs.
  for (std::size_t i = 0; i + 1 < names.size(); ++i) {
    auto next = fs.openat(chain.back().get(), names[i].c_str(), O_PATH | O_DIRECTORY | os::kNoFollow, 0);
    if (!next) return unexpected(catalog_error_of(next.error()));
    ZEL_TRY(is_plain_local_directory(fs, next->get()));
    chain.emplace_back(std::move(*next));
  }
  auto directory = fs.openat(chain.back().get(), names.back().c_str(), O_RDONLY | O_DIRECTORY | os::kNoFollow, 0);
  if (!directory) return unexpected(catalog_error_of(directory.error()));
  const FolderLook look = ZEL_TRY(look_at_local_directory(fs, directory->get()));
  if (owner_only) {
    ZEL_TRY(require_yes(os::check_owner_only(fs, directory->get(), look.st, os::OwnerOnlyFlavour::Folder)));
  }
  return PinnedDirectoryParts::assemble(fs, std::move(chain), std::move(names), std::string(path),
                                        std::move(*directory), look.identity.identity, delete_access, nullptr,
                                        &look.st);
}

Result<void, CatalogError> verify_pinned_directory(os::FileSystem& fs, const PinnedDirectory& directory) {
  return verify(fs, directory, ThirdCheck::OwnerOnly);
}

Result<void, CatalogError> verify_pinned_directory_identity(os::FileSystem& fs, const PinnedDirectory& directory) {
  return verify(fs, directory, ThirdCheck::None);
}

Result<void, CatalogError> verify_pinned_directory_owned(os::FileSystem& fs, const PinnedDirectory& directory) {
  return verify(fs, directory, ThirdCheck::Owned);
}

Result<void, CatalogError> verify_pinned_directory_below(os::FileSystem& fs, const PinnedDirectory& directory,
                                                         const PinnedDirectory& parent) {
  if (!PinnedDirectoryParts::held_below(directory, parent)) return verify_pinned_directory(fs, directory);
  ZEL_TRY(PinnedDirectoryParts::verify_last_place(fs, directory));
  return require_yes(storage::handle_has_owner_only_dacl(fs, directory.fd(), os::OwnerOnlyFlavour::Folder));
}

Result<PinnedDirectory, CatalogError> open_child_directory(os::FileSystem& fs, const PinnedDirectory& parent,
                                                           std::string_view name, bool delete_access) {
  return make_child(fs, parent, name, delete_access, /*create=*/false);
}

Result<PinnedDirectory, CatalogError> create_child_directory(os::FileSystem& fs, const PinnedDirectory& parent,
                                                             std::string_view name, bool delete_access) {
  return make_child(fs, parent, name, delete_access, /*create=*/true);
}

Result<PinnedDirectory, CatalogError> create_child_directory_at(os::FileSystem& fs, const PinnedDirectory& parent,
                                                                std::string_view name) {
  return make_child(fs, parent, name, /*delete_access=*/false, /*create=*/true);
}

Result<std::vector<std::string>, CatalogError> list_directory_names(os::FileSystem& fs,
                                                                    const PinnedDirectory& directory) {
  ZEL_TRY(verify_pinned_directory(fs, directory));
  auto names = fs.list_names(directory.fd(), kMaxListedNames);
  if (!names) return unexpected(catalog_error_of(names.error()));
  for (const std::string& name : *names)
    if (!is_valid_file_name(name)) return unexpected(CatalogError::InvalidName);
  if (names->size() > kMaxListedNames) return unexpected(CatalogError::TooLarge);
  return std::move(*names);
}

Result<std::vector<std::string>, CatalogError> list_every_directory_name(os::FileSystem& fs,
                                                                         const PinnedDirectory& directory) {
  ZEL_TRY(verify_pinned_directory(fs, directory));
  auto names = fs.list_names(directory.fd(), kEveryName);
  if (!names) return unexpected(catalog_error_of(names.error()));
  return std::move(*names);
}

Result<void, CatalogError> rename_handle_into(os::FileSystem& fs, const HeldEntry& entry, int target_folder_fd,
                                              std::string_view name, bool replace_existing) {
  if (!is_valid_file_name(name)) return unexpected(CatalogError::InvalidName);
  ZEL_TRY(entry_is(fs, entry.folder_fd, entry.name, entry.fd));
  const std::string from(entry.name);
  const std::string to(name);
  auto renamed = fs.renameat(entry.folder_fd, from.c_str(), target_folder_fd, to.c_str(),
                             replace_existing ? 0u : unsigned{RENAME_NOREPLACE});
  if (!renamed) return unexpected(catalog_error_of(renamed.error()));
  ZEL_TRY(entry_is(fs, target_folder_fd, name, entry.fd));
  // Both folders must hold the move before it counts; a failed flush leaves the step unfinished.
  if (auto synced = os::sync_folder(fs, target_folder_fd); !synced) return unexpected(catalog_error_of(synced.error()));
  if (entry.folder_fd != target_folder_fd) {
    if (auto synced = os::sync_folder(fs, entry.folder_fd); !synced)
      return unexpected(catalog_error_of(synced.error()));
  }
  return {};
}

Result<void, CatalogError> rename_into_verified_directory(os::FileSystem& fs, const HeldEntry& entry,
                                                          const PinnedDirectory& target, std::string_view name,
                                                          bool replace_existing) {
  ZEL_TRY(verify_pinned_directory(fs, target));
  return rename_handle_into(fs, entry, target.fd(), name, replace_existing);
}

Result<void, CatalogError> move_directory_into(os::FileSystem& fs, PinnedDirectory& directory,
                                               const PinnedDirectory& target_parent, std::string_view name) {
  if (!directory.delete_access()) return unexpected(CatalogError::Refused);
  ZEL_TRY(verify_pinned_directory(fs, directory));
  ZEL_TRY(verify_pinned_directory(fs, target_parent));
  if (target_parent.identity().volume_serial != directory.identity().volume_serial) {
    return unexpected(CatalogError::NotPlainLocal);
  }
  auto chain = PinnedDirectoryParts::chain_below(target_parent);
  ZEL_TRY(rename_handle_into(fs, HeldEntry{directory.parent_fd(), directory.name(), directory.fd()},
                             target_parent.fd(), name, /*replace_existing=*/false));

  std::string new_path = join_path(target_parent.path(), name);
  const HandleIdentity moved = ZEL_TRY(handle_file_identity(fs, directory.fd()));
  const std::string resolved = ZEL_TRY(resolve_path(new_path));
  if (!same_path(moved.final_path, resolved) || moved.identity != directory.identity()) {
    return unexpected(CatalogError::Moved);
  }
  // Its place is now below the target: the held chain must be that one for later checks to hold.
  ZEL_TRY(PinnedDirectoryParts::relocate(fs, directory, std::move(chain),
                                         PinnedDirectoryParts::names_below(target_parent, name), std::move(new_path)));
  return verify_pinned_directory(fs, directory);
}

}  // namespace zel::catalog
