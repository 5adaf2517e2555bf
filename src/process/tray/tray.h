// The tray icon "launcher-shell" with its menu "Show Zel Launcher" and "Exit". A desktop without
// a tray host is normal: connected() then stays false and the window's close ends the launcher
// instead of hiding it. Created, used and destroyed on the window thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/result.h"

namespace zel::process {

inline constexpr std::string_view kTrayId = "launcher-shell";
inline constexpr std::string_view kTrayTitle = "Zel Launcher";
inline constexpr std::string_view kShowEntryId = "show-launcher";
inline constexpr std::string_view kShowEntryText = "Show Zel Launcher";
inline constexpr std::string_view kExitEntryId = "exit-launcher";
inline constexpr std::string_view kExitEntryText = "Exit";

struct TrayActions {
  std::function<void()> show;
  std::function<void()> exit;
};

// What a menu entry does, by its id; any other id does nothing.
void handle_tray_menu_event(const TrayActions& actions, std::string_view entry_id);

class Tray {
 public:
  // The icon (RGBA, size x size) is written as the owner-only file `icon_name` through the held
  // folder `icon_folder` (a descriptor the tray duplicates and keeps, so it removes its icon from
  // the same folder when it goes); the indicator reads it by the folder's path at that moment.
  // The name is the session's own: another session's launcher keeps its icon. An error text when
  // the menu or the icon cannot be made. Without a session bus no tray host can exist: the tray
  // then stays unconnected and makes no icon.
  static Result<std::unique_ptr<Tray>, std::string> build(std::span<const std::uint8_t> rgba, int size,
                                                          int icon_folder, std::string icon_name,
                                                          TrayActions actions);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // True while a tray host shows the icon.
  bool connected() const { return connected_; }

 private:
  Tray() = default;
  struct Parts;
  std::unique_ptr<Parts> parts_;
  TrayActions actions_;
  bool connected_ = false;
};

}  // namespace zel::process
