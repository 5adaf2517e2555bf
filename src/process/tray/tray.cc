/*
 * Builds a tray icon with a two-entry GTK menu and passes clicks on it to the caller's show and
 * exit actions. Tray::build makes the menu first, then, if a session bus seems reachable, encodes
 * the RGBA pixels as a PNG file and gives its path to an app indicator. What has to be undone
 * lives in Parts, so a build that fails halfway is cleaned up by the same destructor as a finished
 * tray. The signal handlers hold plain pointers into the Tray, which must therefore keep its
 * address.
 */
#include "process/tray/tray.h"

#include <fcntl.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "core/clock.h"
#include "os/file_entries.h"
#include "os/file_identity.h"
#include "os/file_system.h"
#include "storage/atomic_file.h"

namespace zel::process {

// Calling an empty std::function throws, so each action is tested first and an unset one makes its
// entry do nothing.
void handle_tray_menu_event(const TrayActions& actions, std::string_view entry_id) {
  if (entry_id == kShowEntryId) {
    if (actions.show) actions.show();
  } else if (entry_id == kExitEntryId) {
    if (actions.exit) actions.exit();
  }
}

struct Tray::Parts {
  GtkWidget* menu = nullptr;
  AppIndicator* indicator = nullptr;
  os::UniqueFd icon_folder;
  std::string icon_name;  // set once the file is written
  // Drops the indicator before the menu it shows. The unlink can still use icon_folder here, since
  // members are closed only after this body has run.
  ~Parts() {
    if (indicator != nullptr) g_object_unref(indicator);
    if (menu != nullptr) gtk_widget_destroy(menu);
    if (icon_folder && !icon_name.empty())
      discard_failure(os::LinuxFileSystem::instance().unlinkat(icon_folder.get(), icon_name.c_str(), 0),
                      "a destructor has no one to tell");
  }
};

namespace {

struct EntryData {
  Tray* tray;
  const TrayActions* actions;
  std::string id;
};

constexpr std::string_view kIconUnavailable = "generated launcher tray icon is unavailable";

auto unavailable() { return unexpected(std::string(kIconUnavailable)); }

// The icon as a PNG file that only the user can read, replaced whole; the indicator takes icons
// by file name.
Result<void, std::string> write_icon(std::span<const std::uint8_t> rgba, int size, int folder,
                                     std::string_view name) {
  // The pixbuf reads size rows of size * 4 bytes without knowing the span's length, so a mismatch
  // must stop here: size 32 needs exactly 4096 bytes.
  if (size <= 0 || rgba.size() != static_cast<std::size_t>(size) * size * 4) return unavailable();
  // The pixbuf borrows the pixels instead of copying them, so it has to be released before the
  // caller's span goes away.
  GdkPixbuf* pixbuf =
      gdk_pixbuf_new_from_data(rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, size, size, size * 4, nullptr, nullptr);
  gchar* png = nullptr;
  gsize length = 0;
  const gboolean encoded = pixbuf != nullptr && gdk_pixbuf_save_to_buffer(pixbuf, &png, &length, "png", nullptr, nullptr);
  if (pixbuf != nullptr) g_object_unref(pixbuf);
  if (!encoded) return unavailable();
  const auto written = storage::write_file_atomic_at(os::LinuxFileSystem::instance(), SystemClock::instance(), folder,
                                                     name, {reinterpret_cast<const std::uint8_t*>(png), length});
  g_free(png);
  if (!written) return unavailable();
  return {};
}

// A tray host is reached over the session bus. Without one, building the indicator would only try
// to start a bus helper (half a second of start-up) for an icon that nobody can show.
bool session_bus_reachable() {
  const char* address = g_getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address != nullptr && *address != '\0') return true;
  // With no address set, the bus is looked for at its usual socket, such as /run/user/1000/bus;
  // only its existence is tested, nothing connects.
  const char* runtime = g_getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || *runtime != '/') return false;
  const std::string bus = std::string(runtime) + "/bus";
  return os::followed_status(os::LinuxFileSystem::instance(), AT_FDCWD, bus.c_str()).has_value();
}

}  // namespace

Result<std::unique_ptr<Tray>, std::string> Tray::build(std::span<const std::uint8_t> rgba, int size,
                                                       int icon_folder, std::string icon_name, TrayActions actions) {
  std::unique_ptr<Tray> tray(new Tray());
  tray->actions_ = std::move(actions);
  tray->parts_ = std::make_unique<Parts>();
  Parts& parts = *tray->parts_;
  parts.menu = gtk_menu_new();
  g_object_ref_sink(parts.menu);
  for (const auto& [id, text] : {std::pair{kShowEntryId, kShowEntryText}, std::pair{kExitEntryId, kExitEntryText}}) {
    GtkWidget* item = gtk_menu_item_new_with_label(std::string(text).c_str());
    // Owned by the signal closure, whose notify function deletes it when the handler goes. It
    // points at the Tray's own actions_, not at the moved-from parameter.
    auto* data = new EntryData{tray.get(), &tray->actions_, std::string(id)};
    g_signal_connect_data(
        item, "activate",
        G_CALLBACK(+[](GtkMenuItem*, gpointer user) {
          auto* entry = static_cast<EntryData*>(user);
          handle_tray_menu_event(*entry->actions, entry->id);
        }),
        data, [](gpointer user, GClosure*) { delete static_cast<EntryData*>(user); }, GConnectFlags{});
    gtk_menu_shell_append(GTK_MENU_SHELL(parts.menu), item);
  }
  gtk_widget_show_all(parts.menu);
  // This early return is a success: the tray has a menu but no indicator, and the empty icon_name
  // keeps ~Parts from unlinking anything.
  if (!session_bus_reachable()) return tray;

  parts.icon_folder.reset(::fcntl(icon_folder, F_DUPFD_CLOEXEC, 0));
  if (!parts.icon_folder) return unavailable();
  const auto folder_path = os::final_path(parts.icon_folder.get());
  if (!folder_path) return unavailable();
  if (auto icon = write_icon(rgba, size, parts.icon_folder.get(), icon_name); !icon) return unexpected(icon.error());
  // Set only after the write succeeded, so ~Parts removes just a file this tray wrote, also when
  // the indicator cannot be made below.
  parts.icon_name = std::move(icon_name);
  const std::string icon_file = (*folder_path / parts.icon_name).string();
  parts.indicator = app_indicator_new(std::string(kTrayId).c_str(), icon_file.c_str(),
                                      APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (parts.indicator == nullptr) return unexpected(std::string("the tray icon cannot be made"));
  app_indicator_set_title(parts.indicator, std::string(kTrayTitle).c_str());
  app_indicator_set_menu(parts.indicator, GTK_MENU(parts.menu));
  // A new indicator starts passive, which keeps it hidden until this call.
  app_indicator_set_status(parts.indicator, APP_INDICATOR_STATUS_ACTIVE);
  g_signal_connect(parts.indicator, APP_INDICATOR_SIGNAL_CONNECTION_CHANGED,
                   G_CALLBACK(+[](AppIndicator*, gboolean connected, gpointer user) {
                     static_cast<Tray*>(user)->connected_ = connected;
                   }),
                   tray.get());
  return tray;
}

// Defined here because destroying parts_ needs the complete Parts, which the header only declares.
Tray::~Tray() = default;

}  // namespace zel::process
