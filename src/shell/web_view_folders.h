// Where the web view keeps its local storage and its caches between runs: "webview" and
// "webview-cache" in the application's folder, which also holds the managed product. The web
// engine makes its own files and folders open to everyone's reading (0644, 0755), so the three
// folders are made the user's alone before the engine is given them. The engine takes paths,
// which it opens again whenever it likes in its own helper processes: it is given paths through
// descriptors this process holds open for the run ("/proc/self/fd/N"), which its helpers inherit,
// so that nobody renaming a folder on the way (a data folder others may write in) can hand it
// another folder. Main thread, before the web context is created.
#pragma once

#include <filesystem>
#include <optional>

#include "os/file_system.h"
#include "os/unique_fd.h"

namespace zel::shell {

struct WebViewFolders {
  std::filesystem::path data;
  std::filesystem::path cache;
  // What the paths name; held as long as the web engine runs, and left open across exec so that
  // the engine's helper processes, which start after, find the same descriptors.
  os::UniqueFd data_folder;
  os::UniqueFd cache_folder;
};

// None when the data folder cannot be named or a folder on the way is refused (a link, another
// user's, one that others may write in): the web view then keeps its data in memory for the run.
std::optional<WebViewFolders> prepare_web_view_folders(os::FileSystem& fs);

}  // namespace zel::shell
