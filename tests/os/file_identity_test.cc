/*
 * Checks that an identity belongs to the file and not to the name it was opened by, using a hard
 * link, a second file and a rename.
 */
#include "os/file_identity.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include "support/temp_home.h"
#include "support/test_files.h"

namespace zel::os {
namespace {

namespace fs = std::filesystem;
using zel::testing::TempHome;
using zel::testing::write_file;

TEST(FileIdentity, NamesTheFileNotThePath) {
  TempHome home;
  const fs::path base = fs::canonical(home.data());
  write_file(base / "a", "a");
  write_file(base / "b", "b");
  fs::create_hard_link(base / "a", base / "a-link");
  FileSystem& files = LinuxFileSystem::instance();
  auto identity_of = [&](const fs::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    return file_identity(files, fd.get()).value();
  };

  const FileIdentity a = identity_of(base / "a");
  EXPECT_EQ(identity_of(base / "a"), a);
  EXPECT_EQ(identity_of(base / "a-link"), a);
  EXPECT_NE(identity_of(base / "b"), a);
  // Files in one folder share the volume, so the rest of the identity has to tell them apart.
  EXPECT_EQ(identity_of(base / "b").volume_serial, a.volume_serial);

  // Opened before the rename, so the descriptor must report the new path with the old identity.
  UniqueFd held(::open((base / "a").c_str(), O_RDONLY | O_CLOEXEC));
  fs::rename(base / "a", base / "moved");
  EXPECT_EQ(file_identity(files, held.get()).value(), a);
  EXPECT_EQ(final_path(held.get()).value(), base / "moved");
}

}  // namespace
}  // namespace zel::os
