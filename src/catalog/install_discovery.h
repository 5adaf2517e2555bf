// Finding the managed product's executable on this machine and proving that a file is the
// executable it claims to be: the install location its installer recorded, the file the user
// picks, the build version in its version data, and the verification that ends, for a build of
// the catalog, in the file held open. Blocking calls that take no locks and keep no state; the
// catalog service calls them under its lock.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "catalog/catalog_error.h"
#include "catalog/embedded_catalog.h"
#include "catalog/managed_executable.h"
#include "catalog/version_section.h"
#include "core/result.h"
#include "os/file_identity.h"
#include "os/file_system.h"
#include "storage/key_store.h"

namespace zel::catalog {

// Where the product's installer records its install folder, in the launcher's key store.
inline constexpr std::string_view kUninstallKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\corvane-overlay";
inline constexpr std::string_view kInstallLocationValue = "InstallLocation";
inline constexpr std::size_t kMaxInstallLocationBytes = 65'536;

// Reads the "InstallLocation" value of kUninstallKey; whoever builds the catalog service passes
// the key store's read in.
using InstallLocationLookup = std::function<Result<storage::KeyValue, storage::KeyStoreError>()>;

// The executable path the stored install location names: the folder joined with
// "corvane-overlay.exe". None when the key or value does not exist; Mismatch when the value is
// not a text value of 4 to 65,536 bytes holding NUL-terminated UTF-16 without an inner NUL that
// names an absolute path; Io when the store cannot be read. One separator at the end of the
// folder is the same folder.
Result<std::optional<std::string>, CatalogError> find_registered_install(const InstallLocationLookup& lookup);

// The dialog in which the user picks the executable. The window provides it; tests answer with a
// path, a cancel or an error.
class FilePicker {
 public:
  virtual ~FilePicker() = default;
  // The chosen path, none when the user cancelled, or an error when the dialog failed.
  virtual Result<std::optional<std::string>, CatalogError> pick_overlay_executable() = 0;
};

// What the dialog shows: its title, and two filters of which the first is selected.
inline constexpr std::string_view kPickerTitle = "Select Corvane Overlay";
inline constexpr std::string_view kPickerExecutableFilterName = "Corvane Overlay executable";
inline constexpr std::string_view kPickerExecutableFilterPattern = "corvane-overlay.exe";
inline constexpr std::string_view kPickerAnyFilterName = "Executable files";
inline constexpr std::string_view kPickerAnyFilterPattern = "*.exe";

// An executable of the product found on disk. A build of the catalog comes held open in
// `verified`; any other build is only described.
struct DiscoveredInstall {
  std::string canonical_path;  // the file's final path
  std::string build_version;
  std::optional<VerifiedExecutable> verified;
  os::FileIdentity identity;
  bool can_launch = false;  // exactly when `verified` is present
};

// Proves that the file at path is the product's executable: the product's executable name is
// "corvane-overlay.exe"; the path is absolute and the entry a regular file (a link, folder or
// device fails); its final path lies on a fixed local drive and ends in exactly
// "corvane-overlay.exe"; its version data names a build version; and, when the product lists
// builds, its digest is taken, and a listed build keeps the file open. None on any failure, with
// every descriptor closed.
std::optional<DiscoveredInstall> verify_install_candidate(os::FileSystem& fs, std::string_view path,
                                                          const CatalogProduct& product);

// The "BuildVersion" of the version data: the same identifier in every translation that gives
// one (others are skipped). None when no translation gives it, or two disagree.
std::optional<std::string> build_version_of(const VersionInfo& info);

// build_version_of the open program's version data; none when it has no valid version data.
std::optional<std::string> read_build_version(os::FileSystem& fs, int fd);

// True when the file at path is NOT the verified one: it cannot be opened as a plain file, has
// another identity, or another digest. False when it is the same file with the same content.
bool executable_matches_identity(os::FileSystem& fs, const VerifiedExecutable& verified, std::string_view path);

}  // namespace zel::catalog
