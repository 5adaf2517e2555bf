// run: the whole life of the launcher process. Builds the configuration, makes sure only one
// launcher runs per user and session, builds the long-lived services, starts the background
// threads, hands the main thread to the window's event loop, and stops everything in a fixed
// order when the loop ends. Called once, from main, on the main thread.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace zel::catalog {
struct BuiltInCatalog;
}  // namespace zel::catalog

namespace zel::shell {
struct StoredAssetTable;
class LauncherShell;
}  // namespace zel::shell

namespace zel::startup {

// Test seams for the window's tests and benchmarks; the product passes none.
struct RunOptions {
  const shell::StoredAssetTable* assets = nullptr;  // none: the interface built into the program
  std::string probe_script;
  std::function<void(std::string_view)> on_probe_message;
  // Called on the window thread once the setup hook succeeded.
  std::function<void(shell::LauncherShell&)> on_setup_done;
  // The demo build's platform and catalog in place of the built-in ones. Empty or null: the
  // built-in value.
  std::string platform_base_address;
  std::filesystem::path platform_ca_file;
  const catalog::BuiltInCatalog* catalog = nullptr;
};

// The process's exit code: 0 after a normal end or when another launcher was asked to show
// itself. Start-up failures end the process with 101 and do not return.
int run(const RunOptions& options = {});

}  // namespace zel::startup
