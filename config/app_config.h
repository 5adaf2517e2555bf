// The launcher's application configuration, fixed at build time: identity, the one window
// "launcher", the page's content security policy, the maker's addresses and the default
// window icon. Nothing here is read from a file or the environment at run time.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/maker_values.h"

namespace zel::config {

inline constexpr std::string_view kApplicationIdentifier = "gg.corvane.launcher";
inline constexpr std::string_view kProductName = "Zel Launcher";
inline constexpr std::string_view kPackageName = "corvane-launcher";
inline constexpr std::string_view kDescription = "Standalone Windows launcher for Zel products";

// The one window. Sizes are logical pixels of the inner area.
struct WindowSettings {
  std::string_view label;
  std::string_view title;
  std::string_view url;
  int width;
  int height;
  bool center;
  bool resizable;
  bool maximizable;
  bool minimizable;
  bool closable;
  bool decorations;
  bool visible;
  bool focus;
  bool skip_taskbar;
  bool incognito;             // false: the web view keeps its local storage between runs
  bool zoom_hotkeys_enabled;  // false: the engine's zoom shortcuts do nothing
};

inline constexpr WindowSettings kLauncherWindow{
    .label = "launcher",
    .title = "Zel Launcher",
    .url = "zel://app/index.html",
    .width = 1160,
    .height = 720,
    .center = true,
    .resizable = false,
    .maximizable = false,
    .minimizable = true,
    .closable = true,
    .decorations = false,
    .visible = true,
    .focus = true,
    .skip_taskbar = false,
    .incognito = false,
    .zoom_hotkeys_enabled = false,
};

// The scheme and host of the page's own origin.
inline constexpr std::string_view kAppScheme = "zel";
inline constexpr std::string_view kAppOrigin = "zel://app";

// The maker's addresses built into the program.
inline constexpr std::string_view kMakerSite = "https://corvane.gg";
inline constexpr std::string_view kMakerMediaHost = maker::kMediaHost;  // a placeholder
inline constexpr std::string_view kTelegramChannel = "https://t.me/corvane";
inline constexpr std::string_view kWalkthroughVideoPath = "/media/corvane-overlay-v6.mp4";

// The page's policy as configured, one line, before the shell adds script hashes:
// "default-src 'self'; …; media-src 'self' https://<media host>/media/corvane-overlay-v6.mp4".
std::string content_security_policy(std::string_view media_host = kMakerMediaHost);
// The same with the walkthrough video at `media_origin` ("scheme://host[:port]") in place of the
// maker's media host: the demo's stand-in video on its loopback platform.
std::string content_security_policy_with_media_origin(std::string_view media_origin);

// `policy` with each hash text appended, space-separated, to the end of its "script-src"
// directive; unchanged when there is no such directive or no hash.
std::string policy_with_script_hashes(std::string_view policy, std::span<const std::string_view> hashes);

// The default window icon: 256 x 256 pixels, 8-bit RGBA, rows from the top (262,144 bytes).
inline constexpr int kIconSize = 256;
const std::vector<std::uint8_t>& default_window_icon();

}  // namespace zel::config
