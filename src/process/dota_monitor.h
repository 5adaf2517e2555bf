// The Dota 2 monitor: about every 750 ms the thread "zel-launcher-dota-monitor" looks for the
// game's process, tells the lifecycle service what it found (which stops a starting or running
// overlay when the game is gone), and turns the lifecycle service's automatic launch request
// (at most one per run of the game) into a launch.
// The monitor's pass runs on its thread; close_automatic_launches is called by shutdown on the
// main thread and waits for a pass that is turning a request into a launch.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>

#include "core/result.h"
#include "os/background_thread.h"
#include "os/processes.h"
#include "process/launch_request.h"
#include "process/lifecycle.h"

namespace zel::process {

inline constexpr std::string_view kDotaMonitorThreadName = "zel-launcher-dota-monitor";
// The wait between the end of one pass and the start of the next.
inline constexpr std::chrono::milliseconds kDotaMonitorPeriod{750};

// The game's process: a short name of "dota2" or "dota2.exe" (the latter when it runs through a
// compatibility layer), ASCII letters in either case; nothing longer or shorter.
bool is_dota_process_name(std::string_view name);

// Running when a listed process of this user (its real and effective user are ours) has the
// game's name; not running when the whole list was read without one; unavailable when the list
// cannot be read to its end. Another login session of the same user counts: the game is the
// user's own wherever it was started from.
DotaStatus dota_process_status(const std::filesystem::path& proc_root = os::kProcRoot);
// The same through a scanner that is kept for the next scan. A process under the game's name counts
// only once it is read afresh with its owner. With the scanner's default options each pass sees
// every process's current name, so a process that becomes the game (by exec or by a new name), and
// the game's end or new name, shows at the next pass.
DotaStatus dota_process_status(os::ProcessNameScanner& scanner);

class DotaMonitor {
 public:
  using Scan = std::function<DotaStatus()>;
  // The monitor's own scan: the host's processes through a scanner kept from pass to pass, one
  // read of each known process's name per pass, from a descriptor held while the process lives.
  static Scan kept_scan();
  // The update runtime once the window's setup has made it; null before.
  using FindUpdateRuntime = std::function<std::shared_ptr<LaunchGate>()>;

  // Without a scan of its own, the monitor uses kept_scan().
  DotaMonitor(std::shared_ptr<LifecycleService> lifecycle, LaunchContext launch, FindUpdateRuntime update_runtime,
              Scan scan = {});
  DotaMonitor(const DotaMonitor&) = delete;
  DotaMonitor& operator=(const DotaMonitor&) = delete;

  // One pass: scan, report, and request the automatic launch when the lifecycle service hands
  // one out. A request is taken only once an update runtime exists, so one taken too early
  // cannot use up the launch of this run of the game.
  void dota_monitor_pass();

  // From now on no automatic launch is requested; a pass already requesting one finishes
  // first. Shutdown calls it before it stops the overlay, so nothing launches behind it.
  void close_automatic_launches();

 private:
  const std::shared_ptr<LifecycleService> lifecycle_;
  const LaunchContext launch_;
  const FindUpdateRuntime update_runtime_;
  const Scan scan_;
  std::mutex automatic_;  // held while a pass turns a request into a launch
  bool automatic_closed_ = false;
};

// The thread's body: a pass, then a wait of `period`, until `stop` is set; the stop ends the wait at once.
void dota_monitor_main(DotaMonitor& monitor, const os::StopFlag& stop,
                       std::chrono::nanoseconds period = kDotaMonitorPeriod);

// Starts the thread "zel-launcher-dota-monitor"; the errno value when it cannot be made.
Result<os::BackgroundThread, int> start_dota_monitor_thread(std::shared_ptr<DotaMonitor> monitor,
                                                            std::chrono::nanoseconds period = kDotaMonitorPeriod);

}  // namespace zel::process
