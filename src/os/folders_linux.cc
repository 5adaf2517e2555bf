/*
 * Picks the data folder from the environment and the program's folder from the kernel's /proc
 * link.
 */
#include "os/folders.h"

#include <stdlib.h>
#include <unistd.h>

#include <array>

#include <optional>
#include <string_view>
#include <system_error>

namespace zel::os {

namespace {

std::optional<std::filesystem::path> absolute_env(const char* name) {
  const char* value = ::getenv(name);
  if (value == nullptr) return std::nullopt;
  // An empty value makes a relative path, so it is dropped just like an unset variable.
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
  // An absolute XDG_DATA_HOME that cannot be resolved ends here; HOME is not tried after it.
  if (ec) return unexpected(FolderError::Unavailable);
  return resolved;
}

std::optional<std::filesystem::path> program_folder() {
  std::array<char, 4096> buffer{};
  const ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
  // A length that fills the buffer may be a cut path, so it gives none, as does a target that does
  // not start at the root.
  if (length <= 0 || static_cast<std::size_t>(length) >= buffer.size() || buffer[0] != '/') return std::nullopt;
  return std::filesystem::path(std::string(buffer.data(), static_cast<std::size_t>(length))).parent_path();
}

}  // namespace zel::os
