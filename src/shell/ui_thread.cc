#include "shell/ui_thread.h"

#include <glib.h>

namespace zel::shell {

void post_to_ui(std::move_only_function<void()> work) {
  using Work = std::move_only_function<void()>;
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<Work*>(data))();
        return G_SOURCE_REMOVE;
      },
      new Work(std::move(work)), [](gpointer data) { delete static_cast<Work*>(data); });
}

}  // namespace zel::shell
