// Searches a running process's whole memory for a secret, the way someone who can read a crash
// dump or swap would. The process is stopped for the moment of the search, and every page it
// touched (resident or swapped out) of every readable mapping is read through /proc/<pid>/mem;
// pages it never touched hold zeros. (A dump through gdb's gcore holds the same pages plus the
// never touched ones: for the window's process, whose web engine reserves some 60 GB of address
// space, that is a 5 GB file and about 10 s for each dump.)
//
// Each place found is named by the mapping that holds it, and the C library's heap is told from
// other memory: what our code, GLib and the libraries we call free goes back there.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zel::testing {

struct DumpHit {
  std::uint64_t address = 0;
  std::string mapping;  // the /proc/<pid>/maps line that holds the address
  // Whether the address lies in the C library's heap: the main heap ("[heap]") or a thread
  // arena's heap (an anonymous mapping at a 64 MiB boundary whose reserve runs to the next one).
  bool c_heap = false;
};

// Every place of `needle` in the memory of `pid`; none when the memory could not be read (with
// the reason in `error`).
std::optional<std::vector<DumpHit>> find_in_process_memory(pid_t pid, std::string_view needle, std::string& error);

// A secret no other run or process holds: `prefix` and 24 random hexadecimal digits.
std::string random_canary(std::string_view prefix);

// The hits one per line, for a failure message.
std::string describe(const std::vector<DumpHit>& hits);

}  // namespace zel::testing
