// The window thread: the thread that runs the GTK main loop. GTK and WebKit are touched only
// there; every other thread hands its window work over through post_to_ui.
#pragma once

#include <functional>

namespace zel::shell {

// Runs `work` on the window thread: at once when called from the running main loop, else from
// the main loop soon (never on the calling thread).
// Work posted after the main loop ended never runs and is destroyed at exit.
void post_to_ui(std::move_only_function<void()> work);

}  // namespace zel::shell
