// The launcher's window: the GTK window "launcher" with its web view, the page's own "zel:"
// origin served from the stored assets with its content security policy, the navigation policy
// (the page's first load only; no frames, no other window), the command bridge to the
// dispatcher with its status channels, the window commands, the file dialog and downloads of
// report files. Created, used and destroyed on the window thread; the bridge's answers and
// channel pushes may come from any thread and go through post_to_ui.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/result.h"
#include "lib/command_host.h"
#include "shell/engine_settings.h"
#include "shell/stored_assets.h"

namespace zel::shell {

struct ShellSetup {
  const StoredAssets* assets = nullptr;
  std::string policy;  // the configured policy; each page's script hashes are added when it is served
  // Where the web view keeps its local storage between runs; empty keeps it in memory only.
  std::filesystem::path data_directory;
  std::filesystem::path cache_directory;
  // The folder of the engine's extension that keeps its page processes out of other processes'
  // reach (web_process_guard.h); empty: none is loaded.
  std::filesystem::path web_process_extensions;
  // Closing the window when nobody can show it again (no tray host): the exit path.
  std::function<void()> request_exit;
  std::function<bool()> tray_connected;
  // Test seams: a script added to the page's own world at document start, the receiver of what
  // it posts to the message handler "zelProbe", and the path of each of the page's own requests
  // as it is answered. Unused by the product.
  std::string probe_script;
  std::function<void(std::string_view)> on_probe_message;
  std::function<void(std::string_view)> on_served;
};

class LauncherShell {
 public:
  // Creates the web context, the window and its web view, and starts loading the page; the
  // window stays hidden until show_created_window. None when no display is open.
  static Result<std::unique_ptr<LauncherShell>, std::string> create(ShellSetup setup);
  ~LauncherShell();
  LauncherShell(const LauncherShell&) = delete;
  LauncherShell& operator=(const LauncherShell&) = delete;

  // The dispatcher's host; the bridge dispatches through it from now on. It must outlive the
  // shell's last call.
  void attach(lib::CommandHost& host);
  // What the command host holds for the window commands and the file dialog; channel opener.
  std::shared_ptr<lib::LauncherWindow> window_commands();
  std::shared_ptr<catalog::FilePicker> file_picker();
  lib::ChannelOpener channel_opener();

  // The window's and the taskbar's icon (256 x 256 RGBA); an error text when it does not hold.
  Result<void, std::string> apply_taskbar_icon(std::span<const std::uint8_t> rgba, int size);
  // Fits the window to its monitor's work area and centres it there.
  Result<void, std::string> fit_to_work_area();
  // Shows the window the first time, as its configuration says (shown, and focused).
  void show_created_window();
  // Shows, restores and focuses the window, with the current server time.
  void show_launcher_window();
  // The window's place and size in logical pixels.
  struct Geometry {
    int x, y, width, height;
  };
  Geometry geometry() const;

  struct Impl;  // the GTK side, kept out of this header

 private:
  explicit LauncherShell(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zel::shell
