// run: the whole life of the launcher process. Builds the configuration, makes sure only one
// launcher runs per user and session, builds the long-lived services, starts the background
// threads, hands the main thread to the window's event loop, and stops everything in a fixed
// order when the loop ends. Called once, from main, on the main thread.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace zel {
class Clock;
}  // namespace zel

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
  std::function<void(std::string_view)> on_served;
  // Called on the window thread once the setup hook succeeded.
  std::function<void(shell::LauncherShell&)> on_setup_done;
  // The demo build's platform and catalog in place of the built-in ones. Empty or null: the
  // built-in value.
  std::string platform_base_address;
  std::filesystem::path platform_ca_file;
  const catalog::BuiltInCatalog* catalog = nullptr;
  // The managed product's release source in place of the built-in one (all three, or none).
  std::string release_feed_url;
  std::string release_artifact_base_url;
  std::string release_artifact_public_key;
  // The key its manifests are signed with (130 hexadecimal digits of the point, and its id) in
  // place of the built-in one; both or none.
  std::string manifest_key_point;
  std::string manifest_key_id;
  // Where the launcher reads its own update feed ("https://host[:port]") and the Base64 of the
  // minisign public key its installers are signed with. Empty: the built-in ones.
  std::string launcher_update_endpoint;
  std::string launcher_update_public_key;
  // The origin ("scheme://host[:port]") the page's policy admits the walkthrough video from, in
  // place of the maker's media host (the demo's interface asks it for the video). Empty: built in.
  std::string media_origin;
  // For the tests of the start-up and shutdown order: each step's name as it runs, and the one
  // step that fails as its own failure would (empty: none).
  std::function<void(std::string_view)> trace;
  std::string fail_at;
  // The clock the overlay's stop deadlines run on in place of the system's, for the tests that
  // close the window while the overlay is still stopping.
  const Clock* launch_clock = nullptr;
};

// The process's exit code: 0 after a normal end or when another launcher was asked to show
// itself. Start-up failures end the process with 101 and do not return.
int run(const RunOptions& options = {});

}  // namespace zel::startup
