/*
 * Calls getrandom until the buffer is full, since a large request can return short.
 */
#include "os/random.h"

#include <errno.h>
#include <sys/random.h>

namespace zel::os {

// On failure the front of the buffer may already hold random bytes.
SysResult<void> fill_random(std::span<std::uint8_t> buffer) {
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    ssize_t n = ::getrandom(buffer.data() + filled, buffer.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(Errno{errno});
    }
    filled += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace zel::os
