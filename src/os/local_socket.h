// Sockets between processes of this host (AF_UNIX, SOCK_SEQPACKET, non-blocking, closed on exec),
// named in a folder the caller holds: the name is reached through the folder's descriptor, so the
// path above it is never walked again. Stateless; any thread.
#pragma once

#include <string_view>

#include "core/result.h"
#include "os/unique_fd.h"

namespace zel::os {

// A socket bound to `name` in `folder`, not yet listening; the errno of the failure
// (ENAMETOOLONG where the name cannot be given through the folder).
Result<UniqueFd, int> bind_local_socket(int folder, std::string_view name);

// A socket connected to the one listening at `name` in `folder`; the errno of the failure.
Result<UniqueFd, int> connect_local_socket(int folder, std::string_view name);

}  // namespace zel::os
