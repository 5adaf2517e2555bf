/*
 * Answers the catalog commands from a product list parsed at creation and at most one verified
 * install. Each command enters through a check of the calling window and the state mutex; the
 * first to get through also resolves the install, from the persisted record or else from a
 * registered location. The record file is read and written under a named lock, taken after the
 * state mutex when a command is running. An install reaches the in-memory state only once its file
 * has been verified and the record on disk names it.
 */
#include "catalog/catalog_service.h"

#include <algorithm>
#include <span>

#include "os/folders.h"
#include "records/json_record.h"
#include "records/json_writer.h"
#include "records/utf16_text.h"
#include "storage/atomic_file.h"
#include "storage/named_lock.h"
#include "storage/owner_only_files.h"

namespace zel::catalog {
namespace {

constexpr std::string_view kUnavailableText = R"({"status":"unavailable"})";

CatalogResult answer(CatalogStatus status) { return CatalogResult{status, {}}; }

Result<storage::NamedLock, CatalogError> lock_install_state(os::FileSystem& fs, const Clock& clock,
                                                            const InstallStatePaths& paths) {
  const auto id = std::as_bytes(std::span(storage::kCatalogLockId));
  auto lock = storage::acquire_named_lock(
      fs, clock, paths.directory, storage::kCatalogLock.kind,
      std::span(reinterpret_cast<const std::uint8_t*>(id.data()), id.size()), storage::kCatalogLock.timeout_seconds);
  // Contention keeps its own kind, InUse; whatever else stops the lock is Io. The commands answer
  // Unavailable for both.
  if (!lock) return unexpected(lock.error() == storage::StorageError::Contended ? CatalogError::InUse : CatalogError::Io);
  return std::move(*lock);
}

CatalogError error_of(storage::StorageError error) {
  switch (error) {
    case storage::StorageError::NotOwnerOnly:
      return CatalogError::NotOwnerOnly;
    case storage::StorageError::WrongType:
      return CatalogError::NotPlainLocal;
    case storage::StorageError::TooLarge:
      return CatalogError::TooLarge;
    case storage::StorageError::Contended:
      return CatalogError::InUse;
    case storage::StorageError::InvalidArgument:
    case storage::StorageError::Io:
      return CatalogError::Io;
  }
  // Reached only by a value that none of the cases names.
  return CatalogError::Io;
}

}  // namespace

// The tag's type argument makes this namespace an associated one, so an unqualified call from the
// records code can find this overload, and the layout below, by argument-dependent lookup.
constexpr auto json_enum(std::type_identity<CatalogAvailability>) {
  return records::JsonEnum{"CatalogAvailability", &kCatalogAvailabilityWords};
}

constexpr auto json_layout(std::type_identity<CatalogProductView>) {
  using V = CatalogProductView;
  // A product without a build version still gets the key, as "buildVersion":null, so each product
  // object carries the same six keys.
  return records::record_layout<V>(
      "struct CatalogProductView", records::field("productKey", &V::product_key),
      records::field("displayName", &V::display_name), records::field("availability", &V::availability),
      records::optional_field("buildVersion", &V::build_version, records::WhenNone::WriteNull),
      records::field("canSelectInstall", &V::can_select_install), records::field("canLaunch", &V::can_launch));
}

std::string serialize_catalog_result(const CatalogResult& result) {
  records::JsonWriter writer;
  writer.begin_object();
  writer.key("status");
  writer.string(kCatalogStatusWords.to_string(result.status));
  // Only Ready carries "products", as [] when there are none; the other statuses are written as an
  // object with the status alone.
  if (result.status == CatalogStatus::Ready) {
    writer.key("products");
    writer.begin_array();
    for (const auto& view : result.products) records::write_value(writer, view);
    writer.end_array();
  }
  writer.end_object();
  auto text = std::move(writer).take_text();
  // When the writer yields no text, the fixed text stands in, so the caller gets a JSON answer
  // either way.
  return text ? std::move(*text) : std::string(kUnavailableText);
}

// Paths are handed out only after the folder has opened as owner-only. For a data folder /d the
// directory is /d/Corvane/Launcher/catalog, with the record file directly in it.
std::optional<InstallStatePaths> catalog_install_state_path(os::FileSystem& fs) {
  const auto data = os::local_app_data();
  if (!data) return std::nullopt;
  constexpr std::string_view kBelow = "Corvane/Launcher/catalog";
  if (!storage::open_owner_only_folder(fs, *data, kBelow)) return std::nullopt;
  const std::filesystem::path directory = *data / kBelow;
  return InstallStatePaths{directory, directory / records::kInstallStateFileName};
}

// Turns a record that passes the records check into an install. The record holds no launch
// permission, so can_launch is false here; the value shown to the user comes from verifying the
// file again.
std::optional<CatalogInstall> persisted_install_check(const records::PersistedInstall& record) {
  auto remembered = records::persisted_install_check(record);
  if (!remembered) return std::nullopt;
  return CatalogInstall{std::move(remembered->product_key),
                        std::move(remembered->executable_path),
                        std::move(remembered->build_version),
                        {remembered->file_identity.volume_serial_number, remembered->file_identity.file_index},
                        false};
}

// An error means the lock or the read failed, and resolution stops there. An empty result means no
// usable record, whether absent, damaged or refused by the check, and resolution goes on to the
// registered location.
Result<std::optional<CatalogInstall>, CatalogError> read_persisted_install(os::FileSystem& fs, const Clock& clock,
                                                                           const InstallStatePaths& paths) {
  const auto lock = ZEL_TRY(lock_install_state(fs, clock, paths));
  auto bytes = storage::read_owner_only_file(fs, paths.file, records::kInstallStateMaxBytes);
  if (!bytes) return unexpected(error_of(bytes.error()));
  if (!*bytes) return std::optional<CatalogInstall>{};
  const std::string_view text(reinterpret_cast<const char*>((*bytes)->data()), (*bytes)->size());
  // A damaged record counts as no record: discovery then looks elsewhere.
  const auto record = records::deserialize_persisted_install(text);
  if (!record) return std::optional<CatalogInstall>{};
  // The qualified name matters: the argument's type belongs to records, so an unqualified call
  // would also consider the function of the same name there.
  return catalog::persisted_install_check(*record);
}

// Holds the named lock until it returns, so the caller must not hold it already. The path is
// converted from UTF-8 to UTF-16 for the record, and one that cannot be converted is InvalidName.
// can_launch is not written.
Result<void, CatalogError> write_persisted_install(os::FileSystem& fs, const Clock& clock,
                                                   const InstallStatePaths& paths, const CatalogInstall& install) {
  const auto lock = ZEL_TRY(lock_install_state(fs, clock, paths));
  auto units = records::utf16_from_utf8(install.canonical_path);
  if (!units) return unexpected(CatalogError::InvalidName);
  const records::PersistedInstall record{1,
                                         install.product_key,
                                         std::move(*units),
                                         install.identity.volume_serial,
                                         install.identity.file_index,
                                         install.build_version};
  const auto text = records::serialize_persisted_install(record);
  if (!text) return unexpected(CatalogError::TooLarge);
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text->data());
  auto written = storage::write_file_atomic(fs, clock, paths.file, std::span(bytes, text->size()));
  if (!written) return unexpected(error_of(written.error()));
  return {};
}

// Never returns null: if the catalog text does not parse or the folder cannot be used, the service
// exists without state and its commands answer Unavailable. The install is not looked up here but
// by the first command.
std::shared_ptr<CatalogService> CatalogService::create(CatalogServiceSetup setup) {
  std::unique_ptr<PoisonableMutex<State>> state;
  if (auto products = parse_catalog(setup.catalog.text)) {
    if (auto paths = catalog_install_state_path(setup.fs)) {
      state = std::make_unique<PoisonableMutex<State>>(State{std::move(*products), std::move(*paths), {}, false});
    }
  }
  return std::shared_ptr<CatalogService>(
      new CatalogService(setup.fs, setup.clock, std::move(setup.install_location), std::move(state)));
}

CatalogInstall CatalogService::install_of(const DiscoveredInstall& found, std::string product_key) {
  return CatalogInstall{std::move(product_key), found.canonical_path, found.build_version, found.identity,
                        found.can_launch};
}

// Runs under the state mutex. Finding no install is a success and sets resolved, so the search is
// not repeated; only a failure to read or write the record returns an error, with resolved still
// false.
Result<void, CatalogError> CatalogService::resolve_install(State& state) {
  const auto remembered = ZEL_TRY(read_persisted_install(fs_, clock_, state.paths));
  if (remembered) {
    // A record whose product is not in the catalog, or whose file fails the checks below, is
    // passed over in favour of the registered location.
    const auto product = std::ranges::find(state.products, remembered->product_key, &CatalogProduct::product_key);
    if (product != state.products.end()) {
      const auto found = verify_install_candidate(fs_, remembered->canonical_path, *product);
      // The file must still be the one remembered: same identity, same build.
      if (found && found->identity == remembered->identity && found->build_version == remembered->build_version) {
        state.install = install_of(*found, remembered->product_key);
        state.resolved = true;
        return {};
      }
    }
  }

  // A failing store counts as no registration.
  const auto registered = find_registered_install(install_location_);
  if (!registered || !*registered) {
    state.resolved = true;
    return {};
  }
  // A registered location is tried for the first product only, and front() needs a list that is
  // not empty.
  const CatalogProduct& first = state.products.front();
  const auto found = verify_install_candidate(fs_, **registered, first);
  if (!found) {
    state.resolved = true;
    return {};
  }
  CatalogInstall install = install_of(*found, first.product_key);
  // The write comes before the state changes: if it fails, the state shows no install and the next
  // command starts the search afresh.
  ZEL_TRY(write_persisted_install(fs_, clock_, state.paths, install));
  state.install = std::move(install);
  state.resolved = true;
  return {};
}

// Every product starts as not discovered and selectable. With products A and B and an install of
// B, A keeps a null build version and cannot be launched, while B becomes Installed with its
// version and launch permission.
CatalogResult CatalogService::build_catalog_views(const State& state) {
  CatalogResult result{CatalogStatus::Ready, {}};
  for (const auto& product : state.products) {
    CatalogProductView view{product.product_key, product.display_name, CatalogAvailability::NotDiscovered,
                            std::nullopt, true, false};
    if (state.install && state.install->product_key == product.product_key) {
      view.availability = CatalogAvailability::Installed;
      view.build_version = state.install->build_version;
      view.can_launch = state.install->can_launch;
    }
    result.products.push_back(std::move(view));
  }
  return result;
}

// The window is checked first, so a foreign window gets Denied even when the service has no state.
// On success the caller owns the guard, and the mutex stays locked for as long as it is kept.
Result<PoisonableMutex<CatalogService::State>::Guard, CatalogResult> CatalogService::enter(
    std::string_view window_label) {
  if (window_label != kLauncherWindowLabel) return unexpected(answer(CatalogStatus::Denied));
  if (!state_) return unexpected(answer(CatalogStatus::Unavailable));
  auto guard = state_->lock();
  if (!guard) return unexpected(answer(CatalogStatus::Unavailable));
  // A failed resolution stays unresolved, so the next command tries again.
  if (!(*guard)->resolved && !resolve_install(**guard)) return unexpected(answer(CatalogStatus::Unavailable));
  return std::move(*guard);
}

CatalogResult CatalogService::catalog_initialize(std::string_view window_label) {
  auto guard = enter(window_label);
  if (!guard) return std::move(guard).error();
  return build_catalog_views(**guard);
}

CatalogResult CatalogService::catalog_select_install(std::string_view window_label, FilePicker& picker) {
  CatalogProduct first;
  {
    auto guard = enter(window_label);
    if (!guard) return std::move(guard).error();
    // A copy, because the product is used after this block has released the lock.
    first = (*guard)->products.front();
  }
  // The dialog runs its own loop on the window thread, which goes on delivering the page's calls
  // (and the update runtime reads the products meanwhile): the lock stays free until the user
  // has chosen, or every catalogue call would wait on the user, and one from the same thread
  // forever. Verifying the file needs only the product, which never changes.
  const auto picked = picker.pick_overlay_executable();
  std::optional<DiscoveredInstall> found;
  if (picked && *picked) found = verify_install_candidate(fs_, **picked, first);
  // The state may have changed while the dialog was open (the lock broken by an unwound holder),
  // so the record is written only after the same checks again.
  auto guard = enter(window_label);
  if (!guard) return std::move(guard).error();
  State& state = **guard;
  // A failed picker, a dialog closed without a choice and a file that fails verification all end
  // here, with the views unchanged.
  if (!found) return build_catalog_views(state);
  CatalogInstall install = install_of(*found, first.product_key);
  // If the record cannot be written, the earlier install stays in the state and only this command
  // answers Unavailable.
  if (!write_persisted_install(fs_, clock_, state.paths, install)) return answer(CatalogStatus::Unavailable);
  state.install = std::move(install);
  return build_catalog_views(state);
}

// Neither checks a window nor resolves the install. The list is copied under the lock, so callers
// can use it freely afterwards; none means there is no state or its lock is broken.
std::optional<std::vector<CatalogProduct>> CatalogService::catalog_service_products() {
  if (!state_) return std::nullopt;
  auto guard = state_->lock();
  if (!guard) return std::nullopt;
  return (*guard)->products;
}

std::optional<CatalogProduct> CatalogService::catalog_service_product(std::string_view product_key) {
  auto products = catalog_service_products();
  if (!products) return std::nullopt;
  const auto found = std::ranges::find(*products, product_key, &CatalogProduct::product_key);
  if (found == products->end()) return std::nullopt;
  // Moves out of this call's own copy; the state's list is untouched.
  return std::move(*found);
}

}  // namespace zel::catalog
