// Crash tests for anything that writes through a FileSystem: run the work in a forked child
// whose file layer faults at its nth mutating call, then look from the parent at what is left on
// disk. The faults: a kill (SIGKILL as the call begins), a power loss (the same kill, after what
// was not yet durable has been undone on the disk, see power_loss_file_system.h), the call
// failing with ENOSPC, EIO or EACCES while the work goes on, the call failing with EIO and the
// power going once the work ended (what the failed call was to make durable is then lost, even
// when a later sync succeeded), or an orderly shutdown requested as the call begins (the work's
// on_orderly_stop action runs on a thread of its own, as the launcher's handler of a termination
// signal would, and the child ends once it returned), or a power loss on a journaling file system
// (the same as a power loss, in power_loss_file_system.h's Order::MetadataFirst: every change of
// a folder's entries made so far survives, a file's bytes only once synced). Sweeping
// n = 1, 2, ... over the calls of a run without faults visits every point a fault can fall on. The parent must have no
// other threads when it forks; the work may start threads of its own in the child.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "os/file_system.h"

namespace zel::testing {

enum class FaultMode { Kill, PowerLoss, NoSpace, Io, Access, IoThenPowerLoss, Shutdown, JournaledPowerLoss };
inline constexpr FaultMode kAllFaultModes[] = {FaultMode::Kill,     FaultMode::PowerLoss,       FaultMode::NoSpace,
                                               FaultMode::Io,       FaultMode::Access,          FaultMode::IoThenPowerLoss,
                                               FaultMode::Shutdown, FaultMode::JournaledPowerLoss};
std::string_view fault_mode_name(FaultMode mode);

enum class CrashRun {
  Crashed,    // killed at the chosen call (a kill or a power loss)
  Completed,  // the work returned true; with a power loss, the cut came right after it
  ShutDown,   // ended by the orderly shutdown the fault asked for
  Failed,     // the work returned false, or the child died another way
  Hung,       // the child was still running at its time limit and was ended
};

struct FaultPlan {
  FaultMode mode = FaultMode::Kill;
  std::size_t nth = 0;  // 0: no fault (with PowerLoss: only the cut after the work)
};

struct FaultOptions {
  // For power loss: the layer's scratch folder, on the same file system as the work's files.
  std::filesystem::path scratch;
  // Describe every mutating call in FaultRun::trace.
  bool trace = false;
  std::chrono::seconds time_limit{180};
};

struct FaultRun {
  CrashRun outcome = CrashRun::Failed;
  std::size_t mutating_calls = 0;  // those the work began, when it was not killed
  std::vector<std::string> trace;  // "<call> <path>" per mutating call, when asked
  std::vector<std::string> notes;  // what the work said through note_to_parent
  std::string problem;             // a fault of the harness itself (power-loss model, threads, fork)
};

// In the work's child: a line for FaultRun::notes (why the work failed, say). Elsewhere nothing.
void note_to_parent(std::string_view line);

// In the work's child: what the launcher does when a termination signal asks it to end (its
// orderly stop), from when it can do it; none once the work's own exit began, after which a
// request changes nothing. A request made before any action was set is carried out as soon as
// one is. Elsewhere nothing.
void on_orderly_stop(std::function<void()> stop);

// The work runs in the child only; gtest assertions there do not reach the test, so it reports
// through its return value.
using CrashWork = std::function<bool(os::FileSystem& fs)>;

FaultRun run_with_fault(const FaultPlan& plan, const CrashWork& work, const FaultOptions& options = {});

// A kill at the nth mutating call.
CrashRun run_with_crash_at(std::size_t nth_mutating_call, const CrashWork& work);

// Runs work with a crash at the 1st, 2nd, ... mutating call, calling check(n, run) in this process
// after each run, until a run completes or fails (or max_calls is reached). Returns the number of
// crash points visited.
std::size_t sweep_crash_points(const CrashWork& work, const std::function<void(std::size_t, CrashRun)>& check,
                               std::size_t max_calls = 1000);

}  // namespace zel::testing
