/*
 * Ties an executable on disk to its release in stages. verify_version_executable opens the file
 * under its pinned directory and checks it through that one descriptor, which the returned
 * HeldExecutable then owns. The identity variant repeats that pass on a second descriptor to show
 * that the name still leads to the held file. verify_installed_executable consumes the held file,
 * hashes it again and adds the product and policy checks. open_system_directory separately
 * compares two directory chains. The first failing check ends each function with its CatalogError.
 */
#include "catalog/managed_executable.h"

#include <unistd.h>

#include <algorithm>

#include "catalog/executable_image.h"
#include "catalog/file_checks.h"
#include "catalog/path_text.h"
#include "catalog/pinned_files.h"
#include "catalog/version_section.h"
#include "os/file_access.h"
#include "os/owner_only.h"
#include "os/platform.h"
#include "records/install_state.h"
#include "storage/owner_only_files.h"

namespace zel::catalog {

namespace {

Result<void, CatalogError> owner_only_executable(os::FileSystem& fs, int fd) {
  return require_yes(storage::handle_has_owner_only_dacl(fs, fd, os::OwnerOnlyFlavour::Executable));
}

// A failed fstat gives Io and a differing length gives Mismatch, so callers can tell an unreadable
// file from a wrong one.
Result<void, CatalogError> has_size(os::FileSystem& fs, int fd, std::uint64_t size) {
  auto st = fs.fstat(fd);
  if (!st) return unexpected(CatalogError::Io);
  if (static_cast<std::uint64_t>(st->st_size) != size) return unexpected(CatalogError::Mismatch);
  return {};
}

// Accepts 1 to 64 ASCII letters, digits, '-', '.' or '_': "1.4.0-rc.1" passes, while "1.4+2" and
// an empty text fail. The explicit ranges keep the answer independent of the locale.
bool is_identifier_text(std::string_view text) {
  return !text.empty() && text.size() <= 64 && std::ranges::all_of(text, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
  });
}

// A failure of the path check keeps its own error; a version resource that does not pass becomes
// Mismatch.
Result<void, CatalogError> version_data_matches(os::FileSystem& fs, int fd, std::string_view version) {
  ZEL_TRY(final_path_on_fixed_drive(fs, fd));
  if (!check_version_resource(fs, fd, version)) return unexpected(CatalogError::Mismatch);
  return {};
}

// The identities of every directory held for a pinned directory, the directory's own last.
Result<std::vector<os::FileIdentity>, CatalogError> chain_identities(os::FileSystem& fs,
                                                                     const PinnedDirectory& directory) {
  std::vector<os::FileIdentity> identities;
  for (const auto& ancestor : directory.ancestors()) {
    auto identity = os::file_identity(fs, ancestor.get());
    if (!identity) return unexpected(CatalogError::Io);
    identities.push_back(*identity);
  }
  // This is the identity recorded in the PinnedDirectory, whereas those of the ancestors are read
  // afresh from their descriptors. open_system_directory therefore runs
  // verify_pinned_directory_identity on both directories before it builds the chains.
  identities.push_back(directory.identity());
  return identities;
}

}  // namespace

Result<HeldExecutable, CatalogError> verify_version_executable(os::FileSystem& fs,
                                                                const PinnedDirectory& version_directory,
                                                                const ReleaseFacts& release,
                                                                ImageDigestMemo* memo) {
  ZEL_TRY(verify_pinned_directory(fs, version_directory));
  os::UniqueFd fd = ZEL_TRY(open_plain_file(fs, version_directory.fd(), records::kManagedExecutableName));
  ZEL_TRY(owner_only_executable(fs, fd.get()));
  const HandleIdentity file = ZEL_TRY(handle_file_identity(fs, fd.get()));
  ZEL_TRY(lies_directly_in(file.final_path, version_directory.path()));
  // The length is settled before the contents are looked at, because the image check and the
  // digests below both take byte_length as the size of the file.
  ZEL_TRY(has_size(fs, fd.get(), release.byte_length));
  if (!is_executable_image_file(fs, fd.get(), release.byte_length)) return unexpected(CatalogError::Mismatch);
  const auto digests = image_digests(fs, fd.get(), release.byte_length, memo);
  if (!digests) return unexpected(CatalogError::Mismatch);
  // Compared as written: a manifest with upper-case digits never matches.
  if (storage::to_hex(digests->sha256) != release.sha256) return unexpected(CatalogError::Mismatch);
  ZEL_TRY(version_data_matches(fs, fd.get(), release.version));
  return HeldExecutable{file.identity, std::move(fd), *digests};
}

// Runs the whole verification on a newly opened descriptor, which closes on return; expected keeps
// its own.
Result<void, CatalogError> verify_version_executable_identity(os::FileSystem& fs, const HeldExecutable& expected,
                                                              const PinnedDirectory& version_directory,
                                                              const ReleaseFacts& release, ImageDigestMemo* memo) {
  const HeldExecutable found = ZEL_TRY(verify_version_executable(fs, version_directory, release, memo));
  // A replacement with identical bytes passes every content check, so only the identity tells it
  // from the held file.
  if (found.identity != expected.identity) return unexpected(CatalogError::Moved);
  // The held descriptor is asked again too, so the recorded identity is also compared with what
  // that descriptor refers to now.
  const HandleIdentity held = ZEL_TRY(handle_file_identity(fs, expected.fd.get()));
  if (held.identity.file_index != expected.identity.file_index) return unexpected(CatalogError::Moved);
  return {};
}

// Takes held by value, so any early return closes its descriptor. The digests stored in held are
// not consulted: the policy and the result both use the one computed here. An empty policy would
// throw std::bad_function_call when called.
Result<VerifiedExecutable, CatalogError> verify_installed_executable(os::FileSystem& fs, HeldExecutable held,
                                                                     const PinnedDirectory& version_directory,
                                                                     const ReleaseFacts& release,
                                                                     const ProductFacts& product,
                                                                     const BuildPolicy& policy) {
  ZEL_TRY(verify_pinned_directory(fs, version_directory));
  const int fd = held.fd.get();
  const HandleIdentity file = ZEL_TRY(handle_file_identity(fs, fd));
  if (!is_identifier_text(release.version)) return unexpected(CatalogError::Mismatch);
  // Earlier reads may have left the shared file offset elsewhere, and sha256_file is given no
  // offset, so hashing has to begin from a rewound descriptor.
  if (!os::rewind(fd)) return unexpected(CatalogError::Io);
  auto digest = storage::sha256_file(fs, fd);
  if (!digest) return unexpected(CatalogError::Io);
  if (file.identity != held.identity) return unexpected(CatalogError::Moved);
  ZEL_TRY(lies_directly_in(file.final_path, version_directory.path()));
  // Takes the text after the last slash: "/a/b" gives "b". Without a slash, npos + 1 wraps to 0
  // and the whole path is compared.
  if (file.final_path.substr(file.final_path.rfind('/') + 1) != records::kManagedExecutableName) {
    return unexpected(CatalogError::Moved);
  }
  ZEL_TRY(has_size(fs, fd, release.byte_length));
  ZEL_TRY(owner_only_executable(fs, fd));
  if (storage::to_hex(*digest) != release.sha256) return unexpected(CatalogError::Mismatch);
  if (product.product_key != release.product_id || product.executable_name != records::kManagedExecutableName) {
    return unexpected(CatalogError::Mismatch);
  }
  if (!policy(release, *digest)) return unexpected(CatalogError::Refused);
  ZEL_TRY(version_data_matches(fs, fd, release.version));
  // The descriptor moves out only here, after the last check that uses the plain fd copy.
  return VerifiedExecutable{file.final_path, release.version, product.product_key, std::move(held.fd),
                            file.identity, *digest};
}

Result<PinnedDirectory, CatalogError> open_system_directory(os::FileSystem& fs, const ProductFacts& product,
                                                            const PinnedDirectory& directory) {
  if (!product.has_official_build) return unexpected(CatalogError::Refused);
  PinnedDirectory system = ZEL_TRY(open_pinned_directory(fs, os::kSystemDirectory, /*delete_access=*/false,
                                                         /*owner_only=*/false));
  ZEL_TRY(verify_pinned_directory_identity(fs, system));
  ZEL_TRY(verify_pinned_directory_identity(fs, directory));
  // Shared ancestors are fine; one directory inside the other is not.
  const std::vector<os::FileIdentity> system_chain = ZEL_TRY(chain_identities(fs, system));
  const std::vector<os::FileIdentity> directory_chain = ZEL_TRY(chain_identities(fs, directory));
  // Each chain ends with the directory itself, so finding one directory's identity in the other's
  // chain means nesting or equality. For example, /a/sys and /a/app share only ancestors and pass,
  // while /a/sys and /a/sys/app fail.
  if (std::ranges::find(system_chain, directory.identity()) != system_chain.end() ||
      std::ranges::find(directory_chain, system.identity()) != directory_chain.end()) {
    return unexpected(CatalogError::Mismatch);
  }
  return system;
}

}  // namespace zel::catalog
