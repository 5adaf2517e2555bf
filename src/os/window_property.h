// A number that a process publishes on one of its top-level windows of the X display: the
// overlay's display heartbeat. Whose a window is comes from the X server itself (the X-Resource
// extension names the pid of the client that made it), so another program cannot pose as the
// overlay by copying its property; where the server's pids are not ours (the server runs outside
// our pid namespace, as for a launcher in a sandbox) or the extension is missing, from the pid the
// client gives in _NET_WM_PID. Each read opens its own connection, enumerates the windows once
// and keeps nothing. Stateless; any thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string_view>

namespace zel::os {

// The value of the 32-bit CARDINAL property `name` (one item) on the first top-level client
// window, in stacking order, made by process `pid`. Top-level client windows are those carrying
// WM_STATE below the root's children (a window manager may have reparented them), or the root's
// children themselves where none does. Nothing when there is no X display (Wayland only, or
// none), no such window or no such property.
std::optional<std::uint32_t> read_client_window_property(pid_t pid, std::string_view name);

}  // namespace zel::os
