// The demo platform program as ./dev.sh run starts it, driven by the launcher's own code over TLS
// with the demo's certificate authority: the core (zel-core-host) signs in with the account,
// reads the library and the profile; the install job's download fetches the feed and the
// artifact and accepts them under the values the platform hands the demo launcher; the fake game
// starts and ends on request; and a stop leaves nothing behind for the demo launcher to pick up. A
// sign-in the core keeps holds when the platform starts again, and the walkthrough video's
// stand-in is served where the demo launcher's values say.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "demo_state.h"
#include "lib/host_process.h"
#include "records/parsed_value.h"
#include "update/artifact_download.h"
#include "update/release_manifest.h"
#include "support/eventually.h"
#include "support/temp_home.h"
#include "support/waits.h"
#include "support/test_files.h"

// Runs real processes and talks to them as the launcher would. `spawn` starts a program with its
// output in a file, `exit_status` reaps it, and `dota2` joins the two for one short command. Two
// of the tests get a serving platform through `RunningPlatform`, while the first starts and stops
// its own. In each case the appearance of `launcher.json` in the demo folder is taken as the sign
// that the platform is up, and its values lead to the ports, keys and certificate file. Account,
// folder and logs live under a `TempHome` of the test, so a folder is shared only between runs
// inside one test.
extern char** environ;

namespace zel::demo {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::read_file;

// `args` is taken by value because `argv` points into its strings, which must live until
// `posix_spawn` returns. No PATH search is made, so `args[0]` has to be a path.
pid_t spawn(std::vector<std::string> args, const fs::path& output) {
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Must follow the open above: descriptor 2 becomes a copy of the file just opened as 1, so
  // errors land in the same file in order.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // `posix_spawn` returns its error number instead of setting `errno`, and `pid` means nothing
  // then.
  if (spawned != 0) throw std::runtime_error("spawn " + args[0]);
  return pid;
}

int exit_status(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  // An end by signal gives -1, so a caller that expects 0 also rules out a process simply killed
  // by its SIGTERM.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs `zel-demo-platform dota2 <word>` to its end; its one line of output.
std::string dota2(const fs::path& folder, const fs::path& scratch, const std::string& word) {
  // Each run truncates `scratch`, and it is read only after the exit, so the text is complete and
  // from this run alone. Error output is in it too, and would break the exact comparisons.
  const pid_t pid = spawn({ZEL_DEMO_PLATFORM, "dota2", word, "--folder", folder.string()}, scratch);
  EXPECT_EQ(exit_status(pid), 0);
  return read_file(scratch);
}

// The kernel ends `comm` with a newline. Comparing the name as well as the pid keeps a reused
// number from passing for the game.
bool named_dota2(pid_t pid) { return read_file("/proc/" + std::to_string(pid) + "/comm") == "dota2\n"; }

TEST(DemoProgram, ServesTheLauncherCoreAndTheFakeGame) {
  testing::TempHome home;
  const fs::path folder = home.root() / "demo";
  fs::create_directories(folder);
  const pid_t platform = spawn({ZEL_DEMO_PLATFORM, "serve", "--folder", folder.string()}, home.root() / "platform.log");
  const fs::path config = folder / "launcher.json";
  ASSERT_TRUE(testing::wait_file_exists(config, std::chrono::steady_clock::now() + 60s))
      << read_file(home.root() / "platform.log");
  const auto launcher = nlohmann::json::parse(read_file(config));
  // The temporary stream closes at the end of this statement, so the file is fully written before
  // the core is started on it.
  std::ofstream(home.root() / "host.json")
      << nlohmann::json{{"platformBase", launcher["platformBase"]}, {"caFile", launcher["caFile"]}}.dump();
  // Read from the folder the platform already serves; the sign-in below succeeds only if both hold
  // the same account.
  const DemoAccount account = load_or_create_demo_state(folder).account;

  {
    testing::HostProcess host(ZEL_CORE_HOST, home.root() / "host.json", home.root() / "host.err");
    // The counter lives in the lambda, and `login` uses it by reference, so requests get 1, 2, 3,
    // 4 across both. With no answer in 60 seconds the result is a null value.
    auto call = [&, id = 0](const std::string& command, const nlohmann::json& args) mutable {
      host.send(nlohmann::json{{"id", ++id}, {"cmd", command}, {"args", args}, {"label", "launcher"}}.dump());
      auto answer = host.answer(id, 60s);
      return answer ? answer->line : nlohmann::json();
    };
    auto login = [&](const std::string& password) {
      return call("launcher_login", {{"request", {{"email", account.email}, {"password", password}}}});
    };
    // The wrong password goes first, so the next line also shows that a denied attempt does not
    // block the right one.
    EXPECT_EQ(login(account.password + "x")["value"]["status"], "denied");
    EXPECT_EQ(login(account.password)["value"]["status"], "ready");
    const auto library = call("product_library_read", nlohmann::json::object());
    EXPECT_EQ(library["value"]["status"], "ready") << library.dump();
    EXPECT_EQ(library["value"]["library"]["products"][0]["productKey"], "corvane-overlay");
    const auto profile = call("launcher_account_workspace", {{"request", {{"operation", "profile"}}}});
    EXPECT_EQ(profile["value"]["email"], account.email) << profile.dump();
  }

  {
    const auto source =
        update::build_release_source(launcher["feedUrl"].get<std::string>(), launcher["artifactBaseUrl"].get<std::string>(),
                                     launcher["artifactPublicKey"].get<std::string>(), update::kMaxArtifactBytes);
    ASSERT_TRUE(source.has_value());
    const update::DownloadTransport transport{update::artifact_https_client(launcher["caFile"].get<std::string>())};
    auto fetch = [&](const std::string& url, std::uint64_t cap) {
      return update::artifact_fetch(transport, {.url = url, .expected_length = cap, .overall_limit = 60s});
    };
    // The feed's size is not known beforehand, so 1 << 20 (1,048,576 bytes) is given as room; the
    // artifact's length comes from the manifest below.
    const auto feed_bytes = fetch(launcher["feedUrl"].get<std::string>(), 1 << 20);
    ASSERT_TRUE(feed_bytes.has_value());
    const auto feed = update::feed_release_from_document(
        std::string_view(reinterpret_cast<const char*>(feed_bytes->data()), feed_bytes->size()), *source);
    ASSERT_TRUE(feed.has_value());
    const auto manifest = update::release_manifest_from_feed(feed->version, feed->signature, feed->document);
    ASSERT_TRUE(manifest.has_value());
    update::ManifestKey key;
    const std::string point = launcher["manifestKeyPoint"].get<std::string>();
    // Two hex digits make one byte: for "04ff", i = 0 reads "04" as 4 and i = 1 reads "ff" as 255.
    // A text that runs out early throws; digits past the last byte are ignored.
    for (std::size_t i = 0; i < key.point.size(); ++i)
      key.point[i] = static_cast<std::uint8_t>(std::stoul(point.substr(2 * i, 2), nullptr, 16));
    key.key_id = launcher["manifestKeyId"].get<std::string>();
    EXPECT_TRUE(update::release_manifest_verify_signature(*manifest, key));
    const auto artifact = fetch(feed->download_url, manifest->artifact.byte_length);
    ASSERT_TRUE(artifact.has_value());
    EXPECT_TRUE(update::verify_artifact_bytes(*source, *manifest, *artifact));
  }

  const std::string started = dota2(folder, home.root() / "dota2.out", "start");
  // The pid is the last word of the line: text ending in " 4321\n" gives 4321, as `stol` stops at
  // the newline.
  const auto at = started.rfind(' ');
  ASSERT_NE(at, std::string::npos) << started;
  const pid_t game = static_cast<pid_t>(std::stol(started.substr(at + 1)));
  EXPECT_TRUE(named_dota2(game));
  // The whole line is compared, pid included, so a second game under another pid would fail here.
  EXPECT_EQ(dota2(folder, home.root() / "dota2.out", "start"), started);  // one game at a time
  EXPECT_EQ(dota2(folder, home.root() / "dota2.out", "stop"), "dota2 is not running\n");
  // Checked without waiting, so `stop` may return only once the game is gone. An ended process
  // that nobody has reaped still shows its name in /proc and would fail this.
  EXPECT_FALSE(named_dota2(game));

  // A game still running dies with the platform.
  const std::string again = dota2(folder, home.root() / "dota2.out", "start");
  const pid_t second = static_cast<pid_t>(std::stol(again.substr(again.rfind(' ') + 1)));
  EXPECT_TRUE(named_dota2(second));
  ::kill(platform, SIGTERM);
  EXPECT_EQ(exit_status(platform), 0);
  // A leftover file would satisfy the next start's wait at once, with the values of a platform
  // that has ended.
  EXPECT_FALSE(fs::exists(config));
  // The game is no child of this test, so `waitpid` cannot be used on it.
  EXPECT_TRUE(testing::wait_process_ended(second, std::chrono::steady_clock::now() + 60s));
}

TEST(DemoOverlay, WithoutAnXDisplayItRunsWindowlessUntilEndedAndWritesNothingBesideItself) {
  // As a launcher installs it: alone in a folder, with no behaviour file anywhere above.
  testing::TempHome home;
  const fs::path folder = home.root() / "install";
  fs::create_directories(folder);
  const fs::path program = folder / "corvane-overlay.exe";
  // The copy keeps the file's permissions, so it can still be executed.
  fs::copy_file(ZEL_DEMO_OVERLAY, program);
  std::string path = program.string();
  char* argv[] = {path.data(), nullptr};
  // An empty environment, hence no DISPLAY; `spawn` would pass on the test's own.
  char* no_display[] = {nullptr};
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv, no_display), 0);
  // Waiting in pause() (system call 34) rather than ended with a failure.
  const fs::path syscall = "/proc/" + std::to_string(pid) + "/syscall";
  // Polled because the program is still loading just after the spawn. The space after 34 keeps
  // calls such as 340 from matching.
  EXPECT_TRUE(testing::eventually([&] { return read_file(syscall).starts_with("34 "); })) << read_file(syscall);
  // Looked at while the program waits, so whatever its start-up wrote would already be there.
  EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(folder), {}), std::vector<fs::path>{program});
  ::kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // Needs the raw status, since `exit_status` turns every signal into -1.
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
}

// The platform started as ./dev.sh run starts it, until `stop()`; its values for the launcher.
struct RunningPlatform {
  RunningPlatform(const fs::path& folder, const fs::path& log)
      : pid(spawn({ZEL_DEMO_PLATFORM, "serve", "--folder", folder.string()}, log)) {
    const fs::path config = folder / "launcher.json";
    if (!testing::wait_file_exists(config, std::chrono::steady_clock::now() + 60s)) {
      // A constructor cannot use a fatal assertion, so the failure is recorded and `values` stays
      // null for the test to check.
      ADD_FAILURE() << read_file(log);
      return;
    }
    values = nlohmann::json::parse(read_file(config));
  }
  ~RunningPlatform() { stop(); }
  void stop() {
    // A second call, such as the destructor's after an explicit stop, does nothing. Without this
    // guard `kill` would get -1, which signals every process the user may signal.
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    EXPECT_EQ(exit_status(pid), 0);
    pid = -1;
  }
  pid_t pid;
  nlohmann::json values;
};

TEST(DemoProgram, AKeptSignInHoldsWhenThePlatformStartsAgain) {
  testing::TempHome home;
  const fs::path folder = home.root() / "demo";
  fs::create_directories(folder);
  const DemoAccount account = load_or_create_demo_state(folder).account;
  // One run of the demo: the platform, and the core against it with the launcher's own files.
  auto status_after = [&](int run, const std::function<void(testing::HostProcess&)>& act) {
    RunningPlatform platform(folder, home.root() / ("platform" + std::to_string(run) + ".log"));
    std::ofstream(home.root() / "host.json")
        << nlohmann::json{{"platformBase", platform.values["platformBase"]}, {"caFile", platform.values["caFile"]}}.dump();
    testing::HostProcess host(ZEL_CORE_HOST, home.root() / "host.json", home.root() / "host.err");
    act(host);
    // Id 99 stays clear of the id 1 that the first run's `act` uses.
    host.send(R"({"id":99,"cmd":"launcher_initialize","args":{},"label":"launcher"})");
    const auto answer = host.answer(99, 60s);
    return answer ? answer->line["value"]["status"] : nlohmann::json();
  };
  EXPECT_EQ(status_after(1,
                         [&](testing::HostProcess& host) {
                           host.send(nlohmann::json{{"id", 1},
                                                    {"cmd", "launcher_login"},
                                                    {"args", {{"request", {{"email", account.email}, {"password", account.password}}}}},
                                                    {"label", "launcher"}}
                                         .dump());
                           const auto login = host.answer(1, 60s);
                           // Returns from this lambda only; the status request that follows is
                           // still sent.
                           ASSERT_TRUE(login);
                           EXPECT_EQ(login->line["value"]["status"], "ready");
                         }),
            "ready");
  // The next run, on a new port with a new certificate authority, renews the kept session.
  EXPECT_EQ(status_after(2, [](testing::HostProcess&) {}), "ready");
}

TEST(DemoProgram, ServesTheWalkthroughVideoStandInAtTheMediaOrigin) {
  testing::TempHome home;
  const fs::path folder = home.root() / "demo";
  fs::create_directories(folder);
  RunningPlatform platform(folder, home.root() / "platform.log");
  // Null when the platform did not come up, and the conversion to a string below would then throw.
  ASSERT_TRUE(platform.values.is_object());
  const std::string origin = platform.values["mediaOrigin"];
  EXPECT_TRUE(origin.starts_with("http://127.0.0.1:")) << origin;
  // No certificate file is given, as the media origin is plain http on loopback.
  const update::DownloadTransport transport{update::artifact_https_client({})};
  const auto clip = update::artifact_fetch(
      transport, {.url = origin + "/media/corvane-overlay-v6.mp4", .expected_length = 1 << 20, .overall_limit = 60s});
  ASSERT_TRUE(clip.has_value());
  const std::string expected = read_file(ZEL_DEMO_MEDIA_CLIP);
  // Built with an explicit size because video bytes may contain zeros, at which a plain C string
  // would end.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(clip->data()), clip->size()), expected);
}

}  // namespace
}  // namespace zel::demo
