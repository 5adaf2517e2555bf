#include "shell/web_view_folders.h"

#include "lib/application_folder.h"

namespace zel::shell {

std::optional<WebViewFolders> prepare_web_view_folders(os::FileSystem& fs) {
  auto data = lib::application_folder(fs, "webview");
  auto cache = data ? lib::application_folder(fs, "webview-cache") : std::nullopt;
  if (!cache) return std::nullopt;
  return WebViewFolders{std::move(*data), std::move(*cache)};
}

}  // namespace zel::shell
