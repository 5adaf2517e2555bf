// The catalog service: the built-in catalog, where the managed product is installed, and the
// answers of the two catalog commands. It finds the install once per process (the remembered
// install-state file, then the installer's recorded location), remembers it across restarts in
// "install-state.v1.json", and replaces it only with a file the user picks. One lock guards its
// state for the whole of a command, discovery included, but not while the file dialog is open:
// the dialog's loop goes on delivering calls on the window thread. The commands run on the window
// thread, the product reads may come from any thread and wait for that lock. A holder
// that is unwound breaks the lock for good and everything after answers "unavailable". The
// named lock "Catalog" around the file is taken inside the service lock, never around it.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "catalog/catalog_error.h"
#include "catalog/embedded_catalog.h"
#include "catalog/install_discovery.h"
#include "core/clock.h"
#include "core/enum_table.h"
#include "core/poisonable_mutex.h"
#include "core/result.h"
#include "os/file_identity.h"
#include "os/file_system.h"
#include "records/install_state.h"

namespace zel::catalog {

// The only window whose commands the catalog answers.
inline constexpr std::string_view kLauncherWindowLabel = "launcher";

// Where the product was found. The open executable of the discovery is not kept: the launch
// verifies the file again when it starts it.
struct CatalogInstall {
  std::string product_key;
  std::string canonical_path;
  std::string build_version;
  os::FileIdentity identity;
  bool can_launch = false;
  friend bool operator==(const CatalogInstall&, const CatalogInstall&) = default;
};

// The owner-only folder "<data>/Corvane/Launcher/catalog" and the install-state file in it.
struct InstallStatePaths {
  std::filesystem::path directory;
  std::filesystem::path file;
};

enum class CatalogAvailability { Installed, NotDiscovered };
inline constexpr EnumTable<CatalogAvailability, 2> kCatalogAvailabilityWords{{{
    {CatalogAvailability::Installed, "installed"},
    {CatalogAvailability::NotDiscovered, "notDiscovered"},
}}};

struct CatalogProductView {
  std::string product_key;
  std::string display_name;
  CatalogAvailability availability = CatalogAvailability::NotDiscovered;
  std::optional<std::string> build_version;  // none when nothing is installed
  bool can_select_install = false;
  bool can_launch = false;
  friend bool operator==(const CatalogProductView&, const CatalogProductView&) = default;
};

enum class CatalogStatus { Ready, Denied, Unavailable };
inline constexpr EnumTable<CatalogStatus, 3> kCatalogStatusWords{{{
    {CatalogStatus::Ready, "ready"},
    {CatalogStatus::Denied, "denied"},
    {CatalogStatus::Unavailable, "unavailable"},
}}};

// The answer of both catalog commands; products only with Ready.
struct CatalogResult {
  CatalogStatus status = CatalogStatus::Unavailable;
  std::vector<CatalogProductView> products;
  friend bool operator==(const CatalogResult&, const CatalogResult&) = default;
};

// {"status":"ready","products":[...]} or the status alone.
std::string serialize_catalog_result(const CatalogResult& result);

// Creates the catalog folder (and any missing folder above it) owner-only, and checks it; none
// when no data folder can be named or the folder cannot be made owner-only.
std::optional<InstallStatePaths> catalog_install_state_path(os::FileSystem& fs);

// The remembered install, checked, with can_launch false; none for no file and for a file that
// does not hold an acceptable record (a damaged file counts as none). An error when the named
// lock cannot be had or the file cannot be read (over 16,384 bytes, not owner-only, a link).
Result<std::optional<CatalogInstall>, CatalogError> read_persisted_install(os::FileSystem& fs, const Clock& clock,
                                                                           const InstallStatePaths& paths);

// The stored record's rules (see records::persisted_install_check) as an install.
std::optional<CatalogInstall> persisted_install_check(const records::PersistedInstall& record);

// Writes the install's record atomically, owner-only, under the named lock.
Result<void, CatalogError> write_persisted_install(os::FileSystem& fs, const Clock& clock,
                                                   const InstallStatePaths& paths, const CatalogInstall& install);

// What the service works with. The product passes built_in_catalog() and the key store's read of
// the install location; tests pass their own.
struct CatalogServiceSetup {
  os::FileSystem& fs;
  const Clock& clock;
  const BuiltInCatalog& catalog;
  InstallLocationLookup install_location;
};

class CatalogService {
 public:
  // Parses the catalog and prepares the install-state folder; when either fails the service is
  // unavailable for the whole run. Nothing is discovered yet.
  static std::shared_ptr<CatalogService> create(CatalogServiceSetup setup);

  bool available() const { return state_ != nullptr; }

  // Discovers the install on the first call that gets that far, then answers the views.
  CatalogResult catalog_initialize(std::string_view window_label);
  // As catalog_initialize, then lets the user pick the executable, with the lock free meanwhile.
  // A verified pick is remembered and replaces the current install, whatever it is by then; a
  // cancel, a dialog error or a file that does not verify changes nothing.
  CatalogResult catalog_select_install(std::string_view window_label, FilePicker& picker);

  // Copies of the products; none when unavailable or the lock is broken. No discovery.
  std::optional<std::vector<CatalogProduct>> catalog_service_products();
  std::optional<CatalogProduct> catalog_service_product(std::string_view product_key);

 private:
  struct State {
    std::vector<CatalogProduct> products;
    InstallStatePaths paths;
    std::optional<CatalogInstall> install;
    bool resolved = false;
  };

  CatalogService(os::FileSystem& fs, const Clock& clock, InstallLocationLookup install_location,
                 std::unique_ptr<PoisonableMutex<State>> state)
      : fs_(fs), clock_(clock), install_location_(std::move(install_location)), state_(std::move(state)) {}

  // The first steps of both commands: the caller's window, the lock, discovery if not done.
  // Holds the lock on success; the result to answer otherwise.
  Result<PoisonableMutex<State>::Guard, CatalogResult> enter(std::string_view window_label);
  Result<void, CatalogError> resolve_install(State& state);
  // The install a verified discovery stands for, under the given product.
  static CatalogInstall install_of(const DiscoveredInstall& found, std::string product_key);
  static CatalogResult build_catalog_views(const State& state);

  os::FileSystem& fs_;
  const Clock& clock_;
  InstallLocationLookup install_location_;
  std::unique_ptr<PoisonableMutex<State>> state_;  // none while unavailable
};

}  // namespace zel::catalog
