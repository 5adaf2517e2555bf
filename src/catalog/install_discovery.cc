/*
 * Turns a stored install location or a chosen path into a described and, where possible, verified
 * executable. A stored value is decoded to a folder and joined with the executable name, which
 * proves nothing about the file; verify_install_candidate does that. It opens the path once and
 * takes identity, build version and digest from that descriptor, which moves into the result when
 * the catalog lists the build. executable_matches_identity later opens a path afresh and compares
 * it with that result.
 */
#include "catalog/install_discovery.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "catalog/file_checks.h"
#include "catalog/path_text.h"
#include "catalog/version_section.h"
#include "os/file_access.h"
#include "records/install_state.h"
#include "records/utf16_text.h"
#include "storage/digest.h"

namespace zel::catalog {
namespace {

constexpr std::size_t kMinInstallLocationBytes = 4;  // one character and the terminator

// Without a slash rfind gives npos, and adding 1 wraps to 0, so the whole text is returned. A path
// ending in a slash gives an empty name.
std::string_view last_component(std::string_view path) { return path.substr(path.rfind('/') + 1); }

// The install folder a stored value names, or Mismatch for a value of the wrong form.
Result<std::string, CatalogError> install_folder_of(const storage::KeyValue& value) {
  const auto& data = value.data;
  // The size rules come first because the code below depends on them: an even count pairs every
  // byte, and at least 4 bytes leave two units, so back() has something to read.
  if (value.type != storage::KeyValueType::Sz || data.size() < kMinInstallLocationBytes ||
      data.size() > kMaxInstallLocationBytes || data.size() % 2 != 0)
    return unexpected(CatalogError::Mismatch);
  std::vector<std::uint16_t> units(data.size() / 2);
  // The low byte comes first: the bytes 0x41 0x00 give the unit 0x0041.
  for (std::size_t i = 0; i < units.size(); ++i)
    units[i] = static_cast<std::uint16_t>(data[2 * i] | (data[2 * i + 1] << 8));
  if (units.back() != 0) return unexpected(CatalogError::Mismatch);
  // The terminator has to go before the search for an inner NUL, which would otherwise find it in
  // every value.
  units.pop_back();
  if (std::ranges::find(units, std::uint16_t{0}) != units.end()) return unexpected(CatalogError::Mismatch);
  auto folder = records::utf8_from_utf16(units);
  if (!folder) return unexpected(CatalogError::Mismatch);
  // Only one slash is dropped, and a lone "/" is kept, since removing it would leave an empty
  // path.
  if (folder->size() > 1 && folder->ends_with('/')) folder->pop_back();
  if (!is_valid_final_path(*folder)) return unexpected(CatalogError::Mismatch);
  return std::move(*folder);
}

}  // namespace

Result<std::optional<std::string>, CatalogError> find_registered_install(const InstallLocationLookup& lookup) {
  auto value = lookup();
  if (!value) {
    // A missing value is a successful answer of none; other store errors fail as Io.
    if (value.error() == storage::KeyStoreError::NotFound) return std::optional<std::string>{};
    return unexpected(CatalogError::Io);
  }
  const std::string folder = ZEL_TRY(install_folder_of(*value));
  return std::optional<std::string>{join_path(folder, records::kManagedExecutableName)};
}

std::optional<std::string> build_version_of(const VersionInfo& info) {
  std::optional<std::string> found;
  for (const auto& translation : info.translations) {
    const auto value = translation.value("BuildVersion");
    if (!value) continue;
    auto version = validated_identifier(*value);
    // A value that is present but no valid identifier rejects the whole version data, unlike a
    // missing one, which is skipped. Values A, missing, A give A; values A, B give none.
    if (!version || (found && *found != *version)) return std::nullopt;
    found = std::move(version);
  }
  return found;
}

std::optional<std::string> read_build_version(os::FileSystem& fs, int fd) {
  const auto info = read_version_section(fs, fd);
  if (!info) return std::nullopt;
  return build_version_of(*info);
}

std::optional<DiscoveredInstall> verify_install_candidate(os::FileSystem& fs, std::string_view path,
                                                          const CatalogProduct& product) {
  if (product.executable_name != records::kManagedExecutableName) return std::nullopt;
  // A relative path would depend on the working folder; a NUL would cut the path short.
  if (!path.starts_with('/') || path.find('\0') != std::string_view::npos) return std::nullopt;
  auto fd = open_plain_file(fs, AT_FDCWD, path);
  if (!fd) return std::nullopt;
  // Everything below reads through the one descriptor, so the file checked is the file kept.
  auto held = handle_file_identity(fs, fd->get());
  // The name is taken from where the open file is now, not from the path passed in.
  if (!held || last_component(held->final_path) != records::kManagedExecutableName) return std::nullopt;
  auto build_version = read_build_version(fs, fd->get());
  if (!build_version) return std::nullopt;

  DiscoveredInstall found{held->final_path, *build_version, std::nullopt, held->identity, false};
  // Without listed builds there is nothing to compare a digest with, so the file is described
  // unhashed and cannot be launched.
  if (product.builds.empty()) return found;
  // Reading the version data used this same descriptor and may have moved its position; the digest
  // must cover the file from its first byte.
  if (!os::rewind(fd->get())) return std::nullopt;
  const auto digest = storage::sha256_file(fs, fd->get());
  if (!digest) return std::nullopt;
  // A digest that matches no listed build is no failure: the install is still returned, without
  // `verified`, and its descriptor closes here.
  if (is_official_build(product, *build_version, *digest)) {
    found.verified = VerifiedExecutable{held->final_path, *build_version, product.product_key, std::move(*fd),
                                        held->identity, *digest};
    found.can_launch = true;
  }
  return found;
}

bool executable_matches_identity(os::FileSystem& fs, const VerifiedExecutable& verified, std::string_view path) {
  if (!path.starts_with('/') || path.find('\0') != std::string_view::npos) return true;
  auto fd = open_plain_file(fs, AT_FDCWD, path);
  if (!fd) return true;
  const auto held = handle_file_identity(fs, fd->get());
  // Identity is compared first, which spares hashing a different file. It is not enough alone,
  // because a file rewritten in place keeps its identity, so the digest follows.
  if (!held || held->identity != verified.identity) return true;
  const auto digest = storage::sha256_file(fs, fd->get());
  return !digest || *digest != verified.sha256;
}

}  // namespace zel::catalog
