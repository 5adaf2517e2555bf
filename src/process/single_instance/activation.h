// The activation socket: how a later start of the launcher asks the running one to show its
// window. The running instance listens on a message-mode Unix socket in its private runtime
// folder, on its own thread "zel-launcher-activation"; a client sends one fixed request and
// waits for one fixed answer. The listener serves its clients side by side, each for a short time
// at most, so an idle or slow client never holds back another's hand-over. It never blocks on the
// window side: it hands each accepted request to a bounded channel and refuses (no answer) when
// that channel is full.
// request_activation blocks its caller up to 2 s; a listener is started and stopped by one owner.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "core/channel.h"
#include "core/clock.h"
#include "core/result.h"
#include "os/background_thread.h"
#include "os/unique_fd.h"
#include "os/user.h"
#include "process/single_instance/single_instance_error.h"

namespace zel::process {

// The exact bytes on the wire, without a terminator, compared byte for byte. The request names
// the login session of the start that sends it, as its launcher names that session in its files
// (os::session_file_name): what the listener reads of the sender may not tell its session (no
// audit session, no session unit), and then the sender's own word decides.
std::string activation_request(std::string_view session_id);
inline constexpr std::string_view kActivationAnswer = R"({"activationVersion":1,"outcome":"accepted"})";

// Whether a client of our user runs in our login session `session_id`, judged by what any process
// of the user may read of it (os::SessionPlace) and never by its environment, which a client that
// keeps itself from others (as the launcher does) hides: its audit session when it has one; else
// the login session its control group names, when that is ours as we name it or as our own
// control group places us; else its request, which named our session already.
bool peer_in_session(const os::SessionPlace& peer, const os::SessionPlace& own, std::string_view session_id);

// A request to show the window; it carries nothing.
struct ShowRequest {};
using ActivationChannel = Channel<ShowRequest>;

// Show requests that may wait for the window side before further ones are refused.
inline constexpr std::size_t kActivationCapacity = 8;

inline constexpr std::string_view kActivationThreadName = "zel-launcher-activation";

// Where the socket lives: the runtime folder, held open, and the socket's name in it. The
// folder descriptor is borrowed; it must stay open while the endpoint is used.
struct ActivationEndpoint {
  int folder_fd = -1;
  std::string_view socket_name;
};

// A client connection to the endpoint's socket, not yet used; the errno value when connecting
// fails (no listener, a full backlog, a name too long for a socket address).
Result<os::UniqueFd, int> connect_activation_socket(const ActivationEndpoint& endpoint);

// Sends the show request of session `session_id` and waits for the answer, for 2 s in all on the
// clock's steady time. A try connects, sends the request once and waits for the answer until then:
// a listener slower than it should be still gets one request from this start, never two. Only a
// try that found no listener or that the listener refused (it hangs up without an answer) is
// followed by another, 20 ms later. True once a try got exactly the answer bytes.
bool request_activation(const ActivationEndpoint& endpoint, std::string_view session_id, const Clock& clock);

struct StartedListener;

// The running listener. Dropping it (or stop()) sets the stop flag, wakes the thread and joins
// it; the thread then removes its socket and closes the activation channel, so the window side
// sees that no more requests will come.
class ActivationListener {
 public:
  ~ActivationListener();
  ActivationListener(const ActivationListener&) = delete;
  ActivationListener& operator=(const ActivationListener&) = delete;

  void stop();

 private:
  friend Result<StartedListener, SingleInstanceError> start_activation_listener(const ActivationEndpoint&,
                                                                               std::string, std::string);
  ActivationListener() = default;

  os::UniqueFd wake_;  // an eventfd the thread waits on beside its socket, so a stop is seen at once
  os::BackgroundThread thread_;
};

struct StartedListener {
  std::unique_ptr<ActivationListener> listener;
  std::shared_ptr<ActivationChannel> receiver;  // the window side's end of the activation channel
};

// Starts the thread "zel-launcher-activation", which removes a socket left at the endpoint's name
// by an instance that ended without cleaning up (the caller holds the instance lock, so nobody
// else can own it), binds and checks a new one, and then serves clients that run as user_sid in
// session_id. Waits up to 2 s for the thread to report ready; a thread that reports failure, or
// stays silent, is stopped and the start fails with Listener.
Result<StartedListener, SingleInstanceError> start_activation_listener(const ActivationEndpoint& endpoint,
                                                                      std::string user_sid,
                                                                      std::string session_id);

}  // namespace zel::process
