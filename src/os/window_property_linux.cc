#include "os/window_property.h"

#include <sys/uio.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace zel::os {

namespace {

struct FreeReply {
  void operator()(void* reply) const noexcept { std::free(reply); }
};
template <class T>
using Reply = std::unique_ptr<T, FreeReply>;

struct Disconnect {
  void operator()(xcb_connection_t* connection) const noexcept { xcb_disconnect(connection); }
};

// The X-Resource extension's client-id query, sent by hand: the packaged client library for it
// goes through Xlib, whose error handling is global to the process (and owned by the window's
// toolkit there).
xcb_extension_t resource_extension{"X-Resource", 0};
constexpr std::uint8_t kQueryClientIds = 4;
constexpr std::uint32_t kClientPidMask = 2;

struct ClientIdRequest {
  std::uint8_t major = 0;  // filled in by xcb
  std::uint8_t minor = 0;
  std::uint16_t length = 0;
  std::uint32_t spec_count = 1;
  std::uint32_t client = 0;  // any resource of the client: here its window
  std::uint32_t mask = kClientPidMask;
};
static_assert(sizeof(ClientIdRequest) == 16);

struct ClientIdReplyHead {
  std::uint8_t response_type;
  std::uint8_t pad0;
  std::uint16_t sequence;
  std::uint32_t length;
  std::uint32_t id_count;
  std::uint8_t pad1[20];
};
static_assert(sizeof(ClientIdReplyHead) == 32);

unsigned int send_client_pid_query(xcb_connection_t* connection, xcb_window_t window) {
  static const xcb_protocol_request_t request{1, &resource_extension, kQueryClientIds, 0};
  ClientIdRequest body;
  body.client = window;
  iovec parts[3];
  parts[2].iov_base = &body;
  parts[2].iov_len = sizeof(body);
  return xcb_send_request(connection, XCB_REQUEST_CHECKED, parts + 2, &request);
}

std::optional<pid_t> client_pid_reply(xcb_connection_t* connection, unsigned int sequence) {
  xcb_generic_error_t* error = nullptr;
  Reply<void> reply(xcb_wait_for_reply(connection, sequence, &error));
  std::free(error);
  if (!reply) return std::nullopt;
  const auto* head = static_cast<const ClientIdReplyHead*>(reply.get());
  const std::size_t size = sizeof(ClientIdReplyHead) + std::size_t{head->length} * 4;
  const auto* bytes = static_cast<const std::uint8_t*>(reply.get());
  std::size_t at = sizeof(ClientIdReplyHead);
  for (std::uint32_t i = 0; i < head->id_count && at + 12 <= size; ++i) {
    std::uint32_t mask = 0, length = 0;
    std::memcpy(&mask, bytes + at + 4, 4);
    std::memcpy(&length, bytes + at + 8, 4);
    at += 12;
    if (length > size - at) break;
    if (mask == kClientPidMask && length == 4) {
      std::uint32_t pid = 0;
      std::memcpy(&pid, bytes + at, 4);
      return static_cast<pid_t>(pid);
    }
    at += length;
  }
  return std::nullopt;
}

std::optional<xcb_atom_t> atom(xcb_connection_t* connection, std::string_view name, bool only_if_exists) {
  Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
      connection, xcb_intern_atom(connection, only_if_exists, static_cast<std::uint16_t>(name.size()), name.data()),
      nullptr));
  if (!reply || reply->atom == XCB_ATOM_NONE) return std::nullopt;
  return reply->atom;
}

std::vector<xcb_window_t> children_of(xcb_connection_t* connection, xcb_window_t window) {
  Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(connection, xcb_query_tree(connection, window), nullptr));
  if (!tree) return {};
  const xcb_window_t* children = xcb_query_tree_children(tree.get());
  return std::vector<xcb_window_t>(children, children + xcb_query_tree_children_length(tree.get()));
}

// A single CARDINAL of format 32, or nothing.
std::optional<std::uint32_t> cardinal(xcb_connection_t* connection, xcb_window_t window, xcb_atom_t property) {
  Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
      connection, xcb_get_property(connection, 0, window, property, XCB_ATOM_CARDINAL, 0, 1), nullptr));
  if (!reply || reply->type != XCB_ATOM_CARDINAL || reply->format != 32 || reply->bytes_after != 0 ||
      xcb_get_property_value_length(reply.get()) != 4)
    return std::nullopt;
  std::uint32_t value = 0;
  std::memcpy(&value, xcb_get_property_value(reply.get()), 4);
  return value;
}

bool has_property(xcb_connection_t* connection, xcb_window_t window, xcb_atom_t property) {
  Reply<xcb_get_property_reply_t> reply(xcb_get_property_reply(
      connection, xcb_get_property(connection, 0, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 0), nullptr));
  return reply && reply->type != XCB_ATOM_NONE;
}

// The client window at or below `window` (breadth first), or nothing.
std::optional<xcb_window_t> client_below(xcb_connection_t* connection, xcb_window_t window, xcb_atom_t wm_state) {
  std::vector<xcb_window_t> level{window};
  for (int depth = 0; depth < 8 && !level.empty(); ++depth) {
    std::vector<xcb_window_t> next;
    for (const xcb_window_t candidate : level) {
      if (has_property(connection, candidate, wm_state)) return candidate;
      const auto children = children_of(connection, candidate);
      next.insert(next.end(), children.begin(), children.end());
    }
    level = std::move(next);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::uint32_t> read_client_window_property(pid_t pid, std::string_view name) {
  if (pid <= 0) return std::nullopt;
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') return std::nullopt;
  std::unique_ptr<xcb_connection_t, Disconnect> connection(xcb_connect(display, nullptr));
  if (!connection || xcb_connection_has_error(connection.get()) != 0) return std::nullopt;
  xcb_connection_t* const c = connection.get();
  const xcb_screen_t* const screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  if (screen == nullptr) return std::nullopt;
  // A property nobody ever set has no atom, and no window carries it.
  const auto property = atom(c, name, true);
  if (!property) return std::nullopt;
  const xcb_query_extension_reply_t* resource = xcb_get_extension_data(c, &resource_extension);
  // The server names each client by the pid it sees, which is ours only where the server shares
  // our pid namespace: it must name our own connection (any id of our range) by our own pid. A
  // launcher in a namespace of its own (a sandbox) knows the overlay by the pid the overlay itself
  // gives in _NET_WM_PID, as where the extension is missing.
  const bool by_resource =
      resource != nullptr && resource->present != 0 &&
      client_pid_reply(c, send_client_pid_query(c, xcb_get_setup(c)->resource_id_base)) == ::getpid();
  xcb_atom_t net_wm_pid = XCB_ATOM_NONE;
  if (!by_resource) {
    const auto found = atom(c, "_NET_WM_PID", true);
    if (!found) return std::nullopt;
    net_wm_pid = *found;
  }
  const auto owner = [&](xcb_window_t window) -> std::optional<pid_t> {
    if (by_resource) return client_pid_reply(c, send_client_pid_query(c, window));
    const auto value = cardinal(c, window, net_wm_pid);
    if (!value) return std::nullopt;
    return static_cast<pid_t>(*value);
  };

  const auto wm_state = atom(c, "WM_STATE", true);
  const std::vector<xcb_window_t> top = children_of(c, screen->root);
  std::vector<xcb_window_t> clients;
  for (const xcb_window_t window : top) {
    if (!wm_state) break;
    if (const auto client = client_below(c, window, *wm_state)) clients.push_back(*client);
  }
  // No window manager marks client windows: the root's children are the top-level windows.
  if (clients.empty()) clients = top;

  for (const xcb_window_t window : clients) {
    if (owner(window) != pid) continue;
    const auto value = cardinal(c, window, *property);
    if (!value || *value == 0) continue;
    // Still the same client's window: it may have gone and its id been given to another.
    if (owner(window) != pid) continue;
    return value;
  }
  return std::nullopt;
}

}  // namespace zel::os
