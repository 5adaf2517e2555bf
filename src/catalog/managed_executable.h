// The checks the install engine runs on the overlay's executable inside the managed root, where
// each version lives in its own pinned version directory: that "corvane-overlay.exe" is exactly
// the artifact its release describes (place, access, length, digest, image form, version data),
// that it is still the very file held from an earlier step, and that a held file may be
// launched. Also the system directory the overlay starts in, held apart from the managed root.
// Blocking calls that take no locks and keep no state; the caller holds the managed root's
// locks.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "catalog/catalog_error.h"
#include "catalog/executable_image.h"
#include "catalog/pinned_directory.h"
#include "core/result.h"
#include "os/file_identity.h"
#include "os/file_system.h"
#include "os/unique_fd.h"
#include "storage/digest.h"

namespace zel::catalog {

// What these checks read of a release manifest.
struct ReleaseFacts {
  std::string product_id;
  std::string version;
  std::uint32_t schema_version = 0;
  std::uint64_t byte_length = 0;  // of the artifact
  std::string sha256;             // of the artifact, as written
};

// What these checks read of a catalog product.
struct ProductFacts {
  std::string product_key;
  std::string executable_name;
  bool has_official_build = false;  // whether the built-in catalog expects a build of it
};

// "corvane-overlay.exe" of a version directory, open for reading, with its identity and the
// digests of its bytes as its verification found them.
struct HeldExecutable {
  os::FileIdentity identity;
  os::UniqueFd fd;
  ImageDigests digests;
};

// An executable proven to be a build of the product and held open for launching it.
struct VerifiedExecutable {
  std::string path;  // its final path
  std::string build_version;
  std::string product_key;
  os::UniqueFd fd;
  os::FileIdentity identity;
  storage::Sha256Digest sha256{};
};

// Whether the launcher may launch this release, given the digest of its installed file: the
// release is one this launcher supports, or an older-schema release that the built-in catalog
// lists with that version and digest.
using BuildPolicy = std::function<bool(const ReleaseFacts& release, const storage::Sha256Digest& digest)>;

// Proves that the version directory's executable is the release's artifact and returns it held
// open. Reads the file once, block by block, hashing as it reads; with a memo, a file unchanged
// since its digests were kept is not read again (every check on them still runs).
Result<HeldExecutable, CatalogError> verify_version_executable(os::FileSystem& fs,
                                                                const PinnedDirectory& version_directory,
                                                                const ReleaseFacts& release,
                                                                ImageDigestMemo* memo = nullptr);

// verify_version_executable, and the file found is the one held in expected (same identity).
Result<void, CatalogError> verify_version_executable_identity(os::FileSystem& fs, const HeldExecutable& expected,
                                                              const PinnedDirectory& version_directory,
                                                              const ReleaseFacts& release,
                                                              ImageDigestMemo* memo = nullptr);

// Turns a held executable into a VerifiedExecutable for a launch, adding the product and build
// policy checks. The held file moves into the result or is closed. Streams the file.
Result<VerifiedExecutable, CatalogError> verify_installed_executable(os::FileSystem& fs, HeldExecutable held,
                                                                     const PinnedDirectory& version_directory,
                                                                     const ReleaseFacts& release,
                                                                     const ProductFacts& product,
                                                                     const BuildPolicy& policy);

// The system directory held open (no owner-only requirement), when the product expects an
// official build and neither the system directory nor the given directory lies within the
// other. They may share ancestors.
Result<PinnedDirectory, CatalogError> open_system_directory(os::FileSystem& fs, const ProductFacts& product,
                                                            const PinnedDirectory& directory);

}  // namespace zel::catalog
