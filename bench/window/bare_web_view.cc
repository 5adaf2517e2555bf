// The anchor of the window's start-up figures: the least a WebKitGTK window can do on this
// machine. A plain GTK window with a web view, the launcher's rendering settings, and a page of
// one line that reports its first frame after its load event, as the launcher's probe does; no
// services, no stored interface, no tray. Prints "probe {"event":"paint"}" and its geometry.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>

#include "shell/engine_settings.h"

namespace {

void report_paint(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer data) {
  int x = 0, y = 0, width = 0, height = 0;
  gtk_window_get_position(GTK_WINDOW(data), &x, &y);
  gtk_window_get_size(GTK_WINDOW(data), &width, &height);
  std::printf("probe {\"event\":\"paint\"}\ngeometry %d %d %d %d\n", x, y, width, height);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  // As the launcher runs its toolkit and web engine.
  zel::shell::prepare_web_engine_environment();
  if (!gtk_init_check(&argc, &argv)) return 1;
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  g_signal_connect(content, "script-message-received::probe", G_CALLBACK(report_paint), window);
  webkit_user_content_manager_register_script_message_handler(content, "probe");
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  GtkWidget* view =
      GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content, "settings", settings, nullptr));
  g_object_unref(content);
  g_object_unref(settings);
  gtk_window_set_default_size(GTK_WINDOW(window), 1160, 720);
  gtk_container_add(GTK_CONTAINER(window), view);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view),
                            "<html><body>Zel Launcher<script>addEventListener('load', () => requestAnimationFrame("
                            "() => webkit.messageHandlers.probe.postMessage('paint')));</script></body></html>",
                            "about:blank");
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
