// The extension of the web engine that keeps each of its page processes out of the reach of the
// user's other processes (see web_process_guard.h). The engine calls it in a new page process
// before that process loads anything of the page.
#include <webkit2/webkit-web-extension.h>

#include <cstdio>

#include "os/memory_privacy.h"

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension*) {
  if (!zel::os::keep_memory_from_other_processes())
    std::fputs("zel-launcher: other processes of the user may read the page process's memory\n", stderr);
}
