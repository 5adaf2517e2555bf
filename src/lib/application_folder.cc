/*
 * Opens a named folder below the application's own and hands back either its path or its open
 * descriptor. Both public functions share one helper, so the same checks apply, and they differ
 * only in which half of its result they keep.
 */
#include "lib/application_folder.h"

#include <string>

#include "config/app_config.h"
#include "os/folders.h"
#include "storage/owner_only_files.h"

namespace zel::lib {

namespace {

struct HeldFolder {
  std::filesystem::path path;
  os::UniqueFd fd;
};

std::optional<HeldFolder> held_application_folder(os::FileSystem& fs, std::string_view name) {
  const auto base = os::local_app_data();
  if (!base) return std::nullopt;
  const std::string application(config::kApplicationIdentifier);
  const std::string below = application + "/" + std::string(name);
  // The application's folder is opened on its own first so that it is checked too; this descriptor
  // is not kept.
  if (!storage::open_owner_only_folder(fs, *base, application)) return std::nullopt;
  auto held = storage::open_owner_only_folder(fs, *base, below);
  if (!held) return std::nullopt;
  return HeldFolder{*base / below, std::move(*held)};
}

}  // namespace

std::optional<std::filesystem::path> application_folder(os::FileSystem& fs, std::string_view name) {
  auto held = held_application_folder(fs, name);
  if (!held) return std::nullopt;
  return std::move(held->path);
}

std::optional<os::UniqueFd> open_application_folder(os::FileSystem& fs, std::string_view name) {
  auto held = held_application_folder(fs, name);
  if (!held) return std::nullopt;
  return std::move(held->fd);
}

}  // namespace zel::lib
