#include "process/single_instance/single_instance.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "os/file_system.h"
#include "os/user.h"
#include "process/single_instance/activation.h"
#include "support/temp_home.h"
#include "support/test_files.h"

extern char** environ;

namespace zel::process {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

TEST(InstanceNamesTest, CarryTheUserAndTheSessionAndRefuseAnotherUserIdForm) {
  const auto names = instance_names("uid:1000", "c2");
  ASSERT_TRUE(names.has_value());
  EXPECT_EQ(names->lock_name, "Corvane.Launcher.v1.uid:1000.c2");
  EXPECT_EQ(names->socket_name, "Corvane.Launcher.Activation.v1.uid:1000.c2");
  EXPECT_EQ(names->tray_icon_name, "zel-launcher-tray.uid:1000.c2.png");
  // Another session of the same user gets names of its own.
  EXPECT_NE(instance_names("uid:1000", "c3")->socket_name, names->socket_name);

  for (const std::string& sid : std::vector<std::string>{"", "uid:", "uid:10a0", "1000", "uid:" + std::string(181, '1')}) {
    SCOPED_TRACE(sid);
    ASSERT_FALSE(instance_names(sid, "2").has_value());
    EXPECT_EQ(instance_names(sid, "2").error(), SingleInstanceError::Identity);
  }
}

// The desktop names its session as it likes: every value gives names that are one file name each
// and short enough for a socket address, and two sessions never share them.
TEST(InstanceNamesTest, AnySessionIdGivesItsOwnPlainShortNames) {
  const std::string long_id(200, 'a');
  const std::string sessions[] = {
      "c2",          "ok.dot",       "ok_dot",    "okdot",        "../x",          "a/b",
      "",            "0",            "h0",        std::string("a\0b", 3), std::string(32, '1'),
      std::string(33, '1'), std::string(64, '1'), std::string(65, '1'), long_id,  long_id + "b",
      "\xD0\xB9",  "sp ace",
  };
  std::set<std::string> seen;
  for (const std::string& session : sessions) {
    SCOPED_TRACE(session);
    const auto names = instance_names("uid:4294967295", session);
    ASSERT_TRUE(names.has_value());
    const std::string part = names->lock_name.substr(std::string("Corvane.Launcher.v1.uid:4294967295.").size());
    EXPECT_TRUE(seen.insert(part).second) << "shared with another session: " << part;
    EXPECT_LE(part.size(), 33u);
    EXPECT_TRUE(std::ranges::all_of(part, [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_'; }))
        << part;
    EXPECT_TRUE(names->socket_name.ends_with(part) && names->tray_icon_name.ends_with(part + ".png"));
    // The socket's address names it through the held runtime folder.
    sockaddr_un address{};
    EXPECT_LT(("/proc/self/fd/99999/" + names->socket_name).size(), sizeof(address.sun_path));
  }
}

TEST(RuntimeFolderTest, UsesAnAbsoluteRuntimeFolderElseTheUsersCacheFolder) {
  zel::testing::TempHome home;
  const fs::path cache = home.cache();
  struct Case {
    const char* what;
    std::optional<std::string> runtime;
    std::optional<std::string> cache;
    std::optional<std::string> home;
    std::optional<fs::path> parent;  // none: no folder can be named
  };
  const Case cases[] = {
      {"runtime folder", home.runtime().string(), cache.string(), home.home().string(), home.runtime()},
      {"relative runtime folder", "relative/run", cache.string(), home.home().string(), cache},
      {"no runtime folder", std::nullopt, cache.string(), home.home().string(), cache},
      {"relative cache folder", std::nullopt, "relative/cache", home.home().string(), home.home() / ".cache"},
      {"home only", std::nullopt, std::nullopt, home.home().string(), home.home() / ".cache"},
      {"nothing absolute", std::nullopt, std::nullopt, "relative/home", std::nullopt},
  };
  const auto set = [](const char* name, const std::optional<std::string>& value) {
    if (value) ::setenv(name, value->c_str(), 1);
    else ::unsetenv(name);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    set("XDG_RUNTIME_DIR", c.runtime);
    set("XDG_CACHE_HOME", c.cache);
    set("HOME", c.home);
    const auto place = runtime_folder_place();
    ASSERT_EQ(place.has_value(), c.parent.has_value());
    if (!place) continue;
    EXPECT_EQ(place->parent, *c.parent);
    EXPECT_EQ(place->name, "zel-launcher");
  }
}

class SingleInstanceTest : public ::testing::Test {
 protected:
  fs::path folder() const { return home_.runtime() / "zel-launcher"; }
  InstanceNames names() const { return *instance_names(os::current_user_sid(), os::current_session_id()); }
  fs::path lock_path() const { return folder() / names().lock_name; }
  fs::path socket_path() const { return folder() / names().socket_name; }

  // Whether another open file description could take the instance lock now.
  bool lock_is_free() const {
    os::UniqueFd fd(::open(lock_path().c_str(), O_RDWR | O_CLOEXEC));
    if (!fd) return false;
    auto taken = os::LinuxFileSystem::instance().try_lock(fd.get());
    return taken && *taken;
  }

  zel::testing::TempHome home_;
};

TEST_F(SingleInstanceTest, ALaterStartHandsItsRequestToTheFirstAndTheNextStartAfterItWins) {
  auto first = acquire_single_instance();
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(std::holds_alternative<SingleInstanceGuard>(*first));
  auto& guard = std::get<SingleInstanceGuard>(*first);
  EXPECT_TRUE(guard.owned());
  auto receiver = guard.take_activation_receiver();
  ASSERT_TRUE(receiver);
  EXPECT_EQ(zel::testing::mode_of(folder()), 0700u);
  EXPECT_EQ(zel::testing::mode_of(lock_path()), 0600u);

  const auto began = Steady::now();
  auto second = acquire_single_instance();
  ASSERT_TRUE(second.has_value());
  EXPECT_TRUE(std::holds_alternative<SecondInstance>(*second));
  EXPECT_LT(Steady::now() - began, 2s);
  EXPECT_TRUE(receiver->receive(Steady::now() + 1s).has_value());

  guard.release();
  EXPECT_FALSE(guard.owned());
  EXPECT_TRUE(lock_is_free());
  auto next = acquire_single_instance();
  ASSERT_TRUE(next.has_value());
  EXPECT_TRUE(std::holds_alternative<SingleInstanceGuard>(*next));
}

enum class Shape { Absent, Folder, File, Link };

// Lays out what a start finds at a name: a folder or file of the given mode, or a link to a
// private one beside it; owned by another user when asked (root only).
void lay_out(const fs::path& path, Shape shape, mode_t mode, bool foreign) {
  switch (shape) {
    case Shape::Absent:
      return;
    case Shape::Folder:
      fs::create_directory(path);
      ::chmod(path.c_str(), mode);
      break;
    case Shape::File:
      zel::testing::write_file(path, "", mode);
      break;
    case Shape::Link: {
      const fs::path target = path.string() + ".target";
      fs::create_directory(target);
      ::chmod(target.c_str(), 0700);
      fs::create_symlink(target, path);
      break;
    }
  }
  if (foreign) {
    ASSERT_EQ(::lchown(path.c_str(), zel::testing::kOtherUid, zel::testing::kOtherUid), 0);
  }
}

TEST_F(SingleInstanceTest, RefusesAFolderOrLockFileThatIsNotTheUsersAlone) {
  struct Case {
    const char* what;
    Shape folder;
    mode_t folder_mode;
    Shape lock;
    mode_t lock_mode;
    bool foreign_folder = false;
    bool foreign_lock = false;
  };
  const Case cases[] = {
      {"folder open to others", Shape::Folder, 0755, Shape::Absent, 0},
      {"folder is a link", Shape::Link, 0, Shape::Absent, 0},
      {"folder is a file", Shape::File, 0600, Shape::Absent, 0},
      {"lock file readable by others", Shape::Folder, 0700, Shape::File, 0644},
      {"lock file is a link", Shape::Folder, 0700, Shape::Link, 0},
      {"lock file is a folder", Shape::Folder, 0700, Shape::Folder, 0700},
      {"folder of another user", Shape::Folder, 0700, Shape::Absent, 0, true, false},
      {"lock file of another user", Shape::Folder, 0700, Shape::File, 0600, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if ((c.foreign_folder || c.foreign_lock) && !zel::testing::can_give_files_away()) continue;
    for (const auto& entry : fs::directory_iterator(home_.runtime())) fs::remove_all(entry.path());
    lay_out(folder(), c.folder, c.folder_mode, c.foreign_folder);
    lay_out(lock_path(), c.lock, c.lock_mode, c.foreign_lock);
    auto outcome = acquire_single_instance();
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error(), SingleInstanceError::AccessCheck);
  }
}

// Without a runtime folder, what another user made in the shared temporary folder under the names
// a launcher could pick there (a folder of theirs, one open to all) never keeps this user's
// launcher from starting: the lock lives in the user's own cache folder, made when a fresh home
// has none, and a later start still finds the first.
TEST_F(SingleInstanceTest, WithoutARuntimeFolderAFolderOthersMadeInTmpLocksNobodyOut) {
  ::unsetenv("XDG_RUNTIME_DIR");
  fs::remove_all(home_.cache());
  const fs::path taken = "/tmp/zel-launcher-" + std::to_string(::geteuid());
  std::error_code ec;
  const bool made_here = fs::create_directory(taken, ec);
  if (made_here) {
    ::chmod(taken.c_str(), 0777);
    if (zel::testing::can_give_files_away()) {
      ASSERT_EQ(::lchown(taken.c_str(), zel::testing::kOtherUid, zel::testing::kOtherUid), 0);
    }
  }
  struct RemoveAfter {
    fs::path path;
    ~RemoveAfter() {
      if (!path.empty()) fs::remove_all(path);
    }
  } remove_after{made_here ? taken : fs::path()};

  auto first = acquire_single_instance();
  ASSERT_TRUE(first.has_value()) << kSingleInstanceErrorWords.to_string(first.error());
  ASSERT_TRUE(std::holds_alternative<SingleInstanceGuard>(*first));
  const fs::path own = home_.cache() / "zel-launcher";
  EXPECT_EQ(zel::testing::mode_of(home_.cache()), 0700u);
  EXPECT_EQ(zel::testing::mode_of(own), 0700u);
  EXPECT_TRUE(fs::exists(own / names().lock_name));
  EXPECT_FALSE(fs::exists(taken / names().lock_name));

  auto second = acquire_single_instance();
  ASSERT_TRUE(second.has_value());
  EXPECT_TRUE(std::holds_alternative<SecondInstance>(*second));
}

TEST_F(SingleInstanceTest, AStaleSocketIsReplacedAndAListenerThatCannotStartReleasesTheLock) {
  fs::create_directory(folder());
  ::chmod(folder().c_str(), 0700);
  {
    os::UniqueFd stale(::socket(AF_UNIX, SOCK_SEQPACKET, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", socket_path().c_str());
    ASSERT_EQ(::bind(stale.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  }
  {
    auto first = acquire_single_instance();
    ASSERT_TRUE(first.has_value()) << kSingleInstanceErrorWords.to_string(first.error());
    ASSERT_TRUE(std::holds_alternative<SingleInstanceGuard>(*first));
  }

  // A name the listener cannot free: the start fails, and the lock is not left held.
  fs::create_directories(socket_path() / "occupied");
  auto blocked = acquire_single_instance();
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error(), SingleInstanceError::Listener);
  EXPECT_TRUE(lock_is_free());
}

// The probe program, started as the launcher would be, with pipes on its standard streams.
class Probe {
 public:
  Probe() {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    char* argv[] = {const_cast<char*>(ZEL_SINGLE_INSTANCE_PROBE), nullptr};
    if (::posix_spawn(&pid_, ZEL_SINGLE_INSTANCE_PROBE, &actions, nullptr, argv, environ) != 0)
      throw std::runtime_error("spawn");
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    input_.reset(in[1]);
    output_.reset(out[0]);
    pidfd_.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
  }
  ~Probe() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // The next line the probe prints, or nothing by the deadline.
  std::optional<std::string> line(std::chrono::milliseconds within) {
    const auto deadline = Steady::now() + within;
    for (;;) {
      if (auto end = buffered_.find('\n'); end != std::string::npos) {
        std::string line = buffered_.substr(0, end);
        buffered_.erase(0, end + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now());
      pollfd p{output_.get(), POLLIN, 0};
      if (left <= 0ms || ::poll(&p, 1, static_cast<int>(left.count())) != 1) return std::nullopt;
      char chunk[256];
      const ssize_t n = ::read(output_.get(), chunk, sizeof(chunk));
      if (n <= 0) return std::nullopt;
      buffered_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // The exit code once the probe ended within the limit.
  std::optional<int> exit_code(std::chrono::milliseconds within) {
    pollfd p{pidfd_.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(within.count())) != 1) return std::nullopt;
    int status = 0;
    if (::waitpid(pid_, &status, 0) != pid_) return std::nullopt;
    pid_ = -1;
    return WIFEXITED(status) ? std::optional(WEXITSTATUS(status)) : std::nullopt;
  }

  void close_input() { input_.reset(); }
  void kill_hard() { ::kill(pid_, SIGKILL); }

 private:
  pid_t pid_ = -1;
  os::UniqueFd input_, output_, pidfd_;
  std::string buffered_;
};

TEST(SingleInstanceProcessTest, ASecondStartHandsOverAndAfterAKillTheNextStartIsFirst) {
  zel::testing::TempHome home;
  Probe first;
  ASSERT_EQ(first.line(5s), "first");

  const auto began = Steady::now();
  Probe second;
  EXPECT_EQ(second.exit_code(3s), 0);
  EXPECT_LT(Steady::now() - began, 2s);
  EXPECT_EQ(first.line(1s), "show");
  EXPECT_EQ(first.line(100ms), std::nullopt);

  first.kill_hard();
  ASSERT_TRUE(first.exit_code(2s) == std::nullopt);  // killed, not exited
  Probe next;
  EXPECT_EQ(next.line(5s), "first") << "a socket left by the killed instance must not fail the start";
  next.close_input();
  EXPECT_EQ(next.exit_code(3s), 0);
}

// XDG_SESSION_ID for the probes started while it lives, the previous value back afterwards.
class SessionVariable {
 public:
  explicit SessionVariable(const std::string& value) {
    if (const char* old = ::getenv("XDG_SESSION_ID")) saved_ = old;
    ::setenv("XDG_SESSION_ID", value.c_str(), 1);
  }
  ~SessionVariable() {
    if (saved_) ::setenv("XDG_SESSION_ID", saved_->c_str(), 1);
    else ::unsetenv("XDG_SESSION_ID");
  }

 private:
  std::optional<std::string> saved_;
};

// Without an audit session the desktop's variable names the session, and the desktop may set it
// to anything: the launcher still starts, and sessions that differ only past a length a cut would
// keep still run a launcher each.
TEST(SingleInstanceProcessTest, AnUnusualSessionIdStartsTheLauncherAndTwoSuchSessionsRunOneEach) {
  std::string audit;
  std::ifstream("/proc/self/sessionid") >> audit;
  if (audit != os::kNoAuditSession) GTEST_SKIP() << "this kernel gives the process audit session " << audit;
  zel::testing::TempHome home;
  const std::string long_id(100, 's');
  std::vector<std::unique_ptr<Probe>> probes;
  for (const std::string& session : {std::string("ok.dot"), long_id, long_id + "2"}) {
    SCOPED_TRACE(session);
    const SessionVariable variable(session);
    probes.push_back(std::make_unique<Probe>());
    EXPECT_EQ(probes.back()->line(5s), "first");
  }
  // A second start in one of those sessions still finds its first.
  {
    const SessionVariable variable(long_id);
    Probe again;
    EXPECT_EQ(again.exit_code(3s), 0);
    EXPECT_EQ(probes[1]->line(1s), "show");
  }
  for (auto& probe : probes) {
    probe->close_input();
    EXPECT_EQ(probe->exit_code(3s), 0);
  }
}

// A start whose tries timed out behind a busy listener leaves its requests in the backlog with
// nobody waiting for them; only requests whose client still waits show the window.
TEST(SingleInstanceProcessTest, RequestsOfClientsThatGaveUpAreNotDelivered) {
  zel::testing::TempHome home;
  Probe first;
  ASSERT_EQ(first.line(5s), "first");
  const auto names = *instance_names(os::current_user_sid(), os::current_session_id());
  const os::UniqueFd folder(::open((home.runtime() / "zel-launcher").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(folder);
  const ActivationEndpoint endpoint{folder.get(), names.socket_name};

  // A client that connects and stays silent holds the listener on its first step, so the ones
  // behind it wait in the backlog; they send their request and give up before it is taken.
  auto holder = connect_activation_socket(endpoint);
  ASSERT_TRUE(holder);
  for (int i = 0; i < 6; ++i) {
    auto gone = connect_activation_socket(endpoint);
    ASSERT_TRUE(gone);
    ASSERT_EQ(::send(gone->get(), kActivationRequest.data(), kActivationRequest.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(kActivationRequest.size()));
  }
  // A wrong request lets the listener go on to the backlog. Refused sending means the listener
  // gave up on the silent client first (its own 2 s limit), and the order above is not known.
  if (::send(holder->get(), "x", 1, MSG_NOSIGNAL) != 1) GTEST_SKIP() << "the listener was not held";

  Probe second;
  EXPECT_EQ(second.exit_code(5s), 0);
  first.close_input();
  std::vector<std::string> lines;
  while (auto line = first.line(5s)) lines.push_back(*line);
  EXPECT_EQ(first.exit_code(5s), 0);
  EXPECT_EQ(lines, std::vector<std::string>{"show"});
}

}  // namespace
}  // namespace zel::process
