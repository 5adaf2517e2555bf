// What the real window's tests against the demo platform share: the platform itself, the demo
// launcher's window driven through its page (the probe's scenario "drive"), screenshots, and the
// installed build below the window's data folder. Built into the demo window's test program,
// which names the programs (ZEL_DEMO_PLATFORM, ZEL_DEMO_PROBE_PROGRAM) and the screenshots'
// folder (ZEL_DEMO_SHOTS).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "shell/display_session.h"

namespace zel::testing {

// Bounds for a loaded machine; nothing waits for them to pass.
inline constexpr std::chrono::seconds kStepLimit{90};
inline constexpr std::chrono::seconds kInstallLimit{240};

// The step `name` the page reported, once its screenshot was saved; null when it did not come.
nlohmann::json wait_step(ChildProcess& probe, const std::string& name, std::chrono::seconds limit = kStepLimit);

// The running demo platform's `dota2 start|stop` or `build release`; its one line of answer.
std::string control(const std::filesystem::path& folder, const std::string& command, const std::string& word,
                    const std::filesystem::path& errors);

// The empty folder demo_window/NAME of the build folder, for a test's screenshots.
std::filesystem::path fresh_shots(const std::string& name);

// `value` in the file `path`, which only its owner reads (it holds the demo account's password).
void write_private(const std::filesystem::path& path, const nlohmann::json& value);

// The installed executable below the window's data folder (one build is installed).
std::filesystem::path installed_executable(const std::filesystem::path& data);

// A few bytes of `file` overwritten in place, as a failing disk leaves it.
void overwrite_bytes(const std::filesystem::path& file);

// A demo platform serving `demo` for the test's life, ended (with its game, if it runs) when the
// test ends.
class DemoPlatform {
 public:
  DemoPlatform(const std::filesystem::path& home, const std::filesystem::path& demo,
               std::vector<std::string> options = {});
  ~DemoPlatform();
  DemoPlatform(const DemoPlatform&) = delete;
  DemoPlatform& operator=(const DemoPlatform&) = delete;

  bool started() const { return started_; }
  std::string errors() const;

 private:
  std::filesystem::path errors_;
  ChildProcess platform_;
  bool started_ = false;
};

// How a DrivenWindow starts.
struct DrivenWindowOptions {
  nlohmann::json data = nullptr;                   // the page's --data ({"locale": …} sets its language)
  std::filesystem::path shots;                     // where shot() saves the screen
  std::optional<uid_t> uid;                        // the user the window runs as
  std::map<std::string, std::string> environment;  // added to window_environment's
};

// The demo launcher's window in the scenario "drive": the test's commands through the page's
// bridge, and scripts run in its page as a user's hand and eye (the page's `zelHand`).
class DrivenWindow {
 public:
  using Options = DrivenWindowOptions;
  DrivenWindow(const std::filesystem::path& config, const std::filesystem::path& root, const std::string& display,
               const std::filesystem::path& errors, const Options& options = {});
  bool ready() const { return ready_; }
  ChildProcess& probe() { return probe_; }

  // The command's answer ({"ok":…,"value"|"error":…}); null when none came.
  nlohmann::json call(const std::string& cmd, const nlohmann::json& args = nlohmann::json::object());
  nlohmann::json detail();
  std::string recover(const std::string& action);
  // Polls the product as the page does until `test` holds for its detail; the last detail read.
  nlohmann::json detail_until(const std::function<bool(const nlohmann::json&)>& test);

  // Runs `body`, the body of an async function, in the page and gives its value; null (and a test
  // failure) when it threw or gave none before `limit`. Its lines are joined into one.
  nlohmann::json page(const std::string& body, std::chrono::seconds limit = kInstallLimit);
  // Saves the screen as NAME.png of the shots folder; false when it was not saved.
  bool shot(const std::string& name);
  // Closes the window as its close button does; the probe's exit status, none when it did not end.
  std::optional<int> close();

 private:
  // The screen as it is now, as NAME.png of the shots folder.
  bool screen(const std::string& name);

  ChildProcess probe_;
  std::filesystem::path errors_;
  bool ready_ = false;
  int calls_ = 0;
};

}  // namespace zel::testing
