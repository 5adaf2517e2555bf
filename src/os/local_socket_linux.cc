/*
 * Turns a folder descriptor and a name into a Unix socket address, then binds or connects a new
 * socket to it. Both calls share one helper, which builds the address before it opens the socket,
 * so a name that does not fit costs no descriptor. The descriptor is owned from the start, so a
 * failed bind or connect closes it on return.
 */
#include "os/local_socket.h"

#include <errno.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstddef>

namespace zel::os {
namespace {

// The socket's address: the name below the folder's descriptor in /proc, which the kernel follows
// to the folder itself.
bool address_of(int folder, std::string_view name, sockaddr_un& address, socklen_t& length) {
  address = {};
  address.sun_family = AF_UNIX;
  const int written = ::snprintf(address.sun_path, sizeof(address.sun_path), "/proc/self/fd/%d/%.*s", folder,
                                 static_cast<int>(name.size()), name.data());
  // The count leaves out the closing NUL, so one equal to the buffer's size already means a cut
  // name.
  if (written <= 0 || static_cast<std::size_t>(written) >= sizeof(address.sun_path)) return false;
  // Folder 7 and name "overlay" give 23 characters: 2 + 23 + 1 = 26 bytes, NUL included.
  length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + static_cast<std::size_t>(written) + 1);
  return true;
}

Result<UniqueFd, int> new_socket(int folder, std::string_view name, sockaddr_un& address, socklen_t& length) {
  if (!address_of(folder, name, address, length)) return unexpected(ENAMETOOLONG);
  UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return unexpected(errno);
  return fd;
}

}  // namespace

Result<UniqueFd, int> bind_local_socket(int folder, std::string_view name) {
  sockaddr_un address;
  socklen_t length = 0;
  auto fd = new_socket(folder, name, address, length);
  if (!fd) return fd;
  if (::bind(fd->get(), reinterpret_cast<const sockaddr*>(&address), length) != 0) return unexpected(errno);
  return fd;
}

Result<UniqueFd, int> connect_local_socket(int folder, std::string_view name) {
  sockaddr_un address;
  socklen_t length = 0;
  auto fd = new_socket(folder, name, address, length);
  if (!fd) return fd;
  int rc;
  do {
    rc = ::connect(fd->get(), reinterpret_cast<const sockaddr*>(&address), length);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return unexpected(errno);
  return fd;
}

}  // namespace zel::os
