/*
 * Looks for the user's running game at a fixed pause, reports each result to the lifecycle service
 * and, when that service has a request waiting, starts the overlay automatically. The thread
 * repeats dota_monitor_pass until it is told to stop. The automatic_ mutex orders the launch part
 * of a pass against close_automatic_launches.
 */
#include "process/dota_monitor.h"

#include <chrono>
#include <string>
#include <thread>

#include "os/user.h"

namespace zel::process {

namespace {

bool equals_ascii_case_insensitive(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

bool is_dota_process_name(std::string_view name) {
  return equals_ascii_case_insensitive(name, "dota2") || equals_ascii_case_insensitive(name, "dota2.exe");
}

DotaStatus dota_process_status(const std::filesystem::path& proc_root) {
  os::ProcessNameScanner scanner(proc_root, 0);
  return dota_process_status(scanner);
}

DotaStatus dota_process_status(os::ProcessNameScanner& scanner) {
  bool found = false;
  const uid_t self = os::effective_uid();
  auto walked = scanner.for_each_process([&](pid_t pid, std::string_view name) {
    if (!is_dota_process_name(name)) return true;
    // Only the user's own game counts: another user's process of that name says nothing about
    // this user's game, and must not start or stop this user's overlay.
    const auto owner = scanner.owner_of(pid);
    // The name is checked again together with the owner, because the process may have ended and
    // its pid been reused since it was listed.
    found = owner && is_dota_process_name(owner->name) && owner->real == self && owner->effective == self;
    return !found;
  });
  // A match settles the answer even if the walk failed. Without one, a failed walk is Unavailable,
  // since the game may be among the processes not seen.
  if (found) return DotaStatus::Running;
  return walked ? DotaStatus::NotRunning : DotaStatus::Unavailable;
}

DotaMonitor::Scan DotaMonitor::kept_scan() {
  // The shared pointer lets copies of the function use one scanner, which is kept from pass to
  // pass.
  return [scanner = std::make_shared<os::ProcessNameScanner>()] { return dota_process_status(*scanner); };
}

DotaMonitor::DotaMonitor(std::shared_ptr<LifecycleService> lifecycle, LaunchContext launch,
                         FindUpdateRuntime update_runtime, Scan scan)
    : lifecycle_(std::move(lifecycle)),
      launch_(std::move(launch)),
      update_runtime_(std::move(update_runtime)),
      scan_(scan ? std::move(scan) : kept_scan()) {}

void DotaMonitor::dota_monitor_pass() {
  // Done before the lock is taken, so closing never waits for a scan, and the status is still
  // reported after automatic launches are closed.
  lifecycle_->set_dota_status(scan_());
  std::lock_guard<std::mutex> lock(automatic_);
  if (automatic_closed_) return;
  // Checked before the request is taken: taking it first would use it up with no launch to show
  // for it.
  const std::shared_ptr<LaunchGate> update_runtime = update_runtime_();
  if (!update_runtime) return;
  const std::optional<std::uint64_t> sequence = lifecycle_->take_automatic_launch_request();
  if (!sequence) return;
  // The outcome shows in the lifecycle state; a refusal has used up this run's automatic launch.
  (void)request_overlay_launch(launch_, lifecycle_, *update_runtime, {LaunchKind::Automatic, *sequence});
}

void DotaMonitor::close_automatic_launches() {
  // Waits for a launch request that a pass is making at that moment; once this returns, no pass
  // starts another.
  std::lock_guard<std::mutex> lock(automatic_);
  automatic_closed_ = true;
}

void dota_monitor_main(DotaMonitor& monitor, const os::StopFlag& stop, std::chrono::nanoseconds period) {
  while (!stop.load(std::memory_order_acquire)) {
    monitor.dota_monitor_pass();
    // One wait for the whole period, which the stop ends at once.
    if (stop.sleep_until(std::chrono::steady_clock::now() + period)) return;
  }
}

Result<os::BackgroundThread, int> start_dota_monitor_thread(std::shared_ptr<DotaMonitor> monitor,
                                                            std::chrono::nanoseconds period) {
  // The thread's function shares ownership of the monitor, so the caller may drop its own pointer
  // while the thread runs.
  return os::BackgroundThread::start(std::string(kDotaMonitorThreadName),
                                     [monitor = std::move(monitor), period](const os::StopFlag& stop) {
                                       dota_monitor_main(*monitor, stop, period);
                                     });
}

}  // namespace zel::process
