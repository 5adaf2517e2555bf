#include "process/single_instance/activation.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>
#include <span>

#include "os/file_system.h"
#include "os/local_socket.h"
#include "os/poll_until.h"
#include "os/user.h"

namespace zel::process {

namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

constexpr auto kHandOverLimit = 2s;
constexpr auto kRetryPause = 20ms;
constexpr auto kReadyLimit = 2s;
// How long a client has, from its acceptance, to send its request and take its answer. A start
// sends its request at once; one that is slower, or a connection that sends nothing, is hung up
// on (a start then tries again). Clients are served side by side, so this bounds only what one
// client costs, never how long another waits.
constexpr auto kClientLimit = 1s;
// The clients served at once; beyond that the one that has waited longest is hung up on.
constexpr std::size_t kMostClients = 32;
constexpr std::size_t kReadBufferSize = 128;
constexpr int kBacklog = 8;

// The socket is named through the held folder ("/proc/self/fd/N/name"), so binding and
// connecting reach the folder that was checked, whatever its path has become, and the address
// stays short however deep the runtime folder lies.
enum class Wait { Ready, TimedOut, Woken, Failed };

// Waits until fd is ready for `events`, the deadline passes, or wake_fd (when given) turns
// readable. Without a deadline nothing but those two ends the wait: no timer wakes the thread.
Wait wait_for(int fd, short events, std::optional<SteadyClock::time_point> deadline, int wake_fd = -1) {
  for (;;) {
    if (deadline && SteadyClock::now() >= *deadline) return Wait::TimedOut;
    pollfd fds[2] = {{fd, events, 0}, {wake_fd, POLLIN, 0}};
    const int ready = os::poll_until(std::span(fds, wake_fd >= 0 ? 2 : 1), deadline);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return Wait::Failed;
    }
    if (ready == 0) continue;  // the loop re-checks the deadline
    if (wake_fd >= 0 && (fds[1].revents & POLLIN)) return Wait::Woken;
    return (fds[0].revents & events) ? Wait::Ready : Wait::Failed;
  }
}

// Reads one message into a 128-byte buffer and compares it byte for byte: a longer message
// arrives cut to 128 bytes and so differs as well.
bool receive_exactly(int fd, std::string_view expected) {
  std::array<char, kReadBufferSize> buffer{};
  ssize_t n;
  do {
    n = ::recv(fd, buffer.data(), buffer.size(), 0);
  } while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(expected.size()) && ::memcmp(buffer.data(), expected.data(), expected.size()) == 0;
}

bool send_message(int fd, std::string_view message) {
  ssize_t n;
  do {
    n = ::send(fd, message.data(), message.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(message.size());
}

// One try: connect, send the request once, and wait for the answer until the hand-over's
// deadline. A listener that takes its time (a busy machine, a client before this one) is waited
// for rather than asked again: each request it takes shows the window once more.
bool try_activation(const ActivationEndpoint& endpoint, std::string_view request, SteadyClock::time_point deadline,
                    const Clock& clock) {
  auto connection = connect_activation_socket(endpoint);
  if (!connection || !send_message(connection->get(), request)) return false;
  for (;;) {
    // The socket is waited on in real time, for no longer than the clock says is left.
    const auto left = deadline - clock.steady_now();
    if (left <= SteadyClock::duration::zero()) return false;
    switch (wait_for(connection->get(), POLLIN, SteadyClock::now() + left)) {
      case Wait::Ready:
        return receive_exactly(connection->get(), kActivationAnswer);
      case Wait::TimedOut:
        continue;
      default:
        return false;  // hung up without an answer: refused
    }
  }
}

// What the listener thread works with; it lives on that thread.
struct ListenerWork {
  os::UniqueFd folder;
  std::string socket_name;
  std::string user_sid;
  std::string session_id;
  std::string request;       // the request of a start in session_id
  os::SessionPlace own;      // where this process stands, to judge a client's place by
  std::shared_ptr<ActivationChannel> sender;
  std::shared_ptr<Channel<bool>> ready;
  int wake_fd;

  ActivationEndpoint endpoint() const { return {folder.get(), socket_name}; }
};

// Replaces whatever a previous instance left at the name with a fresh socket of ours alone.
os::UniqueFd open_listening_socket(const ListenerWork& work) {
  const char* name = work.socket_name.c_str();
  os::FileSystem& fs = os::LinuxFileSystem::instance();
  if (auto removed = fs.unlinkat(work.folder.get(), name, 0); !removed && removed.error().code != ENOENT) return {};
  auto bound = os::bind_local_socket(work.folder.get(), work.socket_name);
  if (!bound) return {};
  os::UniqueFd fd = std::move(*bound);
  // The folder is the user's alone already; the socket itself is narrowed too, and checked.
  if (!fs.fchmodat(work.folder.get(), name, 0600)) return {};
  const auto st = fs.fstatat(work.folder.get(), name);
  if (!st || !S_ISSOCK(st->st_mode) || st->st_uid != os::effective_uid() || (st->st_mode & 07777) != 0600) return {};
  if (::listen(fd.get(), kBacklog) != 0) return {};
  return fd;
}

// Same user, by the kernel's credentials of the peer at connect time; then the same login
// session, by what the user may read of that peer.
bool peer_is_ours(int client, const ListenerWork& work) {
  ucred peer{};
  socklen_t length = sizeof(peer);
  if (::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || length != sizeof(peer)) return false;
  if ("uid:" + std::to_string(peer.uid) != work.user_sid) return false;
  return peer_in_session(os::session_place_of_process(peer.pid), work.own, work.session_id);
}

// Whether the client has closed its end. A start that gave up (its 2 s were over, or it was
// ended) leaves what it sent readable in the backlog; showing the window for it would answer
// nobody, and a later start of the user's would show it once more.
bool client_has_gone(int client) {
  pollfd p{client, POLLRDHUP, 0};
  int ready;
  do {
    ready = ::poll(&p, 1, 0);
  } while (ready < 0 && errno == EINTR);
  return ready != 0 && (ready < 0 || (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0);
}

// One client being served: accepted, then read from and answered as it gets ready, until its time
// is over.
struct Client {
  os::UniqueFd fd;
  SteadyClock::time_point until;
  bool answering = false;  // its request was delivered; the answer waits for room to be sent
};

enum class Step { Waiting, Done };

// Takes the client as far as it is ready to go, without waiting: its request, the checks, the
// delivery and the answer. A refusal at any step sends nothing back (the client tries again on its
// own); a request is delivered only while its client still waits for the answer.
Step serve_client(Client& client, const ListenerWork& work) {
  const int fd = client.fd.get();
  if (!client.answering) {
    std::array<char, kReadBufferSize> buffer{};
    ssize_t n;
    do {
      n = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Step::Waiting;
    // A longer message arrives cut to 128 bytes and so differs as well.
    if (n != static_cast<ssize_t>(work.request.size()) || ::memcmp(buffer.data(), work.request.data(), work.request.size()) != 0)
      return Step::Done;
    if (!peer_is_ours(fd, work) || client_has_gone(fd)) return Step::Done;
    if (!work.sender->try_send(ShowRequest{})) return Step::Done;  // full or closed: the window side is behind
    client.answering = true;
  }
  ssize_t n;
  do {
    n = ::send(fd, kActivationAnswer.data(), kActivationAnswer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) ? Step::Waiting : Step::Done;
}

void serve_activation_socket(const ListenerWork& work, const std::atomic<bool>& stop) {
  os::UniqueFd listening = open_listening_socket(work);
  if (!listening) {
    discard_failure(work.ready->try_send(false), "a starter that gave up reads no answer");
    return;
  }
  discard_failure(work.ready->try_send(true), "a starter that gave up reads no answer");
  // Every client is watched at once, beside the socket and the stop's wake; between clients the
  // thread sleeps until one connects or the stop comes, with no timer.
  std::vector<Client> clients;
  std::vector<pollfd> watched;
  while (!stop.load(std::memory_order_acquire)) {
    watched.assign({{listening.get(), POLLIN, 0}, {work.wake_fd, POLLIN, 0}});
    std::optional<SteadyClock::time_point> until;
    for (const Client& client : clients) {
      watched.push_back({client.fd.get(), static_cast<short>(client.answering ? POLLOUT : POLLIN), 0});
      until = until ? std::min(*until, client.until) : client.until;
    }
    const int ready = os::poll_until(watched, until);
    if (ready < 0 && errno != EINTR) break;
    if (ready > 0 && (watched[1].revents & POLLIN)) continue;  // the stop's wake
    const auto now = SteadyClock::now();
    std::size_t at = 0;
    std::erase_if(clients, [&](Client& client) {
      const pollfd& entry = watched[2 + at++];
      if (entry.revents != 0 && serve_client(client, work) == Step::Done) return true;
      return now >= client.until;
    });
    if (ready <= 0 || !(watched[0].revents & POLLIN)) continue;
    // Whoever connected meanwhile: served at once where the request is there already.
    for (;;) {
      Client client{os::UniqueFd(::accept4(listening.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)),
                    SteadyClock::now() + kClientLimit};
      if (!client.fd) break;
      if (serve_client(client, work) == Step::Done) continue;
      if (clients.size() == kMostClients) clients.erase(clients.begin());
      clients.push_back(std::move(client));
    }
  }
  clients.clear();
  listening.reset();
  // The instance lock is still held here, so the name is still ours to remove.
  discard_failure(os::LinuxFileSystem::instance().unlinkat(work.folder.get(), work.socket_name.c_str(), 0),
                  "the next instance replaces whatever is left at the name");
}

void activation_listener_main(const ListenerWork& work, const std::atomic<bool>& stop) {
  // The sending side goes away with this thread however it ends: a start still waiting hears
  // "not ready", and the window side sees the channel closed once it has taken what was queued.
  struct CloseChannels {
    const ListenerWork& work;
    ~CloseChannels() {
      work.ready->close();
      work.sender->close();
    }
  } close_channels{work};
  serve_activation_socket(work, stop);
}

}  // namespace

std::string activation_request(std::string_view session_id) {
  return R"({"activationVersion":1,"action":"show","session":")" + os::session_file_name(session_id) + R"("})";
}

bool peer_in_session(const os::SessionPlace& peer, const os::SessionPlace& own, std::string_view session_id) {
  if (!peer.audit.empty()) return peer.audit == session_id;
  if (!peer.login.empty()) return peer.login == session_id || peer.login == own.login;
  return true;
}

Result<os::UniqueFd, int> connect_activation_socket(const ActivationEndpoint& endpoint) {
  return os::connect_local_socket(endpoint.folder_fd, endpoint.socket_name);
}

bool request_activation(const ActivationEndpoint& endpoint, std::string_view session_id, const Clock& clock) {
  if (endpoint.socket_name.empty() || endpoint.socket_name.find('\0') != std::string_view::npos) return false;
  const std::string request = activation_request(session_id);
  const auto deadline = clock.steady_now() + kHandOverLimit;
  for (;;) {
    if (try_activation(endpoint, request, deadline, clock)) return true;
    const auto now = clock.steady_now();
    if (now >= deadline) return false;
    std::this_thread::sleep_for(std::min<SteadyClock::duration>(kRetryPause, deadline - now));
  }
}

ActivationListener::~ActivationListener() { stop(); }

void ActivationListener::stop() {
  if (!thread_.running()) return;
  thread_.request_stop();
  const std::uint64_t one = 1;
  (void)!::write(wake_.get(), &one, sizeof(one));
  thread_.stop_and_join();
}

Result<StartedListener, SingleInstanceError> start_activation_listener(const ActivationEndpoint& endpoint,
                                                                      std::string user_sid,
                                                                      std::string session_id) {
  std::unique_ptr<ActivationListener> listener(new ActivationListener());
  listener->wake_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  os::UniqueFd folder(::fcntl(endpoint.folder_fd, F_DUPFD_CLOEXEC, 0));
  if (!listener->wake_ || !folder) return unexpected(SingleInstanceError::Listener);

  auto channel = std::make_shared<ActivationChannel>(kActivationCapacity);
  auto ready = std::make_shared<Channel<bool>>(1);
  std::string request = activation_request(session_id);
  auto work = std::make_shared<const ListenerWork>(ListenerWork{std::move(folder), std::string(endpoint.socket_name),
                                                                 std::move(user_sid), std::move(session_id),
                                                                 std::move(request), os::own_session_place(), channel,
                                                                 ready, listener->wake_.get()});
  auto thread = os::BackgroundThread::start(
      std::string(kActivationThreadName),
      [work](const std::atomic<bool>& stop) { activation_listener_main(*work, stop); });
  if (!thread) return unexpected(SingleInstanceError::Listener);
  listener->thread_ = std::move(*thread);

  auto answer = ready->receive(SteadyClock::now() + kReadyLimit);
  if (!answer || !*answer) {
    listener->stop();
    return unexpected(SingleInstanceError::Listener);
  }
  return StartedListener{std::move(listener), std::move(channel)};
}

}  // namespace zel::process
