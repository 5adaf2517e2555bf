// zel-demo-platform: the demo's stand-in for the maker's platform, on loopback over HTTPS with a
// throw-away certificate authority, and the fake game process the launcher watches for.
//
//   zel-demo-platform serve [--folder DIR] [--port N] [--overlay FILE] [--build-size BYTES[K|M]] [--hold-build]
//       Serves until SIGINT or SIGTERM. Writes DIR/launcher.json for zel-launcher-demo (address,
//       certificate authority, catalog, release values, the walkthrough video's origin) and logs
//       one line per request. With --build-size the published build is the overlay program padded
//       with zero bytes to that size (the program still runs), so that an install takes long enough
//       to watch each of its phases (at most 128M, the largest build the launcher takes). With
//       --hold-build each download of the build stops halfway until `build release`: an install
//       stays in progress, however fast the machine, until whoever watches it has seen enough.
//   zel-demo-platform account [--folder DIR]
//       Prints the demo account (made on the first run and kept in DIR).
//   zel-demo-platform dota2 start|stop|status [--folder DIR]
//       Starts or ends the fake "dota2" process through the running platform.
//   zel-demo-platform build release [--folder DIR]
//       Lets the held downloads of the build go on, now and from then on (see --hold-build).
//
// DIR defaults to the demo folder of this build.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config/app_config.h"
#include "demo_platform.h"
#include "demo_release.h"
#include "demo_state.h"
#include "support/loopback_server.h"
#include "support/named_process.h"

namespace {

namespace fs = std::filesystem;
using namespace zel::demo;

struct Arguments {
  std::string command;
  std::vector<std::string> words;
  fs::path folder = ZEL_DEMO_FOLDER;
  std::uint16_t port = 0;
  fs::path overlay = ZEL_DEMO_OVERLAY_PROGRAM;
  fs::path media = ZEL_DEMO_MEDIA_FOLDER;
  std::uint64_t build_size = 0;
  bool hold_build = false;
};

// "300M" and the like: a count of bytes with an optional binary suffix; nullopt when it is none.
std::optional<std::uint64_t> parse_size(const std::string& text) {
  std::size_t used = 0;
  std::uint64_t value = 0;
  try {
    value = std::stoull(text, &used);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  const std::string suffix = text.substr(used);
  if (suffix.empty()) return value;
  if (suffix == "K") return value << 10;
  if (suffix == "M") return value << 20;
  return std::nullopt;
}

std::optional<Arguments> parse(int argc, char** argv) {
  if (argc < 2) return std::nullopt;
  Arguments args;
  args.command = argv[1];
  for (int i = 2; i < argc; ++i) {
    const std::string word = argv[i];
    const bool has_value = i + 1 < argc;
    if (word == "--folder" && has_value) {
      args.folder = argv[++i];
    } else if (word == "--port" && has_value) {
      args.port = static_cast<std::uint16_t>(std::stoul(argv[++i]));
    } else if (word == "--overlay" && has_value) {
      args.overlay = argv[++i];
    } else if (word == "--build-size" && has_value) {
      const auto size = parse_size(argv[++i]);
      // The launcher takes no build larger than 128 MiB.
      if (!size || *size > (std::uint64_t{128} << 20)) return std::nullopt;
      args.build_size = *size;
    } else if (word == "--hold-build") {
      args.hold_build = true;
    } else if (word.starts_with("--")) {
      return std::nullopt;
    } else {
      args.words.push_back(word);
    }
  }
  return args;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

fs::path control_socket(const fs::path& folder) { return folder / "control.sock"; }

sockaddr_un socket_address(const fs::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.string().size() >= sizeof address.sun_path) throw std::runtime_error("the demo folder's path is too long");
  std::strcpy(address.sun_path, path.c_str());
  return address;
}

// The fake game: a process whose kernel name is "dota2", started and ended on request.
class FakeGame {
 public:
  std::string command(const std::string& line) {
    std::lock_guard lock(mutex_);
    if (line == "dota2 start") {
      if (!game_) game_.emplace("dota2");
      return "dota2 runs as pid " + std::to_string(game_->pid());
    }
    if (line == "dota2 stop") {
      game_.reset();
      return "dota2 is not running";
    }
    if (line == "dota2 status") return game_ ? "dota2 runs as pid " + std::to_string(game_->pid()) : "dota2 is not running";
    return "unknown command";
  }

 private:
  std::mutex mutex_;
  std::optional<zel::testing::NamedProcess> game_;
};

// Answers one line per connection on the control socket until the socket is shut down.
void serve_control(int listener, const std::function<std::string(const std::string&)>& answer) {
  for (;;) {
    const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    std::string line;
    char c;
    while (line.size() < 64 && ::read(connection, &c, 1) == 1 && c != '\n') line += c;
    const std::string text = answer(line) + "\n";
    (void)!::write(connection, text.data(), text.size());
    ::close(connection);
  }
}

void write_private(const fs::path& path, const std::string& text) {
  const fs::path temporary = path.string() + ".new";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
  }
  fs::permissions(temporary, fs::perms::owner_read | fs::perms::owner_write);
  fs::rename(temporary, path);
}

int serve(const Arguments& args) {
  // Signals are taken by sigwait below; every thread started from here on inherits the mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  const DemoState state = load_or_create_demo_state(args.folder);
  // What the servers' handlers use comes first: the servers, declared after it, stop their threads
  // before it is destroyed.
  DemoPlatform platform(state.account);
  std::mutex log;
  const std::string clip = read_file(args.media / "walkthrough-clip.mp4");
  zel::testing::LoopbackServer server(zel::testing::LoopbackServer::Mode::https, args.port);
  std::string overlay = read_file(args.overlay);
  if (overlay.size() < args.build_size) overlay.resize(args.build_size, '\0');
  // The same release at every start: a launcher's install of it stays that release's.
  const DemoRelease release = make_demo_release(state, overlay, server.base_url(), args.folder);
  // The sessions outlive the run, like the account: a launcher's kept sign-in still holds after the
  // next ./dev.sh run.
  const fs::path sessions_file = args.folder / "sessions.json";
  platform.keep_sessions(fs::exists(sessions_file) ? read_file(sessions_file) : std::string(),
                         [sessions_file](const std::string& text) { write_private(sessions_file, text); });
  platform.serve_file(std::string(kDemoFeedPath), "application/json", release.feed);
  platform.serve_file(release.artifact_path, "application/octet-stream", release.artifact);
  platform.serve_file(std::string(kDemoLauncherFeedPath), "application/json", release.launcher_feed);
  server.set_fallback([&](const RecordedRequest& request) {
    Reply reply = platform.handle(request);
    if (args.hold_build && request.method == "GET" && reply.status == 200 &&
        request.target.substr(0, request.target.find('?')) == release.artifact_path)
      reply.stall_after = reply.body.size() / 2;
    std::lock_guard lock(log);
    // The path only: bodies and headers carry passwords and tokens.
    std::printf("%s %s -> %d\n", request.method.c_str(), request.target.substr(0, request.target.find('?')).c_str(),
                reply.status);
    std::fflush(stdout);
    return reply;
  });

  // The walkthrough video of the demo's interface: the interface tests' stand-in clip, over plain
  // http on loopback (the window's media player takes only http(s), and trusts no throw-away
  // certificate authority).
  zel::testing::LoopbackServer media(zel::testing::LoopbackServer::Mode::plain_http);
  media.set_fallback([&](const RecordedRequest& request) {
    Reply reply;
    if (request.method != "GET" || request.target != zel::config::kWalkthroughVideoPath) {
      reply.status = 404;
    } else {
      reply.headers = {{"Content-Type", "video/mp4"}};
      reply.body = clip;
    }
    std::lock_guard lock(log);
    std::printf("media %s %s -> %d\n", request.method.c_str(), request.target.c_str(), reply.status);
    std::fflush(stdout);
    return reply;
  });

  FakeGame game;
  const fs::path socket_path = control_socket(args.folder);
  fs::remove(socket_path);
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_un address = socket_address(socket_path);
  if (listener < 0 || ::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 4) != 0)
    throw std::runtime_error("cannot open the control socket " + socket_path.string());
  const std::function<std::string(const std::string&)> answer = [&](const std::string& line) {
    if (line != "build release") return game.command(line);
    server.release_stalls();
    return std::string("build released");
  };
  std::thread control(serve_control, listener, std::cref(answer));

  const nlohmann::ordered_json launcher{
      {"platformBase", server.base_url() + "/"},
      {"caFile", server.ca_file().string()},
      {"catalog", release.catalog},
      {"feedUrl", server.base_url() + std::string(kDemoFeedPath)},
      {"artifactBaseUrl", server.base_url() + std::string(kDemoArtifactFolder)},
      {"artifactPublicKey", release.artifact_public_key},
      {"manifestKeyPoint", release.manifest_key_point},
      {"manifestKeyId", release.manifest_key_id},
      {"launcherEndpoint", server.base_url()},
      {"launcherPublicKey", release.artifact_public_key},
      {"mediaOrigin", media.base_url()},
  };
  const fs::path config = args.folder / "launcher.json";
  write_private(config, launcher.dump(2) + "\n");
  std::printf("demo platform: %s (the overlay %s)\n", server.base_url().c_str(), args.overlay.c_str());
  std::fflush(stdout);

  int received = 0;
  sigwait(&signals, &received);
  fs::remove(config);
  ::shutdown(listener, SHUT_RDWR);
  control.join();
  ::close(listener);
  fs::remove(socket_path);
  return 0;
}

int account(const Arguments& args) {
  const DemoState state = load_or_create_demo_state(args.folder);
  std::printf("e-mail:   %s\npassword: %s\n", state.account.email.c_str(), state.account.password.c_str());
  return 0;
}

// Sends the line "COMMAND WORD" to the running platform and prints its answer.
int control(const Arguments& args) {
  const bool game = args.command == "dota2";
  const std::string word = args.words.size() == 1 ? args.words[0] : std::string();
  if (game ? word != "start" && word != "stop" && word != "status" : word != "release")
    throw std::runtime_error(game ? "usage: zel-demo-platform dota2 start|stop|status"
                                  : "usage: zel-demo-platform build release");
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_un address = socket_address(control_socket(args.folder));
  if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    throw std::runtime_error("the demo platform is not running (start it with ./dev.sh run)");
  const std::string line = args.command + " " + word + "\n";
  (void)!::write(fd, line.data(), line.size());
  std::string answer;
  char c;
  while (::read(fd, &c, 1) == 1) {
    answer += c;
    if (c == '\n') break;
  }
  ::close(fd);
  std::fputs(answer.c_str(), stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const auto args = parse(argc, argv);
  if (!args) {
    std::fprintf(stderr,
                 "usage: zel-demo-platform serve [--folder DIR] [--port N] [--overlay FILE] [--build-size BYTES[K|M]]"
                 " [--hold-build]\n"
                 "       zel-demo-platform account [--folder DIR]\n"
                 "       zel-demo-platform dota2 start|stop|status [--folder DIR]\n"
                 "       zel-demo-platform build release [--folder DIR]\n");
    return 2;
  }
  try {
    if (args->command == "serve") return serve(*args);
    if (args->command == "account") return account(*args);
    if (args->command == "dota2" || args->command == "build") return control(*args);
    std::fprintf(stderr, "zel-demo-platform: unknown command %s\n", args->command.c_str());
    return 2;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "zel-demo-platform: %s\n", e.what());
    return 1;
  }
}
