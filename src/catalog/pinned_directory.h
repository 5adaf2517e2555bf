// Directories held open by descriptor together with every directory above them, so that the
// launcher writes, renames and deletes only where it verified. The system does not stop another
// process from renaming or replacing a held directory, so every operation re-verifies first:
// each held directory must still be the entry of its name in the held folder above it (a folder
// swapped for a link or another folder, or moved away, is caught here), and, in the full form,
// the directory still the user's alone. That each is a plain folder on a fixed local drive is
// checked when it is opened: a held descriptor stays the object it was opened as, on its file
// system, so a re-verification from the held handles looks at one entry per level and nothing
// more. Operations are blocking calls on the caller's thread. A PinnedDirectory is changed only
// by move_directory_into, which needs exclusive access; every other operation only reads it, so
// a shared PinnedDirectory may be verified and used from several threads at once.
#pragma once

#include <sys/types.h>

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/catalog_error.h"
#include "core/result.h"
#include "os/file_identity.h"
#include "os/file_system.h"
#include "os/unique_fd.h"

namespace zel::catalog {

// A held descriptor that the folders held below it share: a child holds its parent's chain, and
// the parent itself, without copies of their descriptors; each is closed when the last folder
// that holds it goes. None (-1) in a folder that was moved from.
class SharedFd {
 public:
  SharedFd() = default;
  explicit SharedFd(os::UniqueFd fd) : fd_(std::make_shared<const os::UniqueFd>(std::move(fd))) {}
  int get() const { return fd_ ? fd_->get() : -1; }

 private:
  std::shared_ptr<const os::UniqueFd> fd_;
};

class PinnedDirectory {
 public:
  PinnedDirectory(PinnedDirectory&&) noexcept = default;
  PinnedDirectory& operator=(PinnedDirectory&&) noexcept = default;
  PinnedDirectory(const PinnedDirectory&) = delete;
  PinnedDirectory& operator=(const PinnedDirectory&) = delete;

  // The path it was opened or created under, as given.
  const std::string& path() const { return path_; }
  // The directory itself, open for reading.
  int fd() const { return directory_.get(); }
  // The identity recorded when it was opened.
  const os::FileIdentity& identity() const { return identity_; }
  // The device its file system is on (st_dev), recorded when it was opened.
  dev_t device() const { return places_.back().device; }
  bool delete_access() const { return delete_access_; }
  // One per directory above it, the root first and the parent last.
  std::span<const SharedFd> ancestors() const { return ancestors_; }
  int parent_fd() const { return ancestors_.back().get(); }
  // Its entry name in the parent.
  const std::string& name() const { return names_.back(); }

 private:
  friend struct PinnedDirectoryParts;
  PinnedDirectory() = default;

  // The object an entry must lead to: the device and inode of the held directory below.
  struct Place {
    dev_t device = 0;
    ino_t inode = 0;
  };

  std::vector<SharedFd> ancestors_;
  std::vector<std::string> names_;  // names_[i] is the entry of the next directory down in ancestors_[i]
  std::vector<Place> places_;       // places_[i] is what names_[i] must lead to
  std::string path_;
  SharedFd directory_;
  os::FileIdentity identity_;
  bool delete_access_ = false;
};

// Opens an absolute path (see is_valid_pinned_path, which also says what `given_base` is) one
// directory at a time from the root, each relative to the one above and never through a link.
// Delete access allows the directory to be moved or removed later; owner_only requires it to be
// the user's alone.
Result<PinnedDirectory, CatalogError> open_pinned_directory(os::FileSystem& fs, std::string_view path,
                                                            bool delete_access, bool owner_only,
                                                            std::string_view given_base = "/");

// Every held directory plain and local and still at its place, the identity unchanged, and the
// directory the user's alone.
Result<void, CatalogError> verify_pinned_directory(os::FileSystem& fs, const PinnedDirectory& directory);
// The same without the access check.
Result<void, CatalogError> verify_pinned_directory_identity(os::FileSystem& fs, const PinnedDirectory& directory);
// The same, with the directory owned by the user instead of the user's alone.
Result<void, CatalogError> verify_pinned_directory_owned(os::FileSystem& fs, const PinnedDirectory& directory);
// verify_pinned_directory for a directory held right below `parent`, which the caller has just
// verified: only the directory's own entry in it is looked at again, and the access check made.
Result<void, CatalogError> verify_pinned_directory_below(os::FileSystem& fs, const PinnedDirectory& directory,
                                                         const PinnedDirectory& parent);

// A child of a verified parent, opened (or created with mode 0700, failing when the name
// exists) relative to the parent's descriptor, owner-only and at the parent's final path joined
// with its name. The child shares the parent's descriptors as its ancestors.
// A created directory stays on disk when a later step fails.
Result<PinnedDirectory, CatalogError> open_child_directory(os::FileSystem& fs, const PinnedDirectory& parent,
                                                           std::string_view name, bool delete_access);
Result<PinnedDirectory, CatalogError> create_child_directory(os::FileSystem& fs, const PinnedDirectory& parent,
                                                             std::string_view name, bool delete_access);
Result<PinnedDirectory, CatalogError> create_child_directory_at(os::FileSystem& fs, const PinnedDirectory& parent,
                                                                std::string_view name);

// The names in a verified directory, in the order the system gives them: at most 1,024, each a
// valid file name, else the listing fails.
inline constexpr std::size_t kMaxListedNames = 1'024;
Result<std::vector<std::string>, CatalogError> list_directory_names(os::FileSystem& fs,
                                                                    const PinnedDirectory& directory);

// Every name in a verified directory, whatever its bytes and however many: what the managed root's
// own judgement of its folders, its removal and its mending must see, so that no entry a stranger
// left can hide what the launcher's own entries are or keep a removal from naming it.
inline constexpr std::size_t kEveryName = static_cast<std::size_t>(-1);
Result<std::vector<std::string>, CatalogError> list_every_directory_name(os::FileSystem& fs,
                                                                         const PinnedDirectory& directory);

// An open file or folder with the folder entry it is known under. The system renames entries,
// not descriptors, so a rename checks that the entry is the held object before and after.
struct HeldEntry {
  int folder_fd;
  std::string_view name;
  int fd;
};

// Renames the held entry to name in the target folder, replacing an existing file only when
// asked, and makes the change durable. Fails with Moved when the entry was not the held object,
// before the rename or after it.
Result<void, CatalogError> rename_handle_into(os::FileSystem& fs, const HeldEntry& entry, int target_folder_fd,
                                              std::string_view name, bool replace_existing);

// The same into a pinned directory that is verified first.
Result<void, CatalogError> rename_into_verified_directory(os::FileSystem& fs, const HeldEntry& entry,
                                                          const PinnedDirectory& target, std::string_view name,
                                                          bool replace_existing);

// Moves a directory opened with delete access into a verified parent on the same volume under a
// new name (never replacing). The directory keeps its descriptor; its path and its ancestors
// become those of the new place. A failure after the rename leaves the directory at the new
// place with its old path recorded.
Result<void, CatalogError> move_directory_into(os::FileSystem& fs, PinnedDirectory& directory,
                                               const PinnedDirectory& target_parent, std::string_view name);

}  // namespace zel::catalog
