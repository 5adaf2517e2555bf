// The launcher's own update: a background task that reads the launcher's feed when it starts and
// again after six hours without other work, downloads a found installer when the user asks,
// accepts it only when its signature verifies, and hands it to the install at exit once the user
// chose to install. While an update is known, the lifecycle service refuses overlay launches.
//
// Threads: the task runs on the blocking pool (it waits on the network); the window thread reads
// snapshots, the async workers send requests and the install action, shutdown runs on the main
// thread after the event loop. Two locks: `state` over every field below, and `task` over the
// task's handle, taken only at start and at shutdown and never while `state` is held. The
// lifecycle's gate is written under `state`, so it always matches `required`.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "auth/auth_service.h"
#include "core/channel.h"
#include "core/enum_table.h"
#include "core/poisonable_mutex.h"
#include "core/task.h"
#include "platform/client/https_client.h"
#include "process/lifecycle.h"
#include "records/enumerations.h"
#include "self_update/launcher_release.h"

namespace zel::self_update {

enum class LauncherUpdateStatus : std::uint8_t {
  Disabled,
  Checking,
  UpToDate,
  Available,
  Downloading,
  Ready,
  Installing,
  Error,
};
inline constexpr EnumTable<LauncherUpdateStatus, 8> kLauncherUpdateStatusWords{{{
    {LauncherUpdateStatus::Disabled, "disabled"},
    {LauncherUpdateStatus::Checking, "checking"},
    {LauncherUpdateStatus::UpToDate, "upToDate"},
    {LauncherUpdateStatus::Available, "available"},
    {LauncherUpdateStatus::Downloading, "downloading"},
    {LauncherUpdateStatus::Ready, "ready"},
    {LauncherUpdateStatus::Installing, "installing"},
    {LauncherUpdateStatus::Error, "error"},
}}};

struct LauncherUpdateSnapshot {
  LauncherUpdateStatus status = LauncherUpdateStatus::Disabled;
  bool required = false;
  bool automatic = false;
  std::optional<std::string> version;
  std::optional<std::uint8_t> progress;
  friend bool operator==(const LauncherUpdateSnapshot&, const LauncherUpdateSnapshot&) = default;
};

// {"status","required","automatic","version"?,"progress"?}: absent values are left out.
std::string write_launcher_update_snapshot(const LauncherUpdateSnapshot& snapshot);

// Where the launcher's releases come from. The product uses the built-in one; tests pass
// their own endpoint, key and certificate authority.
struct SelfUpdateConfig {
  std::string endpoint;     // "https://host[:port]", no trailing "/"
  std::string public_key;   // Base64 of the minisign public key file
  std::filesystem::path ca_file;  // empty: the system's certificate authorities
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
  std::chrono::milliseconds check_timeout{std::chrono::seconds(30)};
  std::chrono::milliseconds download_timeout{std::chrono::seconds(300)};
  // A download that delivers less than this in any such window is abandoned as stalled.
  platform::SlowTransferGuard slow_guard{32 * 1024, std::chrono::seconds(30)};
  std::chrono::milliseconds recheck_interval{std::chrono::seconds(21'600)};
};

SelfUpdateConfig official_self_update_config();

// The verified installer the user chose to install, with the sign-in hold that keeps sign-in
// work waiting until the install at exit has run.
struct PreparedInstall {
  Bytes bytes;
  LauncherRelease release;
  std::optional<auth::AuthStateHold> hold;
};

class SelfUpdateService {
 public:
  // Sets the lifecycle's gate to `enabled` and, when enabled, starts the task, which checks at
  // once. A disabled service answers "disabled" and never changes.
  static std::shared_ptr<SelfUpdateService> start(Runtime& runtime, bool enabled,
                                                  std::shared_ptr<process::LifecycleService> lifecycle,
                                                  SelfUpdateConfig config);
  ~SelfUpdateService();
  SelfUpdateService(const SelfUpdateService&) = delete;
  SelfUpdateService& operator=(const SelfUpdateService&) = delete;

  // None (refused) when the state lock is poisoned.
  std::optional<LauncherUpdateSnapshot> snapshot();
  // "check" or "download" for the task; none when refused ("install" is never queued).
  std::optional<LauncherUpdateSnapshot> request(records::Action action);
  // Reserves the install with the lifecycle and keeps the hold with the prepared installer;
  // none when refused, the hold then released.
  std::optional<LauncherUpdateSnapshot> begin_install(std::optional<auth::AuthStateHold> hold);

  enum class ShutdownFailure { Poisoned, TaskFailed };
  // Closes the service, aborts the task and waits for it; hands out the prepared installer
  // when the user chose to install it.
  Result<std::optional<PreparedInstall>, ShutdownFailure> shutdown();

  process::LifecycleService& lifecycle() const { return *lifecycle_; }

  struct State {
    std::optional<LauncherRelease> found;
    std::optional<PreparedInstall> prepared;
    std::optional<std::string> version;
    std::optional<std::uint8_t> progress;
    bool required = false;
    bool automatic = false;
    LauncherUpdateStatus status = LauncherUpdateStatus::Disabled;
    bool closed = false;
  };

  SelfUpdateService(std::shared_ptr<process::LifecycleService> lifecycle, SelfUpdateConfig config, bool enabled,
                    std::shared_ptr<Channel<records::Action>> requests);

 private:
  static LauncherUpdateSnapshot snapshot_of(const State& state);
  static void run_task(std::weak_ptr<SelfUpdateService> weak, std::shared_ptr<Channel<records::Action>> requests,
                       std::chrono::milliseconds interval, std::stop_token stop);
  // Whether the timer's check should run; none when the task should end.
  std::optional<bool> timer_check_due();
  void run_check(std::stop_token stop);
  void run_download(std::stop_token stop);
  void set_progress(std::optional<std::uint8_t> progress);

  const std::shared_ptr<process::LifecycleService> lifecycle_;
  const SelfUpdateConfig config_;
  const std::shared_ptr<Channel<records::Action>> requests_;
  PoisonableMutex<State> state_;
  PoisonableMutex<std::optional<TaskHandle<void>>> task_;
};

// The install action: only from "ready"; takes the sign-in hold when there is a sign-in service,
// waiting at most `hold_limit`, then begin_install. None when refused. On success the caller asks
// the application to exit with code 0.
std::optional<LauncherUpdateSnapshot> launcher_update_install(SelfUpdateService& service,
                                                              const auth::AuthService* sign_in,
                                                              std::chrono::milliseconds hold_limit);

inline constexpr std::chrono::seconds kSignInHoldWait{60};

}  // namespace zel::self_update
