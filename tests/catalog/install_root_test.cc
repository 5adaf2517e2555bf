/*
 * Checks the set of directory handles held for an install root and the verification of both kinds
 * of root. layout_at_depth builds a real folder tree at a chosen depth and pins it; collect then
 * gathers the ancestors, root, staging, versions, version directory and marker in that order. The
 * tests change the tree after it was pinned to show that access and marker are looked at when
 * handles are collected or a root is verified, not only when it is opened.
 */
#include "catalog/install_root.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include "catalog/catalog_test.h"
#include "support/test_files.h"

namespace zel::catalog {
namespace {

namespace fs = std::filesystem;
using zel::testing::write_file;

class InstallRootTest : public CatalogTest {
 protected:
  // An install root at the given depth below the system root (counting its own name), with
  // its marker, "staging", "versions" and a version directory.
  struct Layout {
    PinnedDirectory root;
    os::UniqueFd marker;
    PinnedDirectory staging;
    PinnedDirectory versions;
    PinnedDirectory version;
  };
  Layout layout_at_depth(std::size_t depth) {
    // The path's leading "/" counts as a component, hence the 1 taken off below: "/a/b" has three
    // components and depth 2. A depth smaller than that of base adds nothing and leaves the root
    // deeper than asked.
    fs::path path = base;
    while (static_cast<std::size_t>(std::distance(path.begin(), path.end())) - 1 < depth) path /= "d";
    make_folder(path);
    // The marker has to be empty; the tests below write one byte to it to make it invalid.
    write_file(path / "managed-root.v1.lock", "");
    PinnedDirectory root = pin(path);
    os::UniqueFd marker(::open((path / "managed-root.v1.lock").c_str(), O_RDWR | O_CLOEXEC));
    PinnedDirectory staging = create_child_directory_at(files, root, "staging").value();
    PinnedDirectory versions = create_child_directory_at(files, root, "versions").value();
    PinnedDirectory version = create_child_directory_at(files, versions, "0.2.15").value();
    return {std::move(root), std::move(marker), std::move(staging), std::move(versions), std::move(version)};
  }

  // The layout is const, so its handles cannot be moved out and it stays usable for another call.
  Result<CustodyHandleSet, CatalogError> collect(const Layout& layout) {
    return collect_custody_handles(files, layout.root, layout.marker.get(), layout.staging, layout.versions,
                                   layout.version);
  }
};

TEST_F(InstallRootTest, CustodyHoldsEveryDirectoryDownToTheVersionAndTheMarker) {
  // 59 directories above the root, the system root included: 59 + 5 entries fill the set.
  const Layout full = layout_at_depth(59);
  ASSERT_EQ(full.root.ancestors().size(), 59u);
  auto set = collect(full);
  ASSERT_TRUE(set);
  const auto& entries = set->entries();
  ASSERT_EQ(entries.size(), kMaxCustodyHandles);
  EXPECT_EQ(entries.front().identity, identity_of("/"));
  EXPECT_EQ(entries.front().roles, roles(CustodyRole::RootAncestor));
  const std::pair<CustodyRole, os::FileIdentity> tail[] = {
      {CustodyRole::Root, full.root.identity()},
      {CustodyRole::Staging, full.staging.identity()},
      {CustodyRole::Versions, full.versions.identity()},
      {CustodyRole::VersionDirectory, full.version.identity()},
      {CustodyRole::Marker, identity_of(fs::path(full.root.path()) / "managed-root.v1.lock")},
  };
  for (std::size_t i = 0; i < std::size(tail); ++i) {
    // With 64 entries and a tail of 5, the root is at index 59, right behind the ancestors at 0 to
    // 58.
    const CustodyEntry& entry = entries[entries.size() - std::size(tail) + i];
    EXPECT_EQ(entry.roles, roles(tail[i].first));
    EXPECT_EQ(entry.identity, tail[i].second);
    // Asks the stored handle too, so a right identity recorded beside a wrong descriptor would be
    // noticed.
    EXPECT_EQ(os::file_identity(files, entry.handle.get()).value(), tail[i].second);
  }

  // 60 ancestors and 5 more entries make 65, one over the limit. The new root is a folder "d"
  // inside the first one, so the two layouts do not collide.
  EXPECT_EQ(collect(layout_at_depth(60)).error(), CatalogError::TooLarge);
}

TEST_F(InstallRootTest, TheSameObjectTwiceIsOneEntryWithBothRoles) {
  PinnedDirectory dir = pin(base);
  CustodyHandleSet set;
  ASSERT_TRUE(add_custody_handle(files, set, dir.fd(), roles(CustodyRole::Staging)));
  ASSERT_TRUE(add_custody_handle(files, set, dir.fd(), roles(CustodyRole::Versions)));
  ASSERT_EQ(set.entries().size(), 1u);
  EXPECT_EQ(set.entries()[0].roles, roles(CustodyRole::Staging) | roles(CustodyRole::Versions));
}

TEST_F(InstallRootTest, CustodyNeedsAnIntactMarkerAndOwnerOnlyFolders) {
  const Layout layout = layout_at_depth(8);
  ::chmod((fs::path(layout.versions.path())).c_str(), 0755);
  EXPECT_EQ(collect(layout).error(), CatalogError::NotOwnerOnly);
  ::chmod((fs::path(layout.versions.path())).c_str(), 0700);
  // The folder's mode has been put back above, so the marker is the only fault left.
  write_file(fs::path(layout.root.path()) / "managed-root.v1.lock", "x");
  EXPECT_EQ(collect(layout).error(), CatalogError::Mismatch);
}

TEST_F(InstallRootTest, EachKindVerifiesItsOwnWay) {
  Layout layout = layout_at_depth(6);
  // Copied now, because the next statement moves the directory out of the layout.
  const std::string root_path = layout.root.path();
  InstallRoot directory{InstallRoot::Directory{std::move(layout.root), std::move(layout.marker)}};
  EXPECT_EQ(install_root_directory(directory).path(), root_path);
  EXPECT_TRUE(verify_install_root(files, directory));
  write_file(fs::path(root_path) / "managed-root.v1.lock", "x");
  EXPECT_FALSE(verify_install_root(files, directory));

  const fs::path legacy_path = make_folder(base / "legacy");
  const fs::path second_path = make_folder(base / "second");
  ::chmod(second_path.c_str(), 0755);  // the second directory's access is not checked
  // The second folder is pinned without the owner-only demand, since its mode of 0755 would not
  // meet it.
  InstallRoot legacy{InstallRoot::Legacy{pin(legacy_path), pin(second_path, false, false)}};
  EXPECT_EQ(install_root_directory(legacy).path(), legacy_path.native());
  EXPECT_TRUE(verify_install_root(files, legacy));
  // A legacy root needs both directories to verify; with the second one gone the answer is
  // NotFound, although the retained one is still there.
  std::get<InstallRoot::Legacy>(legacy.kind).second.reset();
  EXPECT_EQ(verify_install_root(files, legacy).error(), CatalogError::NotFound);

  std::get<InstallRoot::Legacy>(legacy.kind).retained.reset();
  EXPECT_THROW(
      {
        try {
          install_root_directory(legacy);
        } catch (const std::logic_error& error) {
          EXPECT_STREQ(error.what(), "retained legacy directory");
          // Thrown on because EXPECT_THROW checks only the type; the message is compared here
          // first.
          throw;
        }
      },
      std::logic_error);
}

}  // namespace
}  // namespace zel::catalog
