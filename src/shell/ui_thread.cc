#include "shell/ui_thread.h"

#include <glib.h>

namespace zel::shell {

void post_to_ui(std::move_only_function<void()> work) {
  using Work = std::move_only_function<void()>;
  // The running main loop owns the default context for as long as it runs.
  if (g_main_context_is_owner(g_main_context_default())) {
    work();
    return;
  }
  // Never run here: another thread could otherwise take the idle context and run window work itself.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<Work*>(data))();
        return G_SOURCE_REMOVE;
      },
      new Work(std::move(work)), [](gpointer data) { delete static_cast<Work*>(data); });
}

}  // namespace zel::shell
