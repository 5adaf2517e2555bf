/*
 * Dispatches on the kind of install root and gathers the descriptors that hold a build's
 * directories in place. The visitors send each kind to its own verification, while
 * add_custody_handle builds the handle set one object at a time, keyed by identity.
 * collect_custody_handles first verifies the marker and the directories below the root, then feeds
 * them all through that function.
 */
#include "catalog/install_root.h"

#include <stdexcept>

#include "catalog/file_checks.h"

namespace zel::catalog {

namespace {

// Merges several lambdas into one callable whose overloads std::visit chooses between. A new kind
// of root without a matching lambda then fails to compile.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

const PinnedDirectory& retained_directory(const InstallRoot::Legacy& legacy) {
  if (!legacy.retained) throw std::logic_error("retained legacy directory");
  return *legacy.retained;
}

}  // namespace

const PinnedDirectory& install_root_directory(const InstallRoot& root) {
  // The lambdas spell out their reference return type because a deduced one would drop the
  // reference. The result points into root and lives no longer than it.
  return std::visit(
      Overloaded{[](const InstallRoot::Directory& d) -> const PinnedDirectory& { return d.directory; },
                 [](const InstallRoot::Managed& m) -> const PinnedDirectory& { return m.root->root(); },
                 [](const InstallRoot::Legacy& l) -> const PinnedDirectory& { return retained_directory(l); }},
      root.kind);
}

Result<void, CatalogError> verify_install_root(os::FileSystem& fs, const InstallRoot& root) {
  return std::visit(Overloaded{[&](const InstallRoot::Directory& d) -> Result<void, CatalogError> {
                                 // The marker goes first, so its error is the one reported when
                                 // the directory would fail as well.
                                 ZEL_TRY(verify_marker_file(fs, d.marker.get(), d.directory));
                                 return verify_pinned_directory(fs, d.directory);
                               },
                               [&](const InstallRoot::Managed& m) { return verify_managed_root(fs, *m.root); },
                               [&](const InstallRoot::Legacy& l) { return verify_legacy_directories(fs, l); }},
                    root.kind);
}

void install_root_let_go(os::FileSystem& fs, const InstallRoot& root) {
  if (const auto* managed = std::get_if<InstallRoot::Managed>(&root.kind)) managed_root_let_go(fs, *managed->root);
}

Result<void, CatalogError> verify_legacy_directories(os::FileSystem& fs, const InstallRoot::Legacy& legacy) {
  // A missing retained directory throws here, while a missing second one is an ordinary NotFound
  // below.
  ZEL_TRY(verify_pinned_directory(fs, retained_directory(legacy)));
  if (!legacy.second) return unexpected(CatalogError::NotFound);
  return verify_pinned_directory_identity(fs, *legacy.second);
}

Result<void, CatalogError> add_custody_handle(os::FileSystem& fs, CustodyHandleSet& set, int fd,
                                              CustodyRoles roles) {
  const HandleIdentity identity = ZEL_TRY(handle_file_identity(fs, fd));
  for (auto& entry : set.entries_) {
    if (entry.identity == identity.identity) {
      // Roles are separate bits, so one object can hold several: Root (1) and Versions (8) combine
      // to 9.
      entry.roles |= roles;
      return {};
    }
  }
  // Tested after the search, so a full set of 64 still accepts further roles for an object it
  // already holds.
  if (set.entries_.size() == kMaxCustodyHandles) return unexpected(CatalogError::TooLarge);
  os::UniqueFd copy = ZEL_TRY(duplicate_handle(fd));
  // The copy is identified anew, so an entry's handle and identity are known to belong together
  // before it is stored. On a mismatch the copy closes itself and the set stays unchanged.
  const HandleIdentity copied = ZEL_TRY(handle_file_identity(fs, copy.get()));
  if (copied.identity != identity.identity) return unexpected(CatalogError::Moved);
  set.entries_.push_back({identity.identity, std::move(copy), roles});
  return {};
}

Result<CustodyHandleSet, CatalogError> collect_custody_handles(os::FileSystem& fs, const PinnedDirectory& root,
                                                               int marker, const PinnedDirectory& staging,
                                                               const PinnedDirectory& versions,
                                                               const PinnedDirectory& version_directory) {
  ZEL_TRY(verify_marker_file(fs, marker, root));
  for (const PinnedDirectory* directory : {&staging, &versions, &version_directory}) {
    ZEL_TRY(verify_pinned_directory(fs, *directory));
  }
  CustodyHandleSet set;
  // Entries keep the order of adding, so ancestors come first; an object met again keeps its first
  // place. Three ancestors and five further distinct objects give 8 entries. If a step fails, the
  // local set closes the duplicates made so far.
  for (const auto& ancestor : root.ancestors()) {
    ZEL_TRY(add_custody_handle(fs, set, ancestor.get(), roles(CustodyRole::RootAncestor)));
  }
  ZEL_TRY(add_custody_handle(fs, set, root.fd(), roles(CustodyRole::Root)));
  ZEL_TRY(add_custody_handle(fs, set, staging.fd(), roles(CustodyRole::Staging)));
  ZEL_TRY(add_custody_handle(fs, set, versions.fd(), roles(CustodyRole::Versions)));
  ZEL_TRY(add_custody_handle(fs, set, version_directory.fd(), roles(CustodyRole::VersionDirectory)));
  ZEL_TRY(add_custody_handle(fs, set, marker, roles(CustodyRole::Marker)));
  return set;
}

}  // namespace zel::catalog
