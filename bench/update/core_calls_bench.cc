// The system calls the core makes for what the page asks of it at rest: a fresh zel-core-host
// signed in with the overlay installed, then, under strace (every thread of it), in turn a read of
// the product (`managed_product_read`, every 10 s at rest) and an update check (`updater_check`:
// the feed read and evaluated, once a minute; each comes once the last is older than the core's
// 30 s in which a second check is only waited for), ROUNDS times each. Each call is counted from the
// line that carries it in to the line that answers it, over every thread of the host; a window at
// rest of about a read's length (between the answer to one update status read and the arrival of
// the next) is counted the same way and printed beside them: what the host's own timers do
// meanwhile. Printed: min / median / max per call, the goals (a product read at most 200 calls, an
// update check at most 500), and which calls a read and a check make most.
//
//   build/bench/update/core_calls_bench [--host PATH] [ROUNDS]   (default 8; a round takes 31 s)
//
// Needs strace on PATH. ZEL_KEEP_TRACE=FILE keeps the whole trace in FILE, to see which calls are
// made where.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "host_install.h"
#include "scratch_run.h"
#include "support/fake_platform.h"
#include "support/temp_home.h"
#include "support/test_files.h"
#include "support/test_releases.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using zel::bench::bench_failed;
using zel::bench::Spread;
using zel::bench::spread;
using Clock = std::chrono::steady_clock;

double load_average() {
  double one = 0;
  std::ifstream("/proc/loadavg") >> one;
  return one;
}

// strace on every thread of `pid`, one line per call with the thread's id, into `out`; detached
// when the object goes.
class Tracer {
 public:
  Tracer(pid_t pid, const fs::path& out) {
    std::vector<std::string> args{"strace", "-f", "-qq", "-s", "64", "-o", out.string(), "-p", std::to_string(pid)};
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, "strace", nullptr, nullptr, argv.data(), environ) != 0) bench_failed("strace");
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (!all_traced(pid)) {
      if (Clock::now() > deadline) bench_failed("strace did not attach to every thread");
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~Tracer() {
    ::kill(pid_, SIGINT);
    ::waitpid(pid_, nullptr, 0);
  }
  Tracer(const Tracer&) = delete;
  Tracer& operator=(const Tracer&) = delete;

 private:
  static bool all_traced(pid_t pid) {
    std::error_code error;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
      std::ifstream status(task.path() / "status");
      bool traced = false;
      for (std::string line; std::getline(status, line);)
        if (line.starts_with("TracerPid:")) traced = std::atoi(line.c_str() + 10) != 0;
      if (!traced) return false;
    }
    return !error;
  }
  pid_t pid_ = -1;
};

struct Window {
  double calls = 0;
  std::map<std::string, double> by_name;
};

// The lines of the host's requests and answers carry `"id":N,` (quoted as strace writes them).
std::string id_text(std::uint64_t id) { return "\\\"id\\\":" + std::to_string(id) + ","; }

// The calls of every thread from the line where the host reads request `from` on its standard
// input to the line where it writes the answer to request `to`.
Window count_between(const std::vector<std::string>& trace, std::uint64_t from, std::uint64_t to) {
  static const std::regex call(R"(^\d+\s+([a-z0-9_]+)\()");
  Window window;
  bool inside = false;
  for (const std::string& line : trace) {
    // The request as the host reads it (a read cut by another thread's call shows its text where it resumes).
    if (!inside) {
      inside = line.find(id_text(from) + "\\\"cmd\\\"") != std::string::npos;
      if (!inside) continue;
    }
    std::smatch match;
    if (std::regex_search(line, match, call)) {  // a call cut by another thread's counts where it began
      window.calls += 1;
      window.by_name[match[1]] += 1;
    }
    if (line.find("write(1,") != std::string::npos && line.find(id_text(to) + "\\\"ok\\\"") != std::string::npos)
      return window;
  }
  bench_failed("the trace holds no whole window from request " + std::to_string(from));
}

void print_row(const char* what, const std::vector<double>& values, const char* goal) {
  const Spread s = spread(values);
  std::printf("  %-56s %7.0f %7.0f %7.0f  %s\n", what, s.min, s.median, s.max, goal);
}

// The calls made most, by their median over the rounds.
void print_names(const char* what, const std::vector<Window>& windows) {
  std::map<std::string, std::vector<double>> by_name;
  for (const Window& window : windows)
    for (const auto& [name, n] : window.by_name) by_name[name].push_back(n);
  std::vector<std::pair<double, std::string>> sorted;
  for (auto& [name, counts] : by_name) {
    counts.resize(windows.size(), 0);
    sorted.emplace_back(spread(counts).median, name);
  }
  std::ranges::sort(sorted, std::greater<>());
  std::printf("  %s, by call (median):", what);
  for (std::size_t i = 0; i < sorted.size() && i < 16 && sorted[i].first > 0; ++i)
    std::printf(" %s %.0f;", sorted[i].second.c_str(), sorted[i].first);
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  zel::bench::run_in_scratch("core_calls_bench");
  std::string host = ZEL_CORE_HOST;
  int rounds = 8;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--host" && i + 1 < argc) host = argv[++i];
    else if (std::atoi(argv[i]) > 0) rounds = std::atoi(argv[i]);
    else bench_failed("usage: core_calls_bench [--host PATH] [ROUNDS]");
  }
  zel::testing::FakePlatform platform;
  zel::testing::TestReleases releases{platform};
  const auto served =
      releases.serve(zel::testing::read_file(fs::path(ZEL_CATALOG_FIXTURES) / "program"), 3, "0.2.15");
  platform.route_sign_in();
  zel::testing::TempHome scratch;
  std::ofstream(scratch.root() / "authorities.pem") << platform.ca_pem();
  zel::bench::HostInstall install(host,
                                  zel::bench::host_config(platform, releases, platform.base_url() + served.feed_path,
                                                          platform.base_url(), scratch.root() / "authorities.pem"));
  install.confirm();
  // The job ends installed: the host's state is then what a user's is at rest.
  while (install.state() != "installed") std::this_thread::sleep_for(std::chrono::milliseconds(20));

  const double load_before = load_average();
  struct Ids {
    std::uint64_t read, check, rest_from, rest_to;
  };
  std::vector<Ids> ids;
  const char* keep = std::getenv("ZEL_KEEP_TRACE");
  const fs::path trace_file = keep != nullptr ? fs::path(keep) : scratch.root() / "trace";
  {
    Tracer tracer(install.pid(), trace_file);
    auto last_check = Clock::now();  // the feed was read as the host started
    for (int round = 0; round < rounds; ++round) {
      Ids round_ids{};
      const auto read_start = Clock::now();
      round_ids.read = install.call("managed_product_read", R"({"request":{"productKey":"corvane-overlay"}})").second;
      const auto read_took = Clock::now() - read_start;
      // A check the core makes, not one it folds into the last.
      std::this_thread::sleep_until(last_check + std::chrono::seconds(31));
      last_check = Clock::now();
      round_ids.check = install.call("updater_check", "{}").second;
      round_ids.rest_from = install.call("updater_status", "{}").second;
      std::this_thread::sleep_for(read_took);
      round_ids.rest_to = install.call("updater_status", "{}").second;
      ids.push_back(round_ids);
    }
  }
  std::vector<std::string> trace;
  std::ifstream in(trace_file);
  for (std::string line; std::getline(in, line);) trace.push_back(line);
  std::vector<Window> reads, checks, rests;
  for (const Ids& round : ids) {
    reads.push_back(count_between(trace, round.read, round.read));
    checks.push_back(count_between(trace, round.check, round.check));
    // From the first status read's arrival to the second's answer, less those two reads.
    rests.push_back(count_between(trace, round.rest_from, round.rest_to));
  }
  const auto calls = [](const std::vector<Window>& windows) {
    std::vector<double> out;
    for (const Window& window : windows) out.push_back(window.calls);
    return out;
  };
  std::printf("system calls of zel-core-host (every thread), signed in, the overlay installed; %d rounds;"
              " load average %.2f before, %.2f after\n", rounds, load_before, load_average());
  std::printf("  %-56s %7s %7s %7s\n", "", "min", "median", "max");
  print_row("a product read (managed_product_read)", calls(reads), "goal <= 200");
  print_row("an update check (updater_check)", calls(checks), "goal <= 500");
  print_row("at rest: two update status reads and a read's length", calls(rests), "");
  print_names("a product read", reads);
  print_names("an update check", checks);
  return 0;
}
