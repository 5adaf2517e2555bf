#include <gtest/gtest.h>
// After the test framework, whose names the X headers' macros would replace.
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <stdlib.h>

#include <chrono>
#include <optional>

#include "shell/display_session.h"
#include "startup/startup_failure.h"

namespace zel::startup {
namespace {

// The dialogs open in this process, on one display for the suite: the toolkit keeps its
// connection to the first display it opened, so the server stays until the suite is done.
class FailureDialogTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new testing::XvfbServer(1280, 800);
    setenv("DISPLAY", server_->display().c_str(), 1);
  }
  static void TearDownTestSuite() {
    if (GdkDisplay* display = gdk_display_get_default()) gdk_display_close(display);
    delete server_;
    server_ = nullptr;
  }

 private:
  static inline testing::XvfbServer* server_ = nullptr;
};

struct Seen {
  std::string text;
  bool selectable = false;
  bool all_selected = false;
};

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The message box once it is on screen; none before.
GtkWidget* shown_dialog() {
  GList* windows = gtk_window_list_toplevels();
  GtkWidget* dialog = nullptr;
  for (GList* it = windows; it != nullptr; it = it->next)
    if (g_strcmp0(gtk_widget_get_name(GTK_WIDGET(it->data)), "zel-startup-failure") == 0 &&
        gtk_widget_get_mapped(GTK_WIDGET(it->data)))
      dialog = GTK_WIDGET(it->data);
  g_list_free(windows);
  return dialog;
}

// Waits, inside the dialog's own loop, for the dialog to be on screen; then reads it and presses OK.
gboolean inspect_dialog(gpointer data) {
  auto* seen = static_cast<Seen*>(data);
  GtkWidget* dialog = shown_dialog();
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

TEST_F(FailureDialogTest, ShowsTheTextSelectedForCopying) {
  Seen seen;
  g_timeout_add(10, inspect_dialog, &seen);
  show_startup_failure_dialog(StartupFailure::GameObserver);
  EXPECT_EQ(seen.text, startup_failure_text(StartupFailure::GameObserver));
  EXPECT_TRUE(seen.selectable);
  EXPECT_TRUE(seen.all_selected);
}

// Enter closes the message box, as OK is its default: a real key press through the server's test
// extension, once the box has the keyboard's focus and its selected text the box's.
struct EnterPress {
  bool sent = false;
  std::optional<gint> response;
  // From the box's showing: GTK's own start comes before it and takes what the machine takes.
  std::optional<Clock::time_point> deadline;
};

gboolean press_enter(gpointer data) {
  auto* press = static_cast<EnterPress*>(data);
  GtkWidget* dialog = shown_dialog();
  if (dialog == nullptr) return G_SOURCE_CONTINUE;
  if (!press->deadline) press->deadline = Clock::now() + 20s;
  if (Clock::now() > *press->deadline) {
    // Enter did nothing (or the box never had the focus): the test closes the box itself.
    gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_NONE);
    return G_SOURCE_REMOVE;
  }
  if (press->sent) return G_SOURCE_CONTINUE;
  if (!gtk_window_has_toplevel_focus(GTK_WINDOW(dialog))) {
    gtk_window_present(GTK_WINDOW(dialog));
    return G_SOURCE_CONTINUE;
  }
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog*, gint id, gpointer data) {
                     static_cast<EnterPress*>(data)->response = id;
                   }),
                   press);
  Display* display = GDK_DISPLAY_XDISPLAY(gtk_widget_get_display(dialog));
  const KeyCode enter = XKeysymToKeycode(display, XK_Return);
  XTestFakeKeyEvent(display, enter, True, CurrentTime);
  XTestFakeKeyEvent(display, enter, False, CurrentTime);
  XFlush(display);
  press->sent = true;
  return G_SOURCE_CONTINUE;
}

TEST_F(FailureDialogTest, EnterClosesItWithOk) {
  EnterPress press;
  g_timeout_add(10, press_enter, &press);
  show_startup_failure_dialog(StartupFailure::InstanceCheck);
  EXPECT_TRUE(press.sent);
  EXPECT_EQ(press.response, GTK_RESPONSE_OK);
}

}  // namespace
}  // namespace zel::startup
