// What a command call carries and what the dispatcher reaches through: the managed
// services, the async workers, the window (when there is one) and the bridge's way of
// turning a channel argument into a status channel. The bridge delivers calls on the
// window thread; answers may come from any thread, exactly once per call.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/enum_table.h"
#include "core/result.h"
#include "catalog/install_discovery.h"
#include "core/task.h"
#include "process/lifecycle.h"
#include "records/json_document.h"
#include "records/json_enum.h"
#include "state/managed_state.h"

// Services that later parts of the launcher provide; the dispatcher only looks them up.
namespace zel::update {
class UpdateRuntime;
}
namespace zel::self_update {
class SelfUpdateService;
}
namespace zel::support_report {
class SupportReports;
}

namespace zel::lib {

// The fixed addresses the interface may open in the browser, and the app folder, which opens in
// the desktop's file manager.
enum class LauncherLink { Home, Telegram, Account, Help, SupportErrors, Register, Overlay, AppFolder };
inline constexpr EnumTable<LauncherLink, 8> kLauncherLinkWords{{{
    {LauncherLink::Home, "home"},
    {LauncherLink::Telegram, "telegram"},
    {LauncherLink::Account, "account"},
    {LauncherLink::Help, "help"},
    {LauncherLink::SupportErrors, "supportErrors"},
    {LauncherLink::Register, "register"},
    {LauncherLink::Overlay, "overlay"},
    {LauncherLink::AppFolder, "appFolder"},
}}};
constexpr auto json_enum(std::type_identity<LauncherLink>) {
  return records::JsonEnum{"LauncherLink", &kLauncherLinkWords};
}

// The window that holds the interface, as the window commands drive it. Each answers
// whether the window did what was asked.
class LauncherWindow {
 public:
  virtual ~LauncherWindow() = default;
  virtual bool minimize() = 0;
  virtual bool close() = 0;
  virtual bool start_dragging() = 0;
  virtual bool toggle_maximize() = 0;
  virtual bool open_link(LauncherLink target) = 0;
  // Opens the folder in the application the desktop opens folders with; false when none did.
  virtual bool open_folder(const std::filesystem::path& folder) = 0;
  // Whether closing the window only hides it (a tray host is there to show it again); otherwise
  // closing ends the launcher.
  virtual bool closing_hides() = 0;
};

// One answer: the result, or the failure value, as JSON text.
struct CommandAnswer {
  bool ok = false;
  std::string json;
};

using Responder = std::move_only_function<void(CommandAnswer)>;

struct CommandCall {
  std::string name;
  // The arguments object, kept alive by `document`; none when the call carried a raw
  // byte payload instead.
  std::shared_ptr<const records::JsonDocument> document;
  std::optional<records::JsonView> args;
  // The label of the calling webview's window.
  std::string label;
  Responder respond;
};

// Turns a channel argument into the channel it names; an error text when it names none.
using ChannelOpener =
    std::function<Result<std::shared_ptr<process::StatusChannel>, std::string>(records::JsonView value)>;

struct CommandHost {
  state::ManagedState& managed;
  Runtime& runtime;
  std::shared_ptr<LauncherWindow> window;  // none before the window exists, or without one
  ChannelOpener open_channel;
  std::shared_ptr<catalog::FilePicker> file_picker;  // the window's file dialog; none without one
  // Asks the application to end its event loop with this exit code; none without a window.
  std::function<void(int)> request_exit;
};

inline constexpr std::string_view kLauncherLabel = "launcher";

}  // namespace zel::lib
