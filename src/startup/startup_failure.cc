/*
 * Turns a failure kind into a code, a bilingual text and a modal GTK box, then ends the process.
 * Code and wording both come from texts_of, so the box, the help address and the line on standard
 * error agree. exit_with_startup_failure keeps an order: the box blocks until dismissed, the code
 * goes to standard error, and end_after_startup_failure flushes and leaves.
 */
#include "startup/startup_failure.h"

#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>

#include "config/app_config.h"
#include "os/platform.h"

namespace zel::startup {

namespace {

// The views point at string literals, so startup_failure_code may return one after the struct
// itself is gone.
struct FailureTexts {
  std::string_view code;
  std::string_view stage;
  // True picks the heading about a failed update; stage then carries a whole message instead of
  // the name of a start-up step.
  bool update;
};

FailureTexts texts_of(StartupFailure kind) {
  switch (kind) {
    case StartupFailure::InstanceCheck:
      return {"ZEL-START-001", "Проверка экземпляра приложения / Application instance check", false};
    case StartupFailure::ApplicationInitialization:
      return {"ZEL-START-003", "Начальная настройка приложения / Application initialization", false};
    case StartupFailure::ActivationWorker:
      return {"ZEL-START-004", "Обработка открытия окна / Window activation worker", false};
    case StartupFailure::GameObserver:
      return {"ZEL-START-005", "Наблюдение за игрой / Game observer", false};
    case StartupFailure::UpdateNotInstalled:
      return {"ZEL-UPDATE-001",
              "Обновление не установлено. Вход и настройки сохранены. Откройте Launcher снова. / Update was not "
              "installed. Sign-in and settings are preserved. Open Launcher again.",
              true};
  }
  // Reached only by a value that is none of the enumerators. The switch has no default, so a
  // compiler can warn about an enumerator added without texts.
  return {"ZEL-START-003", "Начальная настройка приложения / Application initialization", false};
}

}  // namespace

std::string_view startup_failure_code(StartupFailure kind) { return texts_of(kind).code; }

std::string startup_failure_text(StartupFailure kind) {
  const FailureTexts texts = texts_of(kind);
  std::string text;
  text += texts.update ? "Не удалось установить обновление Zel Launcher.\nZel Launcher could not install the update."
                       : "Не удалось запустить Zel Launcher.\nZel Launcher could not start.";
  text += "\n\nCode: ";
  text += texts.code;
  text += "\nVersion: ";
  text += os::kLauncherVersion;
  text += "\n";
  text += texts.stage;
  text +=
      "\n\n"
      "Нажмите Ctrl+C, чтобы скопировать это сообщение для поддержки.\n"
      "После закрытия сообщения Launcher завершит работу. Повторите запуск один раз.\n"
      "Если ошибка повторится,\n"
      "откройте инструкцию по коду:\n"
      "\n"
      "Press Ctrl+C to copy this message for support. Launcher will close after dismissal.\n"
      "Retry once.\n"
      "If the error persists, follow the instructions for this code:\n"
      "\n";
  text += config::kMakerSite;
  text += "/help/errors?code=";
  text += texts.code;
  return text;
}

void show_startup_failure_dialog(StartupFailure kind) {
  const std::string text = startup_failure_text(kind);
  // Unlike gtk_init, this returns FALSE without a display instead of ending the process, which
  // leaves room for the plain-text fallback.
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "%s\n", text.c_str());
    return;
  }
  // The text goes in as an argument of "%s", so a percent sign in it is not read as a format.
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "%s",
                                             text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), std::string(config::kProductName).c_str());
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  gtk_widget_set_name(dialog, "zel-startup-failure");
  // OK is the default: Enter closes the box even while the selected text has the focus.
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  gtk_window_present(GTK_WINDOW(dialog));
  // The text is selectable, selected and has the focus, so Ctrl+C copies it as the message says.
  GtkWidget* area = gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog));
  // The list belongs to this function but the widgets in it do not, so g_list_free below frees the
  // list alone.
  GList* children = gtk_container_get_children(GTK_CONTAINER(area));
  for (GList* child = children; child != nullptr; child = child->next) {
    if (!GTK_IS_LABEL(child->data) || !gtk_widget_get_visible(GTK_WIDGET(child->data))) continue;
    gtk_label_set_selectable(GTK_LABEL(child->data), TRUE);
    gtk_widget_grab_focus(GTK_WIDGET(child->data));
    // A selection needs a label already made selectable; the end position -1 means the end of the
    // text.
    gtk_label_select_region(GTK_LABEL(child->data), 0, -1);
    break;
  }
  g_list_free(children);
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
}

void exit_with_startup_failure(StartupFailure kind) {
  show_startup_failure_dialog(kind);
  // A string_view promises no terminating NUL, which %s needs, hence the copy.
  std::fprintf(stderr, "Zel Launcher startup failed: %s\n", std::string(startup_failure_code(kind)).c_str());
  end_after_startup_failure();
}

void end_after_startup_failure() {
  // Flushes all open output streams first, because _Exit need not write out what they still
  // buffer.
  std::fflush(nullptr);
  std::_Exit(kStartupFailureExitCode);
}

}  // namespace zel::startup
