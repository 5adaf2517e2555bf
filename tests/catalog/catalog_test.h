// The fixture of the catalog tests: the storage tests' fresh folder, file layer and clock, under
// the names these tests use, and helpers to make owner-only folders and pin them.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <stdexcept>

#include "catalog/pinned_directory.h"
#include "os/file_identity.h"
#include "storage/storage_test.h"

namespace zel::catalog {

class CatalogTest : public storage::StorageTest {
 protected:
  // Makes the folder (and any missing above it) with mode 0700.
  static std::filesystem::path make_folder(const std::filesystem::path& path) {
    std::filesystem::create_directories(path);
    ::chmod(path.c_str(), 0700);
    return path;
  }

  PinnedDirectory pin(const std::filesystem::path& path, bool delete_access = false, bool owner_only = true) {
    auto pinned = open_pinned_directory(files, path.native(), delete_access, owner_only);
    if (!pinned) throw std::runtime_error("cannot pin " + path.native());
    return std::move(*pinned);
  }

  os::FileIdentity identity_of(const std::filesystem::path& path) {
    os::UniqueFd fd(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    return os::file_identity(files, fd.get()).value();
  }

  const std::filesystem::path& base = dir;
  os::FileSystem& files = real_fs;
};

}  // namespace zel::catalog
