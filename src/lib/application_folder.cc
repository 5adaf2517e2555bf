#include "lib/application_folder.h"

#include <string>

#include "config/app_config.h"
#include "os/folders.h"
#include "storage/owner_only_files.h"

namespace zel::lib {

std::optional<std::filesystem::path> application_folder(os::FileSystem& fs, std::string_view name) {
  const auto base = os::local_app_data();
  if (!base) return std::nullopt;
  const std::string application(config::kApplicationIdentifier);
  const std::string below = application + "/" + std::string(name);
  if (!storage::open_owner_only_folder(fs, *base, application) || !storage::open_owner_only_folder(fs, *base, below))
    return std::nullopt;
  return *base / below;
}

}  // namespace zel::lib
