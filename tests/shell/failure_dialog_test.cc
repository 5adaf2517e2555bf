#include <gtk/gtk.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include "shell/display_session.h"
#include "startup/startup_failure.h"

namespace zel::startup {
namespace {

struct Seen {
  std::string text;
  bool selectable = false;
  bool all_selected = false;
};

// Waits, inside the dialog's own loop, for the dialog to be on screen; then reads it and presses OK.
gboolean inspect_dialog(gpointer data) {
  auto* seen = static_cast<Seen*>(data);
  GList* windows = gtk_window_list_toplevels();
  GtkWidget* dialog = nullptr;
  for (GList* it = windows; it != nullptr; it = it->next)
    if (g_strcmp0(gtk_widget_get_name(GTK_WIDGET(it->data)), "zel-startup-failure") == 0 &&
        gtk_widget_get_mapped(GTK_WIDGET(it->data)))
      dialog = GTK_WIDGET(it->data);
  g_list_free(windows);
  if (dialog == nullptr) return G_SOURCE_CONTINUE;
  GtkWidget* area = gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog));
  GList* children = gtk_container_get_children(GTK_CONTAINER(area));
  for (GList* it = children; it != nullptr; it = it->next) {
    if (!GTK_IS_LABEL(it->data) || !gtk_widget_get_visible(GTK_WIDGET(it->data))) continue;
    GtkLabel* label = GTK_LABEL(it->data);
    seen->text = gtk_label_get_text(label);
    seen->selectable = gtk_label_get_selectable(label);
    gint start = 0, end = 0;
    seen->all_selected = gtk_label_get_selection_bounds(label, &start, &end) && start == 0 &&
                         end == static_cast<gint>(g_utf8_strlen(seen->text.c_str(), -1));
    break;
  }
  g_list_free(children);
  gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  return G_SOURCE_REMOVE;
}

TEST(FailureDialogTest, ShowsTheTextSelectedForCopying) {
  testing::XvfbServer x(1280, 800);
  setenv("DISPLAY", x.display().c_str(), 1);
  Seen seen;
  g_timeout_add(10, inspect_dialog, &seen);
  show_startup_failure_dialog(StartupFailure::GameObserver);
  EXPECT_EQ(seen.text, startup_failure_text(StartupFailure::GameObserver));
  EXPECT_TRUE(seen.selectable);
  EXPECT_TRUE(seen.all_selected);
}

}  // namespace
}  // namespace zel::startup
