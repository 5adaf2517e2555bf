#include "process/single_instance/activation.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "os/user.h"
#include "support/eventually.h"
#include "support/temp_home.h"
#include "support/test_files.h"
#include "support/thread_names.h"

namespace zel::process {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

constexpr std::string_view kSocketName = "activation.test";

// What a raw client hears: the answer's bytes, or nothing when the listener hung up without one.
std::optional<std::string> answer_to(int fd, std::string_view request) {
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
    return std::nullopt;
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 5000) != 1) return std::nullopt;
  char buffer[256];
  const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
  if (n <= 0) return std::nullopt;
  return std::string(buffer, static_cast<std::size_t>(n));
}

// A clock that moves on by `step` every time it is read, and remembers the first and last
// times it gave out.
class SteppingClock final : public Clock {
 public:
  explicit SteppingClock(std::chrono::milliseconds step) : step_(step) {}
  SteadyTime steady_now() const override {
    const SteadyTime now = next_;
    next_ += step_;
    if (!first_) first_ = now;
    last_ = now;
    return now;
  }
  SystemTime system_now() const override { return SystemTime{}; }
  std::optional<SteadyTime> first_read() const { return first_; }
  SteadyTime last_read() const { return last_; }

 private:
  std::chrono::milliseconds step_;
  mutable SteadyTime next_{};
  mutable std::optional<SteadyTime> first_;
  mutable SteadyTime last_{};
};

// A clock that stands still until released, and is then far past any deadline it gave out.
class HeldClock final : public Clock {
 public:
  SteadyTime steady_now() const override { return released_ ? start_ + std::chrono::hours(1) : start_; }
  SystemTime system_now() const override { return SystemTime{}; }
  void release() { released_ = true; }

 private:
  const SteadyTime start_ = std::chrono::steady_clock::now();
  std::atomic<bool> released_ = false;
};

class ActivationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(folder_path());
    ::chmod(folder_path().c_str(), 0700);
    folder_.reset(::open(folder_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(folder_);
  }

  fs::path folder_path() const { return home_.runtime() / "activation"; }
  static std::string session() { return os::current_session_id(); }
  ActivationEndpoint endpoint() const { return {folder_.get(), kSocketName}; }

  StartedListener start(std::string sid = os::current_user_sid(), std::string session = os::current_session_id()) {
    auto started = start_activation_listener(endpoint(), std::move(sid), std::move(session));
    EXPECT_TRUE(started.has_value());
    return started ? std::move(*started) : StartedListener{};
  }

  std::optional<std::string> raw_exchange(std::string_view request) {
    auto fd = connect_activation_socket(endpoint());
    if (!fd) return std::nullopt;
    return answer_to(fd->get(), request);
  }

  zel::testing::TempHome home_;
  os::UniqueFd folder_;
};

TEST_F(ActivationTest, StartsReadyServesAndStopsPromptlyUnderItsThreadName) {
  const auto began = Steady::now();
  auto started = start();
  ASSERT_TRUE(started.listener);
  EXPECT_LT(Steady::now() - began, 2s);
  EXPECT_TRUE(zel::testing::thread_named(kActivationThreadName.substr(0, 15)));

  struct stat st {};
  ASSERT_EQ(::lstat((folder_path() / kSocketName).c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  EXPECT_TRUE(request_activation(endpoint(), session(), SystemClock::instance()));
  EXPECT_TRUE(started.receiver->receive(Steady::now() + 1s).has_value());

  const auto stopping = Steady::now();
  started.listener->stop();
  EXPECT_LT(Steady::now() - stopping, 2s);
  // The sending side is gone and so is the socket: a later start cannot mistake it for a live one.
  EXPECT_EQ(started.receiver->receive(Steady::now() + 1s).error(), SyncError::Closed);
  EXPECT_FALSE(fs::exists(fs::symlink_status(folder_path() / kSocketName)));
  EXPECT_FALSE(request_activation(endpoint(), session(), SystemClock::instance()));
}

// Between clients the listener sleeps until one connects or it is stopped: no timer wakes an
// idle launcher's thread, and a client is still served at once.
TEST_F(ActivationTest, WaitsForTheNextClientWithoutATimer) {
  auto started = start();
  ASSERT_TRUE(started.listener);
  const std::string_view thread = kActivationThreadName.substr(0, 15);
  for (int client = 0; client < 2; ++client) {
    EXPECT_TRUE(zel::testing::eventually([&] { return zel::testing::thread_sleeps_without_timer(thread); }))
        << "blocked in: " << ::testing::PrintToString(zel::testing::thread_blocked_in(thread));
    EXPECT_TRUE(request_activation(endpoint(), session(), SystemClock::instance()));
    EXPECT_TRUE(started.receiver->receive(Steady::now() + 5s).has_value());
  }
  started.listener->stop();  // the stop's wake alone ends the wait
  EXPECT_FALSE(zel::testing::thread_named(thread));
}

TEST_F(ActivationTest, AnswersOnlyTheExactRequest) {
  auto started = start();
  ASSERT_TRUE(started.listener);
  const std::string request = activation_request(session());
  EXPECT_EQ(request,
            R"({"activationVersion":1,"action":"show","session":")" + os::session_file_name(session()) + R"("})");
  struct Case {
    const char* what;
    std::string bytes;
  };
  const Case refused[] = {
      {"trailing line feed", request + "\n"},
      {"version 2", activation_request(session()).replace(21, 1, "2")},
      {"another session named", activation_request(session() + "1")},
      {"no session named", R"({"activationVersion":1,"action":"show"})"},
      {"129 bytes", request + std::string(129 - request.size(), ' ')},
      {"one byte short", request.substr(0, request.size() - 1)},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(raw_exchange(c.bytes), std::nullopt);
  }
  const auto answer = raw_exchange(request);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->size(), 44u);
  EXPECT_EQ(*answer, kActivationAnswer);
  // Only the accepted request reached the window side.
  EXPECT_TRUE(started.receiver->receive(Steady::now() + 1s).has_value());
  EXPECT_EQ(started.receiver->receive(Steady::now() + 50ms).error(), SyncError::TimedOut);
}

TEST_F(ActivationTest, RefusesAClientOfAnotherUserOrSession) {
  struct Case {
    const char* what;
    std::string sid;
    std::string session;
  };
  const Case cases[] = {
      {"another user", "uid:" + std::to_string(os::effective_uid() + 1), session()},
      {"another session", os::current_user_sid(), session() + "1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto started = start(c.sid, c.session);
    ASSERT_TRUE(started.listener);
    // The client names its own session, as a start of it does.
    EXPECT_EQ(raw_exchange(activation_request(session())), std::nullopt);
    EXPECT_EQ(started.receiver->receive(Steady::now() + 50ms).error(), SyncError::TimedOut);
  }
}

// A client's session is judged by what any process of the user may read of it, since a launcher
// keeps its environment to itself: its audit session where it has one, else the login session
// its control group names, else its own word (the session its request named, ours).
TEST(PeerSessionTest, IsJudgedByTheAuditSessionThenTheLoginUnitThenTheRequest) {
  struct Case {
    const char* what;
    os::SessionPlace peer;
    os::SessionPlace own;
    std::string session;
    bool ours;
  };
  const Case cases[] = {
      {"the same audit session", {"5", ""}, {"5", ""}, "5", true},
      {"another audit session", {"6", ""}, {"5", ""}, "5", false},
      {"an audit session the desktop's name does not match", {"6", ""}, {"", ""}, "c7", false},
      {"an audit session that decides over the login unit", {"6", "5"}, {"5", "5"}, "5", false},
      {"the login unit we name our session by", {"", "c7"}, {"", ""}, "c7", true},
      {"the login unit we run in ourselves", {"", "3"}, {"", "3"}, "0", true},
      {"another login unit", {"", "4"}, {"", "3"}, "c7", false},
      {"another login unit than the one we name", {"", "4"}, {"", ""}, "c7", false},
      {"nothing to read: the request decides", {"", ""}, {"", "3"}, "c7", true},
      {"nothing to read of either", {"", ""}, {"", ""}, "0", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(peer_in_session(c.peer, c.own, c.session), c.ours);
  }
}

// A client in an audit session other than ours gets no answer even when its request names our
// session: the kernel's word decides over the client's.
TEST_F(ActivationTest, RefusesAClientOfAnotherAuditSessionThatNamesOurs) {
  auto started = start();
  ASSERT_TRUE(started.listener);
  const std::string ours = session();
  const std::string request = activation_request(ours);
  const pid_t child = ::fork();
  if (child == 0) {
    // A login of its own, as a process outside any audit session may take one.
    const int login = ::open("/proc/self/loginuid", O_WRONLY);
    const std::string uid = std::to_string(::getuid());
    if (login < 0 || ::write(login, uid.data(), uid.size()) != static_cast<ssize_t>(uid.size())) ::_exit(2);
    char audit[16] = {};
    const int file = ::open("/proc/self/sessionid", O_RDONLY);
    if (file < 0 || ::read(file, audit, sizeof audit - 1) <= 0 || std::string(audit) == os::kNoAuditSession ||
        std::string(audit) == ours)
      ::_exit(2);
    auto fd = connect_activation_socket(endpoint());
    if (!fd) ::_exit(3);
    ::_exit(answer_to(fd->get(), request).has_value() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "a new audit session cannot be had here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: answered, 3: could not connect";
  EXPECT_EQ(started.receiver->receive(Steady::now() + 50ms).error(), SyncError::TimedOut);
}

// A listener slower than the client hoped (a busy machine, another client before this one) is
// waited for, not asked again: each request it takes would show the window once more.
TEST_F(ActivationTest, AClientWaitsForASlowListenerAndAsksOnce) {
  // The listener is the test's own socket, which reads the request and then watches whether the
  // client comes back with another before it answers.
  os::UniqueFd listening(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", (folder_path() / kSocketName).c_str());
  ASSERT_EQ(::bind(listening.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(::listen(listening.get(), 8), 0);

  // The client's clock stands still until the test is over: only an answer or a hang-up ends its
  // wait, however slow the machine.
  HeldClock held;
  auto client = std::async(std::launch::async, [&] { return request_activation(endpoint(), session(), held); });
  const struct Release {
    HeldClock& clock;
    ~Release() { clock.release(); }
  } release{held};
  const auto accept_within = [&](std::chrono::milliseconds limit) {
    pollfd p{listening.get(), POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(limit.count())) == 1
               ? os::UniqueFd(::accept4(listening.get(), nullptr, nullptr, SOCK_CLOEXEC))
               : os::UniqueFd();
  };
  os::UniqueFd first = accept_within(30s);
  ASSERT_TRUE(first);
  char buffer[256];
  ASSERT_EQ(::recv(first.get(), buffer, sizeof buffer, 0), static_cast<ssize_t>(activation_request(session()).size()));
  // A client that gave up on its first try would be back well within this.
  EXPECT_FALSE(accept_within(1s)) << "the client sent its request again";
  ASSERT_EQ(::send(first.get(), kActivationAnswer.data(), kActivationAnswer.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(kActivationAnswer.size()));
  EXPECT_TRUE(client.get());
}

// Connections that send nothing (a start that hung before its request, or another program of the
// user's) hold back no hand-over: the listener serves its clients side by side, so a start that
// asks after three such connections are there is answered within its own 2 s and its window
// shown, and the idle ones are hung up on, unanswered, once their short time is over. (The 2 s are
// the start's own, counted from its request, which comes once the three are connected; what it
// waits for is a few system calls of the listener, never another client's time. A listener that
// took the clients in turn would keep the start waiting for the idle ones' times first, well past
// its 2 s, however fast the machine.)
TEST_F(ActivationTest, IdleClientsHoldBackNoHandOver) {
  auto started = start();
  ASSERT_TRUE(started.listener);
  std::vector<os::UniqueFd> idle;
  for (int i = 0; i < 3; ++i) {
    auto connected = connect_activation_socket(endpoint());
    ASSERT_TRUE(connected.has_value()) << connected.error();
    idle.push_back(std::move(*connected));
  }
  EXPECT_TRUE(request_activation(endpoint(), session(), SystemClock::instance()));
  EXPECT_TRUE(started.receiver->receive(Steady::now() + 1s).has_value());
  for (const os::UniqueFd& connection : idle) {
    pollfd hung_up{connection.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&hung_up, 1, 60'000), 1);
    char byte;
    EXPECT_EQ(::recv(connection.get(), &byte, 1, MSG_DONTWAIT), 0);
  }
  EXPECT_EQ(started.receiver->receive(Steady::now() + 50ms).error(), SyncError::TimedOut);
}

TEST_F(ActivationTest, RefusesAProcessRunningAsAnotherUid) {
  if (!zel::testing::can_give_files_away()) GTEST_SKIP() << "needs root to run a client as another user";
  auto started = start();
  ASSERT_TRUE(started.listener);
  // Let the other user reach the socket at all, so that only the listener's own check stands in the way.
  for (const fs::path& folder : {home_.root(), home_.runtime(), folder_path()}) ::chmod(folder.c_str(), 0711);
  const fs::path socket_path = folder_path() / kSocketName;
  ::chmod(socket_path.c_str(), 0666);

  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(zel::testing::kOtherUid) != 0 ||
        ::setuid(zel::testing::kOtherUid) != 0)
      ::_exit(3);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", socket_path.c_str());
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) ::_exit(4);
    ::_exit(answer_to(fd, activation_request(os::current_session_id())).has_value() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: answered, 3: could not change user, 4: could not connect";
  EXPECT_EQ(started.receiver->receive(Steady::now() + 50ms).error(), SyncError::TimedOut);
}

TEST_F(ActivationTest, AnswersEightRequestsWhileTheWindowSideStallsAndNotTheNinth) {
  auto started = start();
  ASSERT_TRUE(started.listener);
  std::vector<std::future<bool>> clients;
  for (int i = 0; i < 9; ++i)
    clients.push_back(
        std::async(std::launch::async,
                   [this] { return request_activation(endpoint(), session(), SystemClock::instance()); }));
  int handed_over = 0;
  for (auto& client : clients) handed_over += client.get() ? 1 : 0;
  EXPECT_EQ(handed_over, 8);
  for (std::size_t i = 0; i < kActivationCapacity; ++i)
    EXPECT_TRUE(started.receiver->receive(Steady::now() + 1s).has_value());
  // Once the window side caught up, the next request is answered again.
  EXPECT_TRUE(request_activation(endpoint(), session(), SystemClock::instance()));
}

TEST_F(ActivationTest, AClientGivesUpAfterTwoSecondsWithoutAListener) {
  // Every look at the clock finds 50 ms more gone: the client's last look is the first that
  // finds the 2 s over, whatever the machine's speed.
  SteppingClock clock(50ms);
  EXPECT_FALSE(request_activation(endpoint(), session(), clock));
  ASSERT_TRUE(clock.first_read().has_value());
  const auto looked = clock.last_read() - *clock.first_read();
  EXPECT_GE(looked, 2s);
  EXPECT_LT(looked, 2s + 50ms);
}

TEST_F(ActivationTest, ReplacesASocketLeftBehindByAnInstanceThatDied) {
  {
    // Bound and never removed, as a killed instance leaves it: nobody listens there any more.
    os::UniqueFd stale(::socket(AF_UNIX, SOCK_SEQPACKET, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", (folder_path() / kSocketName).c_str());
    ASSERT_EQ(::bind(stale.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  }
  auto started = start();
  ASSERT_TRUE(started.listener);
  EXPECT_TRUE(request_activation(endpoint(), session(), SystemClock::instance()));
}

}  // namespace
}  // namespace zel::process
