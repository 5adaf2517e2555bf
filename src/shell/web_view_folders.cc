#include "shell/web_view_folders.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "lib/application_folder.h"

namespace zel::shell {
namespace {

// A copy of the held folder that stays open across exec, and the path that names it in this
// process and in every helper that inherits it.
std::optional<std::pair<std::filesystem::path, os::UniqueFd>> inherited_path(const os::UniqueFd& folder) {
  os::UniqueFd copy(::fcntl(folder.get(), F_DUPFD, 3));
  if (!copy) return std::nullopt;
  std::filesystem::path path = "/proc/self/fd/" + std::to_string(copy.get());
  return std::pair{std::move(path), std::move(copy)};
}

}  // namespace

std::optional<WebViewFolders> prepare_web_view_folders(os::FileSystem& fs) {
  auto data = lib::open_application_folder(fs, "webview");
  auto cache = data ? lib::open_application_folder(fs, "webview-cache") : std::nullopt;
  if (!cache) return std::nullopt;
  auto data_path = inherited_path(*data);
  auto cache_path = data_path ? inherited_path(*cache) : std::nullopt;
  if (!cache_path) return std::nullopt;
  return WebViewFolders{std::move(data_path->first), std::move(cache_path->first), std::move(data_path->second),
                        std::move(cache_path->second)};
}

}  // namespace zel::shell
