/*
 * Chooses the configuration folder from the environment and resolves it once.
 */
#include "process/config_home.h"

#include <cstdlib>

#include "os/file_entries.h"

namespace zel::process {
namespace {

std::optional<std::filesystem::path> absolute_env(const char* name) {
  const char* value = std::getenv(name);
  // An empty value fails here too, so an empty XDG_CONFIG_HOME falls back to HOME.
  if (value == nullptr || value[0] != '/') return std::nullopt;
  return std::filesystem::path(value);
}

}  // namespace

std::optional<std::filesystem::path> config_home() {
  std::optional<std::filesystem::path> base = absolute_env("XDG_CONFIG_HOME");
  if (!base) {
    const auto home = absolute_env("HOME");
    if (!home) return std::nullopt;
    base = *home / ".config";
  }
  auto resolved = os::weakly_resolved_path(*base);
  // A base that cannot be resolved gives none; HOME is not tried after XDG_CONFIG_HOME.
  if (!resolved) return std::nullopt;
  return std::move(*resolved);
}

}  // namespace zel::process
