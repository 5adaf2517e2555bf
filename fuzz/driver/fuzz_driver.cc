// The fuzz driver: a small coverage-guided mutation search in the process of the target, built
// with AddressSanitizer and UndefinedBehaviorSanitizer.
//
//   fuzz_<target> replay [--timeout-ms N] [--verdicts] PATH...
//       Reads every file (a folder: every file in it, names starting with "." left out) through
//       the target once. Fails on the first sanitizer report, crash or input past the time limit.
//       --verdicts prints "accepted" or "refused" and the path of every file, for choosing seeds.
//   fuzz_<target> search --seconds N [--timeout-ms N] [--seed N] [--dict FILE] --findings DIR
//                        [--corpus DIR] SEED_PATH...
//       Starts from the seeds (and the corpus folder's files), mutates them and keeps every input
//       that reaches new code in the corpus folder. The first input that crashes, trips a
//       sanitizer or runs past the time limit is saved in the findings folder under a name
//       derived from its bytes, and the search stops with a failure.
//
// Why our own driver: clang here cannot compile the launcher's C++23, so libFuzzer is out, and
// AFL++'s classic compiler wrapper costs a fork and a pipe per input. GCC's
// -fsanitize-coverage=trace-pc calls __sanitizer_cov_trace_pc at every basic block of the
// instrumented readers; the driver turns those calls into an edge map of hit-count buckets as
// AFL does, and runs each input in the same process, which is fast and needs no extra package.
//
// The time limit is on the CPU time of one input (a profiling timer), so a loaded machine does
// not turn slow inputs into false hangs.
#include <fcntl.h>
#include <sanitizer/common_interface_defs.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "fuzz_target.h"

namespace fs = std::filesystem;
using zel::fuzz::kTarget;

// --- coverage ----------------------------------------------------------------------------------

namespace {
constexpr std::size_t kMapSize = 1 << 16;
alignas(64) std::uint8_t g_map[kMapSize];
std::uintptr_t g_previous = 0;
}  // namespace

// Called by GCC at the start of every basic block of instrumented code. An edge is the pair of
// the previous and the current block, folded into the map as AFL does.
extern "C" __attribute__((no_sanitize_address, no_sanitize_undefined)) void __sanitizer_cov_trace_pc() {
  const auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  const std::uintptr_t current = (pc ^ (pc >> 15) ^ (pc >> 31)) * 0x9E3779B1u & (kMapSize - 1);
  ++g_map[(current ^ g_previous) & (kMapSize - 1)];
  g_previous = current >> 1;
}

namespace {

// Hit counts fall into buckets, so a loop that runs once more than before is no new path but
// one that runs ten times instead of twice is.
std::uint8_t bucket(std::uint8_t count) {
  if (count == 0) return 0;
  if (count <= 3) return static_cast<std::uint8_t>(1u << (count - 1));  // 1, 2, 4
  if (count <= 7) return 8;
  if (count <= 15) return 16;
  if (count <= 31) return 32;
  if (count <= 127) return 64;
  return 128;
}

class CoverageMap {
 public:
  // Adds the last run's edges; true when one of them (or a new bucket of one) was never seen.
  bool merge_last_run() {
    bool fresh = false;
    const auto* words = reinterpret_cast<const std::uint64_t*>(g_map);
    for (std::size_t w = 0; w < kMapSize / 8; ++w) {
      if (words[w] == 0) continue;
      for (std::size_t i = w * 8; i < w * 8 + 8; ++i) {
        const std::uint8_t b = bucket(g_map[i]);
        if (b == 0 || (seen_[i] & b) == b) continue;
        if (seen_[i] == 0) ++edges_;
        seen_[i] |= b;
        fresh = true;
      }
    }
    return fresh;
  }
  std::size_t edges() const { return edges_; }

 private:
  std::array<std::uint8_t, kMapSize> seen_{};
  std::size_t edges_ = 0;
};

// --- one input under watch ---------------------------------------------------------------------

// What a signal handler or the sanitizers' death callback needs; set before every run.
const std::uint8_t* g_input = nullptr;
std::size_t g_input_size = 0;
char g_findings[4096] = {};  // empty in replay
char g_replaying[4096] = {};  // the file being replayed, if any
long g_timeout_ms = 1000;

std::uint64_t fnv1a(const std::uint8_t* data, std::size_t size) {
  std::uint64_t h = 1469598103934665603ull;
  for (std::size_t i = 0; i < size; ++i) h = (h ^ data[i]) * 1099511628211ull;
  return h;
}

// Only async-signal-safe calls from here on: they run from a signal handler or while a
// sanitizer is reporting.
void say(const char* text) {
  const std::size_t n = std::strlen(text);
  [[maybe_unused]] const auto written = ::write(STDERR_FILENO, text, n);
}

void save_finding(const char* kind) {
  if (g_replaying[0] != '\0') {
    say("fuzz: the input was ");
    say(g_replaying);
    say("\n");
  }
  if (g_findings[0] == '\0') return;
  char path[sizeof g_findings + 64];
  std::size_t at = 0;
  auto put = [&](const char* s) {
    while (*s != '\0' && at + 1 < sizeof path) path[at++] = *s++;
  };
  put(g_findings);
  put("/");
  put(kind);
  put("-");
  const std::uint64_t h = fnv1a(g_input, g_input_size);
  for (int shift = 60; shift >= 0; shift -= 4) path[at++] = "0123456789abcdef"[(h >> shift) & 0xF];
  path[at] = '\0';
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd >= 0) {
    std::size_t done = 0;
    while (done < g_input_size) {
      const auto n = ::write(fd, g_input + done, g_input_size - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::close(fd);
  }
  say("fuzz: the input is saved as ");
  say(path);
  say("\n");
}

constexpr int kHangExit = 3;

void on_time_limit(int) {
  say("fuzz: an input ran past the time limit (hang)\n");
  save_finding("hang");
  ::_exit(kHangExit);
}

void on_sanitizer_death() { save_finding("crash"); }

void arm_timer(long ms) {
  itimerval t{};
  t.it_value.tv_sec = ms / 1000;
  t.it_value.tv_usec = (ms % 1000) * 1000;
  ::setitimer(ITIMER_PROF, &t, nullptr);
}

zel::fuzz::Verdict run_one(const std::vector<std::uint8_t>& input) {
  // An exactly sized copy on the heap: a read one byte past the input lands in the redzone.
  const auto copy = std::make_unique<std::uint8_t[]>(input.size());
  std::copy(input.begin(), input.end(), copy.get());
  g_input = copy.get();
  g_input_size = input.size();
  std::memset(g_map, 0, sizeof g_map);
  g_previous = 0;
  arm_timer(g_timeout_ms);
  const auto verdict = kTarget.run({copy.get(), input.size()});
  arm_timer(0);
  g_input = nullptr;
  g_input_size = 0;
  return verdict;
}

void install_handlers() {
  struct sigaction action{};
  action.sa_handler = on_time_limit;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGPROF, &action, nullptr);
  __sanitizer_set_death_callback(on_sanitizer_death);
}

// --- files -------------------------------------------------------------------------------------

std::optional<std::vector<std::uint8_t>> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// The files a path names, in a stable order: itself, or the files of a folder.
std::vector<fs::path> files_of(const fs::path& path) {
  std::vector<fs::path> out;
  std::error_code ec;
  if (fs::is_directory(path, ec)) {
    for (const auto& entry : fs::directory_iterator(path, ec)) {
      if (entry.is_regular_file() && !entry.path().filename().string().starts_with('.')) out.push_back(entry.path());
    }
    std::ranges::sort(out);
  } else if (fs::is_regular_file(path, ec)) {
    out.push_back(path);
  }
  return out;
}

// A dictionary in AFL's form: one token per line, written `name="text"` or `"text"`, with \\,
// \" and \xNN escapes; "#" starts a comment line.
std::vector<std::string> read_dictionary(const fs::path& path) {
  std::vector<std::string> tokens;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    const auto first = line.find('"');
    const auto last = line.rfind('"');
    if (line.starts_with('#') || first == std::string::npos || last <= first) continue;
    std::string token;
    for (std::size_t i = first + 1; i < last; ++i) {
      if (line[i] != '\\' || i + 1 >= last) {
        token += line[i];
      } else if (line[i + 1] == 'x' && i + 3 < last) {
        token += static_cast<char>(std::stoi(line.substr(i + 2, 2), nullptr, 16));
        i += 3;
      } else {
        token += line[++i];
      }
    }
    if (!token.empty()) tokens.push_back(token);
  }
  return tokens;
}

// --- mutation ----------------------------------------------------------------------------------

class Mutator {
 public:
  Mutator(std::uint64_t seed, std::vector<std::string> dictionary, std::size_t max_size)
      : rng_(seed), dictionary_(std::move(dictionary)), max_size_(max_size) {}

  // A mutant of parent; other is a second input to splice with. A probe (see counted_copies) is
  // run but never kept: kept inputs stay small, so the search stays fast.
  struct Mutant {
    std::vector<std::uint8_t> bytes;
    bool probe = false;
  };

  Mutant mutate(const std::vector<std::uint8_t>& parent, const std::vector<std::uint8_t>& other) {
    Mutant out{parent};
    if (below(256) == 0) {
      counted_copies(out.bytes);
      out.probe = true;
      return out;
    }
    const int steps = 1 + static_cast<int>(below(8));
    for (int i = 0; i < steps; ++i) step(out.bytes, other);
    if (out.bytes.size() > kMaxKeptSize) out.bytes.resize(kMaxKeptSize);
    return out;
  }

  static constexpr std::size_t kMaxKeptSize = 8192;

 private:
  std::size_t below(std::size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }

  void insert(std::vector<std::uint8_t>& out, std::size_t at, std::string_view bytes) {
    out.insert(out.begin() + static_cast<std::ptrdiff_t>(at), bytes.begin(), bytes.end());
  }

  void step(std::vector<std::uint8_t>& out, const std::vector<std::uint8_t>& other) {
    static constexpr std::uint8_t kInteresting[] = {0, 1, 0x7F, 0x80, 0xFF, '\n', '\r', '"', '\\', '=', '.',
                                                    '-', '0', '9', ':', '/', '[', '{', 0xC0, 0xE0, 0xF0};
    static constexpr std::string_view kNumbers[] = {
        "0", "-0", "1", "-1", "65535", "65536", "4294967295", "4294967296", "9223372036854775807",
        "-9223372036854775808", "18446744073709551615", "18446744073709551616", "1e308", "1e309", "1e-400",
        "0.5", "1E+2", "00", "1.", "-"};
    const std::size_t size = out.size();
    switch (below(11)) {
      case 0:
        if (size) out[below(size)] ^= static_cast<std::uint8_t>(1u << below(8));
        break;
      case 1:
        if (size) out[below(size)] = kInteresting[below(std::size(kInteresting))];
        break;
      case 2:
        if (size) out[below(size)] += static_cast<std::uint8_t>(below(33)) - 16;
        break;
      case 3: {  // random bytes in
        std::string bytes(1 + below(8), '\0');
        for (auto& c : bytes) c = static_cast<char>(below(256));
        insert(out, below(size + 1), bytes);
        break;
      }
      case 4:
        if (size) {
          const std::size_t at = below(size);
          const std::size_t n = 1 + below(std::min<std::size_t>(size - at, 32));
          out.erase(out.begin() + static_cast<std::ptrdiff_t>(at), out.begin() + static_cast<std::ptrdiff_t>(at + n));
        }
        break;
      case 5:
        if (size) {  // a piece of the input again somewhere else
          const std::size_t at = below(size);
          const std::size_t n = 1 + below(std::min<std::size_t>(size - at, 64));
          const std::string piece(out.begin() + static_cast<std::ptrdiff_t>(at),
                                  out.begin() + static_cast<std::ptrdiff_t>(at + n));
          insert(out, below(size + 1), piece);
        }
        break;
      case 6:
      case 7:
        if (!dictionary_.empty()) {
          const std::string& token = dictionary_[below(dictionary_.size())];
          const std::size_t at = below(size + 1);
          if (below(2) == 0 || at + token.size() > size) {
            insert(out, at, token);
          } else {
            std::copy(token.begin(), token.end(), out.begin() + static_cast<std::ptrdiff_t>(at));
          }
        }
        break;
      case 8:
        insert(out, below(size + 1), kNumbers[below(std::size(kNumbers))]);
        break;
      case 9:
        if (!other.empty()) {  // splice: our head, the other's tail
          const std::size_t cut = below(size + 1);
          const std::size_t from = below(other.size());
          out.resize(cut);
          out.insert(out.end(), other.begin() + static_cast<std::ptrdiff_t>(from), other.end());
        }
        break;
      default:
        if (size > 1) {  // swap two bytes
          std::swap(out[below(size)], out[below(size)]);
        }
        break;
    }
  }

  // Many copies of one piece (a line, when the piece starts at a line), each made distinct by a
  // counter written over a few of its bytes: the shape of input that makes work that should be
  // linear in the number of records show its true growth (distinct keys, sections, members).
  void counted_copies(std::vector<std::uint8_t>& out) {
    if (out.empty()) return;
    std::size_t start = below(out.size());
    std::size_t end;
    if (below(2) == 0) {
      while (start > 0 && out[start - 1] != '\n') --start;
      const auto newline = std::find(out.begin() + static_cast<std::ptrdiff_t>(start), out.end(), '\n');
      end = newline == out.end() ? out.size() : static_cast<std::size_t>(newline - out.begin()) + 1;
    } else {
      end = start + 1 + below(std::min<std::size_t>(out.size() - start, 64));
    }
    const std::vector<std::uint8_t> piece(out.begin() + static_cast<std::ptrdiff_t>(start),
                                          out.begin() + static_cast<std::ptrdiff_t>(end));
    static constexpr std::array<std::string_view, 3> kAlphabets = {"abcdefghijklmnopqrstuvwxyz", "0123456789",
                                                                   "0123456789abcdef"};
    const std::string_view alphabet = kAlphabets[below(kAlphabets.size())];
    const std::size_t width = std::min<std::size_t>(piece.size(), 1 + below(6));
    const std::size_t offset = below(piece.size() - width + 1);
    // Mostly far below the largest input: a probe of the full size costs tens of milliseconds.
    const std::size_t goal = std::max<std::size_t>(max_size_ >> below(8), out.size());
    const std::size_t copies = (goal - out.size()) / piece.size();
    std::vector<std::uint8_t> added;
    added.reserve(copies * piece.size());
    for (std::size_t n = 0; n < copies; ++n) {
      std::vector<std::uint8_t> copy = piece;
      std::size_t value = n;
      for (std::size_t i = width; i-- > 0;) {
        copy[offset + i] = static_cast<std::uint8_t>(alphabet[value % alphabet.size()]);
        value /= alphabet.size();
      }
      added.insert(added.end(), copy.begin(), copy.end());
    }
    out.insert(out.begin() + static_cast<std::ptrdiff_t>(end), added.begin(), added.end());
  }

  std::mt19937_64 rng_;
  std::vector<std::string> dictionary_;
  std::size_t max_size_;
};

// --- commands ----------------------------------------------------------------------------------

struct Options {
  std::string command;
  bool verdicts = false;
  double seconds = 10;
  std::uint64_t seed = 0;
  fs::path dictionary;
  fs::path findings;
  fs::path corpus;
  std::vector<fs::path> paths;
};

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: fuzz_%s replay [--timeout-ms N] [--verdicts] PATH...\n"
               "       fuzz_%s search --seconds N --findings DIR [--timeout-ms N] [--seed N] [--dict FILE]"
               " [--corpus DIR] SEED_PATH...\n",
               kTarget.name, kTarget.name);
  std::exit(2);
}

Options parse_options(int argc, char** argv) {
  if (argc < 2) usage();
  Options o;
  o.command = argv[1];
  o.seed = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  for (int i = 2; i < argc; ++i) {
    const std::string_view arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage();
      return argv[++i];
    };
    if (arg == "--seconds") {
      o.seconds = std::stod(value());
    } else if (arg == "--timeout-ms") {
      g_timeout_ms = std::stol(value());
    } else if (arg == "--seed") {
      o.seed = std::stoull(value());
    } else if (arg == "--verdicts") {
      o.verdicts = true;
    } else if (arg == "--dict") {
      o.dictionary = value();
    } else if (arg == "--findings") {
      o.findings = value();
    } else if (arg == "--corpus") {
      o.corpus = value();
    } else if (arg.starts_with("--")) {
      usage();
    } else {
      o.paths.emplace_back(arg);
    }
  }
  return o;
}

int replay(const Options& o) {
  std::size_t count = 0, accepted = 0;
  for (const auto& path : o.paths) {
    const auto files = files_of(path);
    if (files.empty() && !fs::is_directory(path)) {
      std::fprintf(stderr, "fuzz: no such file or folder: %s\n", path.c_str());
      return 2;
    }
    for (const auto& file : files) {
      const auto bytes = read_file(file);
      if (!bytes) {
        std::fprintf(stderr, "fuzz: cannot read %s\n", file.c_str());
        return 2;
      }
      std::snprintf(g_replaying, sizeof g_replaying, "%s", file.c_str());
      const bool ok = run_one(*bytes) == zel::fuzz::Verdict::Accepted;
      if (o.verdicts) std::printf("%s %s\n", ok ? "accepted" : "refused", file.c_str());
      accepted += ok;
      ++count;
    }
  }
  g_replaying[0] = '\0';
  std::printf("fuzz_%s: replayed %zu inputs (%zu accepted), no finding\n", kTarget.name, count, accepted);
  return 0;
}

int search(const Options& o) {
  if (o.findings.empty()) usage();
  std::error_code ec;
  fs::create_directories(o.findings, ec);
  if (!o.corpus.empty()) fs::create_directories(o.corpus, ec);
  std::snprintf(g_findings, sizeof g_findings, "%s", o.findings.c_str());

  Mutator mutator(o.seed, o.dictionary.empty() ? std::vector<std::string>{} : read_dictionary(o.dictionary),
                  kTarget.max_size);
  CoverageMap coverage;
  std::vector<std::vector<std::uint8_t>> queue;
  std::unordered_set<std::uint64_t> known;
  std::uint64_t executions = 0;

  auto consider = [&](std::vector<std::uint8_t> input, bool keep_anyway, bool probe = false) {
    run_one(input);
    ++executions;
    const bool fresh = !probe && coverage.merge_last_run();
    const std::uint64_t id = fnv1a(input.data(), input.size());
    if ((fresh || keep_anyway) && known.insert(id).second) {
      if (fresh && !keep_anyway && !o.corpus.empty()) {
        char name[32];
        std::snprintf(name, sizeof name, "%016llx", static_cast<unsigned long long>(id));
        std::ofstream(o.corpus / name, std::ios::binary)
            .write(reinterpret_cast<const char*>(input.data()), static_cast<std::streamsize>(input.size()));
      }
      queue.push_back(std::move(input));
      return true;
    }
    return false;
  };

  std::vector<fs::path> starts = o.paths;
  if (!o.corpus.empty()) starts.push_back(o.corpus);
  for (const auto& path : starts) {
    for (const auto& file : files_of(path)) {
      if (auto bytes = read_file(file)) consider(std::move(*bytes), true);
    }
  }
  if (queue.empty()) queue.push_back({});
  const std::size_t initial = queue.size();

  std::mt19937_64 pick(o.seed ^ 0x5DEECE66Dull);
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + std::chrono::duration<double>(o.seconds);
  auto last_report = start;
  std::size_t found = 0;
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    if (now - last_report >= std::chrono::seconds(60)) {
      last_report = now;
      const double s = std::chrono::duration<double>(now - start).count();
      std::printf("fuzz_%s: %.0f s, %llu executions (%.0f/s), %zu new paths, %zu edges\n", kTarget.name, s,
                  static_cast<unsigned long long>(executions), executions / s, found, coverage.edges());
      std::fflush(stdout);
    }
    for (int batch = 0; batch < 64; ++batch) {
      // Recent finds are the likeliest to lead further: half the picks go to the newest eighth.
      std::size_t index = std::uniform_int_distribution<std::size_t>(0, queue.size() - 1)(pick);
      if (pick() & 1) index = queue.size() - 1 - index / 8;
      const auto& other = queue[std::uniform_int_distribution<std::size_t>(0, queue.size() - 1)(pick)];
      auto mutant = mutator.mutate(queue[index], other);
      if (consider(std::move(mutant.bytes), false, mutant.probe)) ++found;
    }
  }
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf(
      "fuzz_%s: %llu executions in %.0f s (%.0f/s), %zu new paths beyond %zu starting inputs, %zu edges, "
      "no finding\n",
      kTarget.name, static_cast<unsigned long long>(executions), s, executions / s, found, initial, coverage.edges());
  return 0;
}

}  // namespace

// Sanitizer settings for every run: abort() counts as a finding, leaks are reported at exit.
extern "C" const char* __asan_default_options() { return "handle_abort=1:detect_leaks=1:abort_on_error=0"; }
extern "C" const char* __ubsan_default_options() { return "print_stacktrace=1:halt_on_error=1"; }

int main(int argc, char** argv) {
  const Options o = parse_options(argc, argv);
  install_handlers();
  if (o.command == "replay") return replay(o);
  if (o.command == "search") return search(o);
  usage();
}
