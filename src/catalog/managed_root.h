// The managed root: the folder "corvane-overlay" in the updates folder, where the launcher keeps
// the managed product. It holds the marker "managed-root.v1.lock" (empty; locked for as long as
// the root is open, so one opener at a time holds it, in this process or any other), the fence
// "managed-root.v1.json" (the identities of the root's objects when it was made) and the folders
// "staging" and "versions". Opening and every later verification prove that these are still the
// same untouched, owner-only objects at their places. A new root is built under a temporary
// name and renamed into place once complete, so a crash while making it never leaves a
// half-made root behind; temporaries left by a crash are swept by the next creation.
// Blocking calls. verify_managed_root takes the root's own lock, so validations of one root
// never overlap; everything else works on values owned by one caller.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "catalog/catalog_error.h"
#include "catalog/pinned_directory.h"
#include "core/poisonable_mutex.h"
#include "core/result.h"
#include "os/file_identity.h"
#include "os/file_system.h"
#include "os/unique_fd.h"
#include "records/install_state.h"

namespace zel::catalog {

inline constexpr std::string_view kManagedRootName = "corvane-overlay";
inline constexpr std::string_view kMarkerName = "managed-root.v1.lock";
inline constexpr std::string_view kStagingName = "staging";
inline constexpr std::string_view kVersionsName = "versions";
// The fence is written as "root-fence-<uuid>.tmp" first, and a new root is made under
// "corvane-overlay-<uuid>.tmp".
inline constexpr std::string_view kFenceTemporaryPrefix = "root-fence-";
inline constexpr std::string_view kTemporarySuffix = ".tmp";

// A root that was opened or made but not yet accepted. Owns every descriptor in it; the marker
// carries the root's lock.
struct ManagedRootLayout {
  PinnedDirectory root;
  PinnedDirectory staging;
  PinnedDirectory versions;
  os::UniqueFd marker;
  os::UniqueFd fence;
  os::FileIdentity fence_identity;
  records::RootFence fence_record;
};

// The parts of a layout or an accepted root that a validation reads.
struct ManagedRootParts {
  const PinnedDirectory& root;
  const PinnedDirectory& staging;
  const PinnedDirectory& versions;
  int marker;
  int fence;
  const os::FileIdentity& fence_identity;
  const records::RootFence& fence_record;
};

// The accepted root, owned by the install engine's root store. "staging" and "versions" are
// shared so that install operations can hold them.
class ManagedRoot {
 public:
  ManagedRoot(const ManagedRoot&) = delete;
  ManagedRoot& operator=(const ManagedRoot&) = delete;

  const PinnedDirectory& root() const { return root_; }
  const std::shared_ptr<const PinnedDirectory>& staging() const { return staging_; }
  const std::shared_ptr<const PinnedDirectory>& versions() const { return versions_; }
  int marker() const { return marker_.get(); }
  ManagedRootParts parts() const;

 private:
  friend Result<void, CatalogError> verify_managed_root(os::FileSystem& fs, const ManagedRoot& root);
  friend void managed_root_let_go(os::FileSystem& fs, const ManagedRoot& root);
  friend struct ManagedRootAdoption;
  explicit ManagedRoot(ManagedRootLayout layout);

  PinnedDirectory root_;
  std::shared_ptr<const PinnedDirectory> staging_;
  std::shared_ptr<const PinnedDirectory> versions_;
  os::UniqueFd marker_;
  os::UniqueFd fence_;
  os::FileIdentity fence_identity_;
  records::RootFence fence_record_;
  mutable PoisonableMutex<bool> lock_;  // true once the root was let go
};

ManagedRootParts parts_of(const ManagedRootLayout& layout);

// Makes a new root in the pinned updates folder (which must be the user's alone and owned by
// them): sweeps temporaries of earlier attempts, builds the root under a temporary name, checks
// it, renames it to "corvane-overlay" (failing when that exists) and checks it again there.
Result<ManagedRootLayout, CatalogError> create_managed_root(os::FileSystem& fs, const PinnedDirectory& updates);

// Opens the existing root of the pinned updates folder. Fails with InUse while another opener
// holds it.
Result<ManagedRootLayout, CatalogError> open_managed_root(os::FileSystem& fs, const PinnedDirectory& updates);

// Mends what outside damage (a disk, a cleaner, the user) left of the existing root's own
// entries, so that it opens again. The root folder must pass its ownership and link checks (a
// lost mode of its own is given back) and its lock must be free: a lock file another opener
// holds is in use whatever it holds (InUse, with nothing changed). Then, under that lock: a lock
// file that fails its checks, "staging" or "versions" that is missing or not what it must be is
// set aside by its name (never followed) and made anew; the fence is written again when it cannot
// be read or no longer names the objects the root holds; and every other entry of the root's
// table is made to fit its row (root_entries_mend). Strangers are not touched.
Result<void, CatalogError> mend_managed_root(os::FileSystem& fs, const PinnedDirectory& updates);

// Proves the parts are the root's untouched objects at their places; the root's final path.
Result<std::string, CatalogError> validate_managed_root_layout(os::FileSystem& fs, const ManagedRootParts& parts);

// validate_managed_root_layout, and the root holds exactly its four entries with "staging" and
// "versions" empty, as a new root does.
Result<void, CatalogError> validate_new_managed_root_layout(os::FileSystem& fs, const ManagedRootLayout& layout);

// Accept a layout as the root: validated as new or as existing. On failure every descriptor of
// the layout is closed.
Result<std::unique_ptr<ManagedRoot>, CatalogError> adopt_new_managed_root(os::FileSystem& fs,
                                                                         ManagedRootLayout layout);
Result<std::unique_ptr<ManagedRoot>, CatalogError> adopt_existing_managed_root(os::FileSystem& fs,
                                                                              ManagedRootLayout layout);

// Validates the accepted root under its lock, with every standing entry of the root's table
// judged (root_entries_judge); a lock left broken by a holder that failed midway fails the
// verification, and so does a root that was let go.
Result<void, CatalogError> verify_managed_root(os::FileSystem& fs, const ManagedRoot& root);

// Gives the root's lock up for an opening of the same root in this process (the root changed under
// the launcher, and it is opened again as a start opens it): every later verification of this
// root fails, and its descriptors stay open until it goes.
void managed_root_let_go(os::FileSystem& fs, const ManagedRoot& root);

// The marker: an empty regular file of the user's alone with one link, kept out of child
// processes, directly in the directory, which is still the one recorded.
Result<void, CatalogError> verify_marker_file(os::FileSystem& fs, int marker, const PinnedDirectory& directory);

// The fence record, read from the start of the file: at most 4,096 bytes. Whether it fits the
// live objects is for validate_managed_root_layout to say.
Result<records::RootFence, CatalogError> read_root_fence(os::FileSystem& fs, int fence);

}  // namespace zel::catalog
