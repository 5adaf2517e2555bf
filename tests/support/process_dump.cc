/*
 * Stops a process, lists its mappings, gathers neighbouring touched pages into runs with the help
 * of /proc/<pid>/pagemap, and searches each run for a byte string through /proc/<pid>/mem. The two
 * descriptors are opened before the stop, so a process that may not be read is not disturbed, and
 * the mappings are listed after it, so the stopped process cannot change them during the search.
 * SIGCONT follows the search, and also a stop that failed. Each hit carries its line from the maps
 * file and a heap flag, which the text for failure messages then shows.
 */
#include "support/process_dump.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>


namespace zel::testing {
namespace {

// The page map holds one 64-bit entry for each page, so this must equal the system's page size for
// an address to find its own entry.
constexpr std::uint64_t kPage = 4096;
// The C library's thread arenas reserve heaps of this size, each starting at a multiple of it.
constexpr std::uint64_t kArenaHeap = 64ull << 20;

struct Mapping {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::string permissions;
  std::string name;  // file or pseudo-name; empty for anonymous memory
  std::string line;
};

// The kernel lists mappings by ascending address, and that order is kept because is_c_heap looks
// at the next element for the reserve. A maps file that cannot be opened gives an empty list.
std::vector<Mapping> mappings_of(pid_t pid) {
  std::vector<Mapping> found;
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  for (std::string line; std::getline(maps, line);) {
    Mapping mapping;
    char permissions[5] = {};
    int name_at = 0;
    // The skipped fields do not count, so a full match returns 3. %n gives the offset where the
    // name starts; taking the rest of the line from there keeps names with spaces whole.
    if (std::sscanf(line.c_str(), "%lx-%lx %4s %*s %*s %*s %n", &mapping.start, &mapping.end, permissions,
                    &name_at) != 3)
      continue;
    mapping.permissions = permissions;
    if (name_at > 0 && static_cast<std::size_t>(name_at) <= line.size()) mapping.name = line.substr(name_at);
    mapping.line = line;
    found.push_back(std::move(mapping));
  }
  return found;
}

bool is_c_heap(const std::vector<Mapping>& maps, std::size_t index) {
  const Mapping& m = maps[index];
  if (m.name == "[heap]") return true;
  if (!m.name.empty() || m.start % kArenaHeap != 0) return false;
  // For example, a mapping 7f0000000000-7f0000021000 starts at a multiple of 0x4000000, so its
  // reserve ends at 7f0004000000. It counts when the next mapping is nameless, has no access and
  // runs from 7f0000021000 to exactly that end. A heap grown to its full size has no reserve left
  // and ends there itself.
  const std::uint64_t reserve_end = m.start + kArenaHeap;
  if (m.end == reserve_end) return true;
  return index + 1 < maps.size() && maps[index + 1].start == m.end && maps[index + 1].end == reserve_end &&
         maps[index + 1].permissions.starts_with("---") && maps[index + 1].name.empty();
}

// Stops every thread of the process; false when they did not all stop in time.
bool stop_process(pid_t pid) {
  // kill returns before the threads have stopped, so their states are polled below until none can
  // run.
  if (::kill(pid, SIGSTOP) != 0) return false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  for (;;) {
    bool all = true;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
      std::ifstream stat(task.path() / "stat");
      std::string text((std::istreambuf_iterator<char>(stat)), {});
      const auto close = text.rfind(')');
      // The state letter stands two places after the last ')'; searching from the end matters
      // because a command name may itself contain ')'. T and t are stopped, Z and X have ended. A
      // thread that vanished meanwhile gives an empty text and does not hold up the wait.
      if (close != std::string::npos && close + 2 < text.size() && std::string_view("TtZX").find(text[close + 2]) == std::string_view::npos)
        all = false;
    }
    if (ec) return false;
    if (all) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
}

// Searches one run of touched pages, read in pieces that overlap by the needle's length less one.
void search_run(int mem, std::uint64_t from, std::uint64_t to, std::string_view needle, std::vector<char>& buffer,
                std::vector<std::uint64_t>& found) {
  constexpr std::uint64_t kPiece = 4 << 20;
  std::size_t carried = 0;
  for (std::uint64_t at = from; at < to;) {
    const std::size_t want = static_cast<std::size_t>(std::min(kPiece, to - at));
    buffer.resize(carried + want);
    const ssize_t got = ::pread(mem, buffer.data() + carried, want, static_cast<off_t>(at));
    if (got <= 0) return;  // pages the kernel will not hand out (device memory and the like)
    const std::size_t held = carried + static_cast<std::size_t>(got);
    const std::string_view text(buffer.data(), held);
    for (std::size_t hit = text.find(needle); hit != std::string_view::npos; hit = text.find(needle, hit + 1))
      found.push_back(at - carried + hit);
    at += static_cast<std::uint64_t>(got);
    // One byte less than the needle is kept, so a match across two pieces is found and a whole one
    // is not reported twice. With a needle of 30 bytes, 29 are carried, and the buffer then begins
    // at address at - 29.
    carried = std::min(held, needle.size() - 1);
    std::memmove(buffer.data(), buffer.data() + held - carried, carried);
  }
}

}  // namespace

std::optional<std::vector<DumpHit>> find_in_process_memory(pid_t pid, std::string_view needle, std::string& error) {
  // An empty needle would also make needle.size() - 1 wrap round in search_run.
  if (needle.empty()) {
    error = "nothing to search for";
    return std::nullopt;
  }
  const std::string proc = "/proc/" + std::to_string(pid);
  const int mem = ::open((proc + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
  const int pagemap = ::open((proc + "/pagemap").c_str(), O_RDONLY | O_CLOEXEC);
  if (mem < 0 || pagemap < 0) {
    error = "cannot open the memory of " + std::to_string(pid) + ": " + std::strerror(errno);
    if (mem >= 0) ::close(mem);
    if (pagemap >= 0) ::close(pagemap);
    return std::nullopt;
  }
  // Some threads may have stopped even when the wait failed, so the process is set going again
  // before the error is returned.
  if (!stop_process(pid)) {
    ::kill(pid, SIGCONT);
    ::close(mem);
    ::close(pagemap);
    error = "cannot stop " + std::to_string(pid);
    return std::nullopt;
  }
  const auto maps = mappings_of(pid);
  std::vector<DumpHit> hits;
  std::vector<char> buffer;
  std::vector<std::uint64_t> entries;
  for (std::size_t index = 0; index < maps.size(); ++index) {
    const Mapping& m = maps[index];
    if (!m.permissions.starts_with("r") || m.name == "[vvar]" || m.name == "[vsyscall]") continue;
    std::vector<std::uint64_t> found;
    // Page by page, from the page map: present (bit 63) or swapped out (bit 62) pages were
    // touched; the others still read as zeros or as their file.
    std::uint64_t run_start = 0;  // the first touched page of the run being gathered; 0: none
    constexpr std::uint64_t kBatch = 4096;
    for (std::uint64_t page = m.start; page < m.end;) {
      // A full batch is 4096 entries, or 16 MiB of address space; the last one covers what remains
      // of the mapping.
      const std::uint64_t count = std::min(kBatch, (m.end - page) / kPage);
      entries.resize(count);
      const ssize_t got = ::pread(pagemap, entries.data(), count * sizeof(std::uint64_t),
                                  static_cast<off_t>(page / kPage * sizeof(std::uint64_t)));
      const std::uint64_t read = got > 0 ? static_cast<std::uint64_t>(got) / sizeof(std::uint64_t) : 0;
      for (std::uint64_t i = 0; i < count; ++i) {
        // The shift leaves bits 63 and 62. Entries past a short read may still hold values of an
        // earlier batch, so i < read counts those pages as untouched.
        const bool touched = i < read && (entries[i] >> 62) != 0;
        const std::uint64_t address = page + i * kPage;
        if (touched && run_start == 0) run_start = address;
        // The first untouched page closes the run: with 0x1000 and 0x2000 touched and 0x3000 not,
        // 0x1000 to 0x3000 is searched. run_start outlives the batch, so a batch border does not
        // split a run.
        if (!touched && run_start != 0) {
          search_run(mem, run_start, address, needle, buffer, found);
          run_start = 0;
        }
      }
      page += count * kPage;
    }
    // A run that reaches the end of the mapping has met no untouched page to close it.
    if (run_start != 0) search_run(mem, run_start, m.end, needle, buffer, found);
    for (const std::uint64_t address : found) hits.push_back({address, m.line, is_c_heap(maps, index)});
  }
  ::kill(pid, SIGCONT);
  ::close(mem);
  ::close(pagemap);
  return hits;
}

std::string random_canary(std::string_view prefix) {
  std::random_device random;
  std::string text(prefix);
  char digits[9];
  for (int i = 0; i < 3; ++i) {
    // The padding keeps leading zeros, so a draw of 0xab gives "000000ab" and the length is the
    // prefix plus 24 whatever is drawn.
    std::snprintf(digits, sizeof digits, "%08x", static_cast<unsigned>(random()));
    text += digits;
  }
  return text;
}

std::string describe(const std::vector<DumpHit>& hits) {
  std::string text;
  char address[32];
  for (const DumpHit& hit : hits) {
    std::snprintf(address, sizeof address, "0x%lx", static_cast<unsigned long>(hit.address));
    text += std::string(address) + (hit.c_heap ? " (C heap)" : "") + " in " + hit.mapping + "\n";
  }
  return text;
}

}  // namespace zel::testing
