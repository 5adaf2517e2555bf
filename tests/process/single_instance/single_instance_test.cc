#include "process/single_instance/single_instance.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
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
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "os/file_system.h"
#include "os/user.h"
#include "process/single_instance/activation.h"
#include "support/same_user_reader.h"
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

// The probe program, started as the launcher would be, with pipes on its standard streams. It
// runs as the user a launcher runs as (never root, who reads every process: see
// unprivileged_uid), and like the launcher keeps its memory and environment to itself.
class Probe {
 public:
  Probe() {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    const uid_t uid = zel::testing::unprivileged_uid();
    char* argv[] = {const_cast<char*>(ZEL_SINGLE_INSTANCE_PROBE), nullptr};
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      ::dup2(in[0], STDIN_FILENO);
      ::dup2(out[1], STDOUT_FILENO);
      if (!zel::testing::become_user_in_child(uid)) ::_exit(126);
      ::execve(argv[0], argv, environ);
      ::_exit(127);
    }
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

  // Every line until the probe's output ends (it ends once its input was closed).
  std::vector<std::string> lines_until_end(std::chrono::milliseconds within) {
    std::vector<std::string> lines;
    while (auto next = line(within)) lines.push_back(*next);
    return lines;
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
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  os::UniqueFd input_, output_, pidfd_;
  std::string buffered_;
};

// A fresh home for the probes, theirs: a test run as root hands it to the user they run as.
class ProbeHome {
 public:
  ProbeHome() {
    if (!zel::testing::give_tree_to_unprivileged(home_.root())) throw std::runtime_error("home not handed over");
  }
  const zel::testing::TempHome& home() const { return home_; }

 private:
  zel::testing::TempHome home_;
};

// XDG_SESSION_ID for the probes started while it lives (none for nullopt), the previous value
// back afterwards.
class SessionVariable {
 public:
  explicit SessionVariable(const std::optional<std::string>& value) {
    if (const char* old = ::getenv("XDG_SESSION_ID")) saved_ = old;
    if (value) ::setenv("XDG_SESSION_ID", value->c_str(), 1);
    else ::unsetenv("XDG_SESSION_ID");
  }
  ~SessionVariable() {
    if (saved_) ::setenv("XDG_SESSION_ID", saved_->c_str(), 1);
    else ::unsetenv("XDG_SESSION_ID");
  }

 private:
  std::optional<std::string> saved_;
};

// A thread of the test that stands in a login of its own as the kernel's audit sees it: a new
// audit session, or none. The kernel keeps the audit login per thread and hands it to the
// processes a thread starts, so what is started through run() runs in that login as the
// processes of one login do, and the rest of the test stays where it was. A thread outside any
// audit session may enter one unprivileged; leaving one takes root.
class AuditLogin {
 public:
  enum class Session { New, None };

  AuditLogin(Session session, uid_t login_uid) : thread_([this] { serve(); }) {
    run([&] {
      const std::string value = session == Session::New ? std::to_string(login_uid) : "4294967295";
      std::ofstream("/proc/thread-self/loginuid") << value;
      std::ifstream("/proc/thread-self/sessionid") >> audit_;
      const bool none = audit_ == os::kNoAuditSession;
      if (none != (session == Session::None))
        failure_ = "the kernel keeps this thread in audit session " + audit_ + (none ? " (none)" : "");
    });
  }
  ~AuditLogin() {
    {
      std::lock_guard lock(mutex_);
      ended_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }

  // Why the login could not be arranged on this machine; none when it stands.
  const std::optional<std::string>& failure() const { return failure_; }
  // The audit session id as the kernel shows it (4294967295: none).
  const std::string& audit() const { return audit_; }

  // Runs `work` on the login's thread and returns once it did.
  void run(const std::function<void()>& work) {
    std::unique_lock lock(mutex_);
    work_ = &work;
    changed_.notify_all();
    changed_.wait(lock, [&] { return work_ == nullptr; });
  }

 private:
  void serve() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [&] { return ended_ || work_ != nullptr; });
      if (work_ == nullptr) return;
      (*work_)();
      work_ = nullptr;
      changed_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  const std::function<void()>* work_ = nullptr;
  bool ended_ = false;
  std::string audit_;
  std::optional<std::string> failure_;
  std::thread thread_;
};

// A later start hands its request over to the first and shows its window once, whichever way
// the kernel and the desktop name the login: with or without an audit session, with or without
// the desktop's session variable. Both starts run as a user that is not root, and neither lets
// the other read its environment, as the launcher does.
TEST(SingleInstanceProcessTest, ASecondStartHandsOverInEveryKindOfLogin) {
  struct Case {
    const char* what;
    AuditLogin::Session audit;
    std::optional<std::string> variable;
  };
  const Case cases[] = {
      {"no audit session, the desktop names the session", AuditLogin::Session::None, "c7"},
      {"no audit session, nothing names it", AuditLogin::Session::None, std::nullopt},
      {"an audit session, the desktop names the session too", AuditLogin::Session::New, "c7"},
      {"an audit session alone", AuditLogin::Session::New, std::nullopt},
  };
  std::vector<std::string> not_arranged;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    AuditLogin login(c.audit, zel::testing::unprivileged_uid());
    if (login.failure()) {
      not_arranged.push_back(std::string(c.what) + ": " + *login.failure());
      continue;
    }
    ProbeHome home;
    const SessionVariable variable(c.variable);
    std::optional<Probe> first, second;
    login.run([&] { first.emplace(); });
    ASSERT_EQ(first->line(5s), "first");
    login.run([&] { second.emplace(); });
    EXPECT_EQ(second->exit_code(5s), 0) << "the second start did not hand over";
    first->close_input();
    EXPECT_EQ(first->lines_until_end(5s), std::vector<std::string>{"show"});
    EXPECT_EQ(first->exit_code(5s), 0);
  }
  if (not_arranged.size() == std::size(cases)) {
    GTEST_SKIP() << "no case could be arranged here";
  }
  for (const auto& why : not_arranged) std::printf("[ not here ] %s\n", why.c_str());
}

TEST(SingleInstanceProcessTest, ASecondStartHandsOverAndAfterAKillTheNextStartIsFirst) {
  ProbeHome home;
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

// Many starts at once keep the listener busy, so that each waits behind the others: every one
// hands over, and the window is shown once for each, never twice for one.
TEST(SingleInstanceProcessTest, StartsThatWaitBehindOthersAreEachShownOnce) {
  ProbeHome home;
  const SessionVariable variable("c7");
  Probe first;
  ASSERT_EQ(first.line(5s), "first");
  constexpr int kRounds = 3;
  constexpr std::size_t kAtOnce = kActivationCapacity;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::unique_ptr<Probe>> later;
    for (std::size_t i = 0; i < kAtOnce; ++i) later.push_back(std::make_unique<Probe>());
    for (auto& start : later) EXPECT_EQ(start->exit_code(10s), 0);
  }
  first.close_input();
  const auto lines = first.lines_until_end(5s);
  EXPECT_EQ(std::ranges::count(lines, std::string("show")), kRounds * static_cast<long>(kAtOnce));
  EXPECT_EQ(first.exit_code(5s), 0);
}

// Without an audit session the desktop's variable names the session, and the desktop may set it
// to anything: the launcher still starts, and sessions that differ only past a length a cut would
// keep still run a launcher each.
TEST(SingleInstanceProcessTest, AnUnusualSessionIdStartsTheLauncherAndTwoSuchSessionsRunOneEach) {
  std::string audit;
  std::ifstream("/proc/self/sessionid") >> audit;
  if (audit != os::kNoAuditSession) GTEST_SKIP() << "this kernel gives the process audit session " << audit;
  ProbeHome home;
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

// Starts that gave up before the listener took them (their time was over, or they were ended)
// leave their requests in the backlog with nobody waiting for them; only requests whose client
// still waits show the window. The first instance is stopped while they come and go, so that each
// has closed its end before the listener sees it.
TEST(SingleInstanceProcessTest, RequestsOfClientsThatGaveUpAreNotDelivered) {
  ProbeHome home;
  Probe first;
  ASSERT_EQ(first.line(5s), "first");
  const std::string session = os::current_session_id();
  const auto names = *instance_names("uid:" + std::to_string(zel::testing::unprivileged_uid()), session);
  const os::UniqueFd folder(
      ::open((home.home().runtime() / "zel-launcher").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(folder);
  const ActivationEndpoint endpoint{folder.get(), names.socket_name};
  const std::string request = activation_request(session);

  ASSERT_EQ(::kill(first.pid(), SIGSTOP), 0);
  siginfo_t stopped{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(first.pid()), &stopped, WSTOPPED | WNOWAIT), 0);
  // They connect as the probe's user, from a thread of that user.
  bool sent = true;
  ASSERT_TRUE(zel::testing::run_as_user(zel::testing::unprivileged_uid(), [&] {
    for (int i = 0; i < 6; ++i) {
      auto gone = connect_activation_socket(endpoint);
      sent = sent && gone &&
             ::send(gone->get(), request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
    }
  }));
  ASSERT_EQ(::kill(first.pid(), SIGCONT), 0);
  ASSERT_TRUE(sent);

  Probe second;
  EXPECT_EQ(second.exit_code(5s), 0);
  first.close_input();
  EXPECT_EQ(first.lines_until_end(5s), std::vector<std::string>{"show"});
  EXPECT_EQ(first.exit_code(5s), 0);
}

}  // namespace
}  // namespace zel::process
