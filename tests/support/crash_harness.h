// Crash tests for anything that writes through a FileSystem: run the work in a forked child whose
// file layer kills it (SIGKILL) when its nth mutating call begins, then look at what is left on
// disk from the parent. Sweeping n = 1, 2, ... until the work completes visits every point a
// crash can fall between two changes. The parent must have no other threads when it forks.
#pragma once

#include <cstddef>
#include <functional>

#include "os/file_system.h"

namespace zel::testing {

enum class CrashRun {
  Crashed,    // killed at the chosen call
  Completed,  // the work returned true before reaching it
  Failed,     // the work returned false, or the child died another way
};

// The work runs in the child only; gtest assertions there do not reach the test, so it reports
// through its return value.
using CrashWork = std::function<bool(os::FileSystem& fs)>;

CrashRun run_with_crash_at(std::size_t nth_mutating_call, const CrashWork& work);

// Runs work with a crash at the 1st, 2nd, ... mutating call, calling check(n, run) in this process
// after each run, until a run completes or fails (or max_calls is reached). Returns the number of
// crash points visited.
std::size_t sweep_crash_points(const CrashWork& work, const std::function<void(std::size_t, CrashRun)>& check,
                               std::size_t max_calls = 1000);

}  // namespace zel::testing
