// Where the web view keeps its local storage and its caches between runs: "webview" and
// "webview-cache" in the application's folder, which also holds the managed product. The web
// engine makes its own files and folders open to everyone's reading (0644, 0755), so the three
// folders are made the user's alone before the engine is given them. Main thread, before the web
// context is created.
#pragma once

#include <filesystem>
#include <optional>

#include "os/file_system.h"

namespace zel::shell {

struct WebViewFolders {
  std::filesystem::path data;
  std::filesystem::path cache;
};

// None when the data folder cannot be named or a folder on the way is refused (a link, another
// user's, one that others may write in), or when another user could rename a folder above them (a
// folder not this user's or the system's, or one open to others' writing without being sticky):
// the web view then keeps its data in memory for the run.
std::optional<WebViewFolders> prepare_web_view_folders(os::FileSystem& fs);

}  // namespace zel::shell
