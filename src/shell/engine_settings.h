// The settings of the toolkit, the web engine and the C library's allocator that the launcher
// runs with, set in its environment before the toolkit starts and inherited by the engine's
// processes. The bare web view of the window's benchmark runs with the same ones; the browser
// opened for a link gets none of them.
#pragma once

#include <malloc.h>
#include <stdlib.h>

#include <array>

namespace zel::shell {

struct EngineSetting {
  const char* name;
  const char* value;
};

// Each with its value:
// - The script engine's three script compilers stay off: the interface's scripts are small and
//   run well interpreted, while the compiled code, the compilers' threads and their memory would
//   add 7 MB (the first compiler alone) to 17 MB (all three) at rest. The engine's machine code
//   otherwise stays on: with it off altogether the page's first frame comes about 40 ms later,
//   and it costs about 4 MB.
// - The page's heap is a few megabytes: one marking thread collects it, where a helper for each
//   core would be started for every collection and spin while waiting for work, which on a busy
//   machine costs more than the marking itself, at start and at rest.
// - The page is drawn without compositing, so neither the engine's GPU buffer renderer nor the
//   toolkit's OpenGL draws anything; left on, each still sets up the system's OpenGL driver in the
//   window's process at start (about 8 MB and 80 ms together where the driver is the software
//   one).
// - For the same reason the web process needs no render device: it would only hand GPU buffers
//   over through one, and this page has none. Unless told which device to name, the engine finds
//   one by setting up the system's OpenGL driver in the window's process just before it starts
//   the web process; where the driver is the software one, that load alone takes 80-100 ms of the
//   start and keeps about 17 MB. A file that is no render device makes the web process go without
//   one, as on a machine that has none.
// - The C library's allocator gives each thread that meets another in it an arena of its own, up
//   to eight per core, and keeps each arena's freed memory for the process's life. The launcher's
//   threads and the engine's processes mostly wait: two arenas are enough, and save about 3 MB at
//   rest.
inline constexpr EngineSetting kAllocatorArenas{"MALLOC_ARENA_MAX", "2"};
inline constexpr std::array<EngineSetting, 8> kEngineSettings{{{"JSC_useBaselineJIT", "false"},
                                                                {"JSC_useDFGJIT", "false"},
                                                                {"JSC_useFTLJIT", "false"},
                                                                {"JSC_numberOfGCMarkers", "1"},
                                                                {"WEBKIT_DISABLE_DMABUF_RENDERER", "1"},
                                                                {"WEBKIT_WEB_RENDER_DEVICE_FILE", "/dev/null"},
                                                                {"GDK_GL", "disable"},
                                                                kAllocatorArenas}};

// Sets each setting unless the environment already sets it, so one can be tried otherwise by
// hand. The allocator read its setting when this process started, so it is told here too. Call
// before any other thread runs: the environment is not safe to change while others read it.
inline void prepare_web_engine_environment() {
  if (::getenv(kAllocatorArenas.name) == nullptr) ::mallopt(M_ARENA_MAX, ::atoi(kAllocatorArenas.value));
  for (const EngineSetting& setting : kEngineSettings) ::setenv(setting.name, setting.value, 0);
}

}  // namespace zel::shell
