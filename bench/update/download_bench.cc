// What a user pays to download and verify a release: the install job of a fresh zel-core-host
// (signed in, the feed read, the offer confirmed) until its artifact is verified and until it is
// staged, against the reference tools on the same bytes from the same loopback HTTPS server in the
// same run: `curl -o` to a file, then `openssl dgst -sha256`, then `minisign -V`, back to back.
// Each size is measured twice:
//   - from the test kit's fake platform (the server the tests use), against the three tools;
//   - from `openssl s_server -WWW` (a server several times faster), against the three tools and
//     against curl's transfer alone.
// Rounds interleave the launcher and its anchors (the order turns each round). Printed per size
// and server: min / median / max of each time and of each goal's ratio, the host's peak memory
// above what it held before the confirmation, and the load average before and after.
//
//   build/bench/update/download_bench [--host PATH] [--against PATH] [--sizes 16,64,128] [--rounds 8]
//
// --host runs another build's zel-core-host (the default is this build's); --against times a second
// build in the same rounds, from both servers, with its ratio to the first round by round (a before
// and after in one run). A missing tool skips the anchors that need it, and says so.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host_install.h"
#include "records/base64.h"
#include "scratch_run.h"
#include "support/fake_platform.h"
#include "support/test_files.h"
#include "support/test_releases.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Ms = std::chrono::duration<double, std::milli>;
using zel::testing::FakePlatform;
using zel::testing::Reply;

using zel::bench::bench_failed;
using zel::bench::Spread;
using zel::bench::spread;

double load_average() {
  double one = 0;
  std::ifstream("/proc/loadavg") >> one;
  return one;
}

bool on_path(const std::string& tool) {
  const char* path = std::getenv("PATH");
  std::stringstream folders(path != nullptr ? path : "");
  for (std::string folder; std::getline(folders, folder, ':');) {
    if (!folder.empty() && ::access((fs::path(folder) / tool).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// Runs a tool to its end, its output to /dev/null; false when it failed.
bool run_tool(std::vector<std::string> args, const fs::path& folder = {}) {
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  if (!folder.empty()) posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return false;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void write_file(const fs::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void write_decoded(const fs::path& path, std::string_view base64) {
  auto bytes = zel::records::base64_decode(base64);
  if (!bytes) bench_failed("a key or signature does not decode");
  write_file(path, std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
}

// `openssl s_server -WWW` serving a folder over TLS on a loopback port of its choosing.
class FastServer {
 public:
  FastServer(const fs::path& folder, const fs::path& cert, const fs::path& key) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) bench_failed("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
    std::vector<std::string> args{"openssl", "s_server", "-WWW", "-accept", "127.0.0.1:0", "-cert",
                                  cert.string(), "-key", key.string()};
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, "openssl", &actions, nullptr, argv.data(), environ) != 0) bench_failed("s_server");
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    // "ACCEPT 127.0.0.1:PORT" once it listens.
    std::string text;
    char buffer[256];
    while (text.find('\n', text.find("ACCEPT")) == std::string::npos) {
      const auto got = ::read(out[0], buffer, sizeof buffer);
      if (got <= 0) bench_failed("s_server did not start");
      text.append(buffer, static_cast<std::size_t>(got));
    }
    const auto at = text.find("127.0.0.1:", text.find("ACCEPT"));
    port_ = std::stoi(text.substr(at + 10));
    // It logs each connection: read on, or it would stop once the pipe is full.
    drain_ = std::thread([fd = out[0]] {
      char discard[4096];
      while (::read(fd, discard, sizeof discard) > 0) {
      }
      ::close(fd);
    });
  }
  ~FastServer() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    drain_.join();
  }
  FastServer(const FastServer&) = delete;
  FastServer& operator=(const FastServer&) = delete;

  std::string base_url() const { return "https://127.0.0.1:" + std::to_string(port_); }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  std::thread drain_;
};

// One install job of a fresh core host: the times from the confirmation to the job's "staging"
// (downloaded and verified) and past it (staged), and the host's peak memory above what it held
// before the confirmation.
struct JobFigures {
  double verified_ms = 0;
  double staged_ms = 0;
  double peak_mib = 0;
};

struct World {
  World(std::uint64_t size, const std::string& host, const std::string& against)
      : size(size), host(host), against(against) {
    std::string pattern = (fs::temp_directory_path() / "zel-download-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) bench_failed("mkdtemp");
    folder = pattern;
    // The catalog's fixture program (its version data names 0.2.15), padded to the size: the job
    // stages only an executable image of the release's version.
    std::string artifact = zel::testing::read_file(fs::path(ZEL_CATALOG_FIXTURES) / "program");
    if (artifact.size() > size) bench_failed("the fixture program is larger than the size");
    artifact += zel::testing::generated_bytes(artifact.size(), size - artifact.size());
    served = releases.make(artifact, 3, "0.2.15");
    // Served from memory by the fake platform, and from a file by s_server.
    Reply reply = Reply::sized(0);
    reply.generated_size.reset();
    reply.shared_body = std::make_shared<const std::string>(artifact);
    platform.route("GET", served.artifact_path, std::move(reply));
    platform.route("GET", served.feed_path, Reply::json(200, served.feed));
    platform.route_sign_in();
    fs::create_directories(folder / "www" / "corvane");
    write_file(folder / "www" / served.artifact_path.substr(1), artifact);
    // The same key and signature for minisign, as its own files.
    write_decoded(folder / "key.pub", releases.source().public_key);
    write_decoded(folder / "artifact.bin.minisig", served.manifest.detached_signature);
    // s_server's certificate, trusted beside the fake platform's authority.
    if (on_path("openssl") &&
        run_tool({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                  "-keyout", (folder / "server.key").string(), "-out", (folder / "server.pem").string(), "-days", "2",
                  "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"})) {
      fast.emplace(folder / "www", folder / "server.pem", folder / "server.key");
    }
    std::ofstream bundle(folder / "authorities.pem");
    bundle << platform.ca_pem();
    if (fast) bundle << zel::testing::read_file(folder / "server.pem");
  }
  ~World() {
    fast.reset();
    std::error_code ec;
    fs::remove_all(folder, ec);
  }

  std::string artifact_url(const std::string& base) const { return base + served.artifact_path; }

  JobFigures ours(const std::string& artifact_base, bool second = false) {
    // The feed always comes from the fake platform; it names the artifact on the server measured.
    const std::string feed_path = "/feed-" + std::to_string(feeds++) + ".json";
    platform.route("GET", feed_path,
                   Reply::json(200, releases.feed_document(served.manifest, artifact_url(artifact_base))));
    zel::bench::HostInstall install(second ? against : host, zel::bench::host_config(platform, releases, platform.base_url() + feed_path,
                                                                  artifact_base, folder / "authorities.pem"));
    const std::uint64_t rss_before = zel::bench::status_kib(install.pid(), "VmRSS");
    const auto start = install.confirm();
    JobFigures figures;
    std::optional<Clock::time_point> verified;
    // The job's state as the interface reads it, asked every 2 ms: "staging" follows the
    // verification, the next state the staged build.
    while (true) {
      const std::string state = install.state();
      const auto now = Clock::now();
      const bool past_verifying =
          !state.empty() && state != "checking" && state != "downloading" && state != "verifying";
      if (past_verifying && !verified) verified = now;
      if (past_verifying && state != "staging") {
        figures.verified_ms = Ms(*verified - start).count();
        figures.staged_ms = Ms(now - start).count();
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const std::uint64_t peak = zel::bench::status_kib(install.pid(), "VmHWM");
    figures.peak_mib = static_cast<double>(peak - std::min(rss_before, peak)) / 1024.0;
    return figures;
  }

  double tools(const std::string& base) {
    const std::string out = (folder / "artifact.bin").string();
    const auto start = Clock::now();
    if (!run_tool({"curl", "-s", "-f", "--cacert", (folder / "authorities.pem").string(), "-o", out,
                   artifact_url(base)}) ||
        !run_tool({"openssl", "dgst", "-sha256", out}) ||
        !run_tool({"minisign", "-V", "-q", "-p", (folder / "key.pub").string(), "-m", out}))
      bench_failed("a reference tool failed");
    const double took = Ms(Clock::now() - start).count();
    fs::remove(out);
    return took;
  }

  double transfer(const std::string& base) {
    const std::string out = (folder / "artifact.bin").string();
    const auto start = Clock::now();
    if (!run_tool({"curl", "-s", "-f", "--cacert", (folder / "authorities.pem").string(), "-o", out,
                   artifact_url(base)}))
      bench_failed("curl failed");
    const double took = Ms(Clock::now() - start).count();
    fs::remove(out);
    return took;
  }

  std::uint64_t size;
  std::string host;
  std::string against;  // empty: no second build
  fs::path folder;
  FakePlatform platform;
  zel::testing::TestReleases releases{platform};
  zel::testing::ServedRelease served;
  std::optional<FastServer> fast;
  int feeds = 0;
};

void print(const std::string& name, const std::vector<double>& values, const char* unit, const char* goal = "") {
  if (values.empty()) return;
  const Spread s = spread(values);
  std::printf("  %-46s %9.2f %9.2f %9.2f %-4s %s\n", name.c_str(), s.min, s.median, s.max, unit, goal);
}

std::vector<int> parse_sizes(const std::string& text) {
  std::vector<int> sizes;
  std::stringstream items(text);
  for (std::string item; std::getline(items, item, ',');) sizes.push_back(std::stoi(item));
  return sizes;
}

}  // namespace

int main(int argc, char** argv) {
  zel::bench::run_in_scratch("download_bench");
  std::string host = ZEL_CORE_HOST;
  std::string against;
  std::vector<int> sizes{16, 64, 128};
  int rounds = 8;
  const char* usage = "usage: download_bench [--host PATH] [--against PATH] [--sizes 16,64,128] [--rounds 8]";
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string option = argv[i];
    if (option == "--host") host = argv[i + 1];
    else if (option == "--against") against = argv[i + 1];
    else if (option == "--sizes") sizes = parse_sizes(argv[i + 1]);
    else if (option == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));
    else bench_failed(usage);
  }
  if ((argc - 1) % 2 != 0) bench_failed(usage);
  const bool have_curl = on_path("curl");
  const bool have_tools = have_curl && on_path("openssl") && on_path("minisign");
  if (!have_curl) std::printf("curl is missing: no reference anchor is measured\n");
  else if (!have_tools) std::printf("openssl or minisign is missing: only curl's transfer is measured\n");
  std::printf("host %s, %d rounds per size, %u processors\n", host.c_str(), rounds,
              std::thread::hardware_concurrency());
  if (!against.empty()) std::printf("against %s in the same rounds\n", against.c_str());

  for (const int mib : sizes) {
    const std::uint64_t size = static_cast<std::uint64_t>(mib) << 20;
    World world(size, host, against);
    if (!world.fast) std::printf("openssl s_server is not available: the fast server's rows are skipped\n");
    const std::string kit = world.platform.base_url();
    const std::string fast = world.fast ? world.fast->base_url() : "";
    // One round of each, unmeasured, so that neither meets a cold cache the other warmed.
    (void)world.ours(kit);
    if (!against.empty()) (void)world.ours(kit, true);
    if (have_tools) (void)world.tools(kit);

    struct Row {
      std::vector<double> verified, staged, peak, tools, transfer;
      std::vector<double> against_verified, against_staged;
    } kit_row, fast_row;
    const auto second = [&](Row& row, const std::string& base) {
      if (against.empty() || base.empty()) return;
      const JobFigures f = world.ours(base, true);
      row.against_verified.push_back(f.verified_ms);
      row.against_staged.push_back(f.staged_ms);
    };
    const double load_before = load_average();
    for (int round = 0; round < rounds; ++round) {
      // The order turns each round, so that no measurement always follows the same other.
      std::vector<std::function<void()>> steps{
          [&] {
            const JobFigures f = world.ours(kit);
            kit_row.verified.push_back(f.verified_ms);
            kit_row.staged.push_back(f.staged_ms);
            kit_row.peak.push_back(f.peak_mib);
          },
          [&] {
            if (have_tools) kit_row.tools.push_back(world.tools(kit));
          },
          [&] {
            if (!world.fast) return;
            const JobFigures f = world.ours(fast);
            fast_row.verified.push_back(f.verified_ms);
            fast_row.staged.push_back(f.staged_ms);
            fast_row.peak.push_back(f.peak_mib);
          },
          [&] {
            if (world.fast && have_tools) fast_row.tools.push_back(world.tools(fast));
          },
          [&] {
            if (world.fast && have_curl) fast_row.transfer.push_back(world.transfer(fast));
          },
          [&] { second(kit_row, kit); },
          [&] { second(fast_row, fast); },
      };
      std::rotate(steps.begin(), steps.begin() + round % static_cast<int>(steps.size()), steps.end());
      for (auto& step : steps) step();
    }
    const double load_after = load_average();

    const auto ratios = [](const std::vector<double>& over, const std::vector<double>& under) {
      std::vector<double> out;
      for (std::size_t i = 0; i < std::min(over.size(), under.size()); ++i) out.push_back(over[i] / under[i]);
      return out;
    };
    std::printf("\n%d MiB, load average %.2f before, %.2f after     min    median       max\n", mib, load_before,
                load_after);
    for (const auto& [name, row] : {std::pair<std::string, const Row&>{"fake platform", kit_row},
                                    std::pair<std::string, const Row&>{"s_server -WWW", fast_row}}) {
      if (row.verified.empty()) continue;
      std::printf(" %s\n", name.c_str());
      print("launcher: confirm to verified", row.verified, "ms");
      print("launcher: confirm to staged", row.staged, "ms");
      print("launcher: host's peak memory above its start", row.peak, "MiB");
      print("curl + openssl dgst + minisign -V", row.tools, "ms");
      print("curl alone", row.transfer, "ms");
      print("ratio tools / launcher verified", ratios(row.tools, row.verified), "x", "goal >= 1.5");
      print("ratio tools / launcher staged", ratios(row.tools, row.staged), "x");
      print("ratio launcher verified / curl alone", ratios(row.verified, row.transfer), "x", "goal <= 1.3");
      if (row.against_verified.empty()) continue;
      print("against: confirm to verified", row.against_verified, "ms");
      print("against: confirm to staged", row.against_staged, "ms");
      print("against: ratio tools / verified", ratios(row.tools, row.against_verified), "x");
      print("against: ratio verified / curl alone", ratios(row.against_verified, row.transfer), "x");
      print("ratio launcher verified / against verified", ratios(row.verified, row.against_verified), "x");
    }
  }
  return 0;
}
