// One launcher per user and login session. The first start takes an exclusive lock on a file in
// the user's private runtime folder and keeps it, with the activation listener, for its whole
// life; a later start finds the lock taken, asks the running launcher to show its window, and
// ends. The lock belongs to the open file description, so the kernel drops it when its holder
// dies, and the next start wins it.
// Called on the main thread at start-up; the guard is dropped there at the end of shutdown.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/result.h"
#include "os/unique_fd.h"
#include "process/single_instance/activation.h"
#include "process/single_instance/single_instance_error.h"

namespace zel::process {

// The stems of the lock file's and the socket's names; each is followed by the user id, ".", and
// the session id, so that another login session of the same user runs its own launcher.
inline constexpr std::string_view kInstanceLockStem = "Corvane.Launcher.v1.";
inline constexpr std::string_view kActivationSocketStem = "Corvane.Launcher.Activation.v1.";

// The tray's icon file, per session as well: each session's launcher shows and removes its own.
inline constexpr std::string_view kTrayIconStem = "zel-launcher-tray.";

struct InstanceNames {
  std::string lock_name;
  std::string socket_name;
  std::string tray_icon_name;
};

// The names for a user id ("uid:<digits>", as os::current_user_sid gives it) and a session id,
// which stands in them as os::session_file_name gives it: whatever the desktop names its
// session, the names are short enough for a socket address and hold nothing but a file name.
// Identity when the user id is not of that form.
Result<InstanceNames, SingleInstanceError> instance_names(std::string_view user_sid, std::string_view session_id);

// The folder that holds the lock and the socket: "zel-launcher" in $XDG_RUNTIME_DIR when that is
// set and absolute, else in the user's cache folder ($XDG_CACHE_HOME when absolute, else
// $HOME/.cache). Never a folder every user may write in, such as /tmp, where another user could
// take the name first and keep this user's launcher from ever starting. None when no absolute
// folder can be named. Reads the environment.
struct RuntimeFolderPlace {
  std::filesystem::path parent;
  std::string name;
};
std::optional<RuntimeFolderPlace> runtime_folder_place();

// That folder, held open: created owner-only when missing; AccessCheck when it is foreign, open
// to others or a link.
Result<os::UniqueFd, SingleInstanceError> open_runtime_folder();

class SingleInstanceGuard;

// A later start whose show request the running instance accepted: the process ends with code 0.
struct SecondInstance {};

using InstanceOutcome = std::variant<SingleInstanceGuard, SecondInstance>;

// What the first instance holds until the end of shutdown. Dropping it (or release()) stops the
// listener, then releases and closes the lock, then drops the activation receiver if nobody took
// it; in that order, so no later start can win the lock while this listener still answers.
class SingleInstanceGuard {
 public:
  SingleInstanceGuard(SingleInstanceGuard&&) noexcept = default;
  SingleInstanceGuard& operator=(SingleInstanceGuard&&) = delete;
  SingleInstanceGuard(const SingleInstanceGuard&) = delete;
  SingleInstanceGuard& operator=(const SingleInstanceGuard&) = delete;
  ~SingleInstanceGuard() { release(); }

  // The window side's end of the activation channel; null after the first call.
  std::shared_ptr<ActivationChannel> take_activation_receiver() { return std::move(receiver_); }

  bool owned() const noexcept { return lock_.valid(); }
  void release() noexcept;

  // The runtime folder, held open and checked as the user's alone, and this instance's names in
  // it: what else the instance keeps there (the tray's icon) is written through this folder.
  int runtime_folder() const noexcept { return folder_.get(); }
  const InstanceNames& names() const noexcept { return names_; }

 private:
  friend Result<InstanceOutcome, SingleInstanceError> acquire_single_instance();
  SingleInstanceGuard(os::UniqueFd folder, InstanceNames names, os::UniqueFd lock, StartedListener started)
      : folder_(std::move(folder)),
        names_(std::move(names)),
        lock_(std::move(lock)),
        listener_(std::move(started.listener)),
        receiver_(std::move(started.receiver)) {}

  os::UniqueFd folder_;
  InstanceNames names_;
  os::UniqueFd lock_;
  std::unique_ptr<ActivationListener> listener_;
  std::shared_ptr<ActivationChannel> receiver_;
};

// The instance check of start-up: the first instance gets its guard, a later one hands its show
// request over. Fails (start-up code "ZEL-START-001") when the names cannot be formed, the
// runtime folder or the lock file is foreign, too wide or a link, the lock cannot be tried, the
// running instance does not answer within 2 s, or the listener does not start (the lock is then
// released first, so that a later start can win it).
Result<InstanceOutcome, SingleInstanceError> acquire_single_instance();

}  // namespace zel::process
