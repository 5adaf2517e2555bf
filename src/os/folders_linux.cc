#include "os/folders.h"

#include <stdlib.h>

#include <optional>
#include <string_view>
#include <system_error>

namespace zel::os {

namespace {

std::optional<std::filesystem::path> absolute_env(const char* name) {
  const char* value = ::getenv(name);
  if (value == nullptr) return std::nullopt;
  std::filesystem::path path(value);
  // A relative entry is invalid under the base directory rules and is ignored.
  if (!path.is_absolute()) return std::nullopt;
  return path;
}

}  // namespace

Result<std::filesystem::path, FolderError> local_app_data() {
  std::optional<std::filesystem::path> base = absolute_env("XDG_DATA_HOME");
  if (!base) {
    auto home = absolute_env("HOME");
    if (!home) return unexpected(FolderError::Unavailable);
    base = *home / ".local" / "share";
  }
  std::error_code ec;
  auto resolved = std::filesystem::weakly_canonical(*base, ec);
  if (ec) return unexpected(FolderError::Unavailable);
  return resolved;
}

}  // namespace zel::os
