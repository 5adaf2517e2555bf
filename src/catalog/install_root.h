// Where the managed product lives, as the install engine reaches it, and the custody handle set
// that the launch of a build keeps for as long as the build runs: a duplicate descriptor of
// every directory from the system root down to the build's version directory, and of the
// marker, each with its identity and role. Blocking calls on the caller's thread; an InstallRoot
// and a CustodyHandleSet are owned by one caller (the install engine's root store).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "catalog/catalog_error.h"
#include "catalog/managed_root.h"
#include "catalog/pinned_directory.h"
#include "core/result.h"
#include "os/file_identity.h"
#include "os/file_system.h"
#include "os/unique_fd.h"

namespace zel::catalog {

struct InstallRoot {
  // A directory with its marker, the caller passing "staging" and "versions" where needed.
  struct Directory {
    PinnedDirectory directory;
    os::UniqueFd marker;
  };
  // The managed root; the only kind the root store makes.
  struct Managed {
    std::unique_ptr<ManagedRoot> root;
  };
  // A retained legacy directory and a second directory. The retained one is always there.
  struct Legacy {
    std::optional<PinnedDirectory> retained;
    std::optional<PinnedDirectory> second;
  };

  std::variant<Directory, Managed, Legacy> kind;
};

// The directory that holds the install's files. Throws std::logic_error("retained legacy
// directory") for a legacy root without it, which no code path may make.
const PinnedDirectory& install_root_directory(const InstallRoot& root);

// Directory: its marker and the directory fully verified; Managed: verify_managed_root;
// Legacy: verify_legacy_directories.
Result<void, CatalogError> verify_install_root(os::FileSystem& fs, const InstallRoot& root);

// Gives a managed root's lock up for an opening of it again (managed_root_let_go); the other
// kinds hold no lock of their own.
void install_root_let_go(os::FileSystem& fs, const InstallRoot& root);

// The retained directory fully verified; the second present, plain, local and unchanged (its
// access is not checked).
Result<void, CatalogError> verify_legacy_directories(os::FileSystem& fs, const InstallRoot::Legacy& legacy);

enum class CustodyRole : std::uint8_t {
  Root = 1,
  RootAncestor = 2,
  Staging = 4,
  Versions = 8,
  VersionDirectory = 16,
  Marker = 32,
};

// A set of CustodyRole bits.
using CustodyRoles = std::uint8_t;

constexpr CustodyRoles roles(CustodyRole role) { return static_cast<CustodyRoles>(role); }

inline constexpr std::size_t kMaxCustodyHandles = 64;

struct CustodyEntry {
  os::FileIdentity identity;
  os::UniqueFd handle;
  CustodyRoles roles = 0;
};

// At most 64 entries, one per object; owns its duplicate descriptors.
class CustodyHandleSet {
 public:
  const std::vector<CustodyEntry>& entries() const { return entries_; }

 private:
  friend Result<void, CatalogError> add_custody_handle(os::FileSystem& fs, CustodyHandleSet& set, int fd,
                                                       CustodyRoles roles);
  std::vector<CustodyEntry> entries_;
};

// Adds a duplicate of fd with the roles, or combines the roles into the entry of the same
// object. TooLarge when a 65th object would be added.
Result<void, CatalogError> add_custody_handle(os::FileSystem& fs, CustodyHandleSet& set, int fd, CustodyRoles roles);

// The root's ancestors (system root first), the root, staging, versions, the version directory
// and the marker, after checking the marker and the three directories below the root.
Result<CustodyHandleSet, CatalogError> collect_custody_handles(os::FileSystem& fs, const PinnedDirectory& root,
                                                               int marker, const PinnedDirectory& staging,
                                                               const PinnedDirectory& versions,
                                                               const PinnedDirectory& version_directory);

}  // namespace zel::catalog
