/*
 * Drives child programs through lines of text, each wait bounded by a deadline. DrivenWindow
 * writes "call", "page" and "shot" lines to the probe and reads its answers from the probe's
 * output; calls and page scripts draw their ids from one counter, so an answer is matched to its
 * own request. A failed wait comes back as null, false or no value, mostly leaving the test to
 * decide what that means. The constructors do not fail either: started() and ready() must be asked
 * before anything else.
 */
#include "demo_session.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <fstream>

#include "shell/probe_events.h"
#include "support/eventually.h"
#include "support/test_files.h"

namespace zel::testing {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The report and the line about its screenshot share one deadline. A screenshot that failed marks
// the test as failed, but the report is still returned.
nlohmann::json wait_step(ChildProcess& probe, const std::string& name, std::chrono::seconds limit) {
  const auto deadline = Clock::now() + limit;
  // "event" is compared first because operator[] on a const json needs the key to exist, and only
  // a step is expected to carry "step".
  auto json = wait_probe_report(
      probe, [&name](const nlohmann::json& json) { return json["event"] == "step" && json["step"] == name; },
      deadline, "step " + name);
  if (json != nullptr) {
    EXPECT_EQ(probe.wait_for("shot ", deadline), "shot " + name + " saved");
  }
  return json;
}

std::string control(const fs::path& folder, const std::string& command, const std::string& word,
                    const fs::path& errors) {
  ChildProcess child({ZEL_DEMO_PLATFORM, command, word, "--folder", folder.string()}, {{"PATH", "/usr/bin:/bin"}},
                     errors);
  // A missing line becomes an empty string, which fails the caller's comparison.
  const auto line = child.next_line(Clock::now() + kStepLimit);
  EXPECT_EQ(child.wait_exit(Clock::now() + kStepLimit), 0) << read_file(errors);
  return line.value_or("");
}

fs::path fresh_shots(const std::string& name) {
  const fs::path shots = fs::path(ZEL_DEMO_SHOTS) / name;
  fs::remove_all(shots);
  fs::create_directories(shots);
  return shots;
}

void write_private(const fs::path& path, const nlohmann::json& value) {
  std::ofstream(path) << value.dump();
  fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
}

// Gives the first match, or an empty path when no version folder holds the executable. The
// iterator throws if versions/ does not exist.
fs::path installed_executable(const fs::path& data) {
  for (const auto& entry : fs::directory_iterator(data / "gg.corvane.launcher" / "updates" / "corvane-overlay" / "versions"))
    if (fs::exists(entry.path() / "corvane-overlay.exe")) return entry.path() / "corvane-overlay.exe";
  return {};
}

void overwrite_bytes(const fs::path& file) {
  // Opening for both reading and writing keeps the content; out alone would truncate the file. The
  // 11 bytes land at offsets 64 to 74, so a file of 75 bytes or more keeps its length.
  std::fstream stream(file, std::ios::in | std::ios::out | std::ios::binary);
  stream.seekp(64);
  stream.write("overwritten", 11);
}

// The lambda reads errors_, so that member must stay declared before platform_.
DemoPlatform::DemoPlatform(const fs::path& home, const fs::path& demo, std::vector<std::string> options)
    : errors_(home / "platform.err"), platform_([&] {
        std::vector<std::string> argv{ZEL_DEMO_PLATFORM, "serve", "--folder", demo.string()};
        argv.insert(argv.end(), options.begin(), options.end());
        return ChildProcess(argv, window_environment(home / "platform", ""), errors_);
      }()) {
  started_ = platform_.wait_for("demo platform: ", Clock::now() + kStepLimit).has_value();
}

DemoPlatform::~DemoPlatform() {
  ::kill(platform_.pid(), SIGTERM);
  platform_.wait_exit(Clock::now() + kStepLimit);
}

std::string DemoPlatform::errors() const { return read_file(errors_); }

namespace {

std::vector<std::string> probe_arguments(const fs::path& config, const fs::path& root,
                                         const DrivenWindow::Options& options) {
  std::vector<std::string> argv{ZEL_DEMO_PROBE_PROGRAM, "--config", config.string(), "--scenario", "drive"};
  if (options.data != nullptr) {
    // Written beside the root, not in it: a root of home/window gives home/window.data.json.
    const fs::path data = root.parent_path() / (root.filename().string() + ".data.json");
    std::ofstream(data) << options.data.dump();
    argv.insert(argv.end(), {"--data", data.string()});
  }
  if (!options.shots.empty()) argv.insert(argv.end(), {"--shots", options.shots.string()});
  return argv;
}

std::map<std::string, std::string> probe_environment(const fs::path& root, const std::string& display,
                                                     const DrivenWindow::Options& options) {
  auto env = window_environment(root, display);
  // Assigned after the base environment, so a test's value replaces one of the same name.
  for (const auto& [name, value] : options.environment) env[name] = value;
  return env;
}

}  // namespace

DrivenWindow::DrivenWindow(const fs::path& config, const fs::path& root, const std::string& display,
                           const fs::path& errors, const Options& options)
    : probe_(probe_arguments(config, root, options), probe_environment(root, display, options), errors, options.uid),
      errors_(errors) {
  ready_ = wait_probe_event(probe_, "driven", Clock::now() + kStepLimit) != nullptr;
}

nlohmann::json DrivenWindow::call(const std::string& cmd, const nlohmann::json& args) {
  const int id = ++calls_;
  // dump() escapes line breaks inside strings, so the request stays on one line.
  if (!probe_.write_line("call " + nlohmann::json{{"id", id}, {"cmd", cmd}, {"args", args}}.dump())) return nullptr;
  const auto reply = wait_probe_report(
      probe_, [id](const nlohmann::json& json) { return json["event"] == "reply" && json["id"] == id; },
      Clock::now() + kInstallLimit, cmd);
  return reply == nullptr ? reply : reply["reply"];
}

nlohmann::json DrivenWindow::detail() {
  // Without an answer the lookups run on a temporary null, which operator[] turns into an object,
  // and the result is null.
  return call("managed_product_read", {{"request", {{"productKey", "corvane-overlay"}}}})["value"]["detail"];
}

std::string DrivenWindow::recover(const std::string& action) {
  const auto answer = call("product_recovery", {{"request", {{"productKey", "corvane-overlay"}, {"operation", {action}}}}});
  // Any other answer is returned whole as JSON text, so a failed comparison with "verified" prints
  // the reason.
  return answer["ok"] == true ? answer["value"]["status"].get<std::string>() : answer.dump();
}

nlohmann::json DrivenWindow::detail_until(const std::function<bool(const nlohmann::json&)>& test) {
  nlohmann::json detail;
  // The last detail is kept even when the limit passes, so the caller has to apply its test again.
  eventually([&] { return test(detail = this->detail()); }, kInstallLimit, 50ms);
  return detail;
}

nlohmann::json DrivenWindow::page(const std::string& body, std::chrono::seconds limit) {
  const int id = ++calls_;
  // The probe is sent one line per script. A // comment in the body would therefore swallow
  // everything after it.
  std::string line = body;
  for (char& c : line)
    if (c == '\n') c = ' ';
  if (!probe_.write_line("page " + std::to_string(id) + " " + line)) return nullptr;
  const auto report = wait_probe_report(
      probe_, [id](const nlohmann::json& json) { return json["event"] == "page" && json["id"] == id; },
      Clock::now() + limit, "the page's answer to: " + body);
  if (report == nullptr) {
    // What the page showed when the answer did not come, for the one who reads the failure.
    screen("no-answer-" + std::to_string(id));
    // A new id keeps a late answer to the first script from being taken for the page's text.
    const int look = ++calls_;
    if (probe_.write_line("page " + std::to_string(look) + " return document.body.innerText;")) {
      const auto seen = wait_probe_report(
          probe_, [look](const nlohmann::json& json) { return json["event"] == "page" && json["id"] == look; },
          Clock::now() + kStepLimit, "the page's text");
      if (seen != nullptr) ADD_FAILURE() << "the page showed: " << seen["value"] << "\nthe window's errors: " << read_file(errors_);
    }
    return nullptr;
  }
  if (report.contains("error")) {
    ADD_FAILURE() << "the page threw " << report["error"] << " running: " << body;
    return nullptr;
  }
  return report["value"];
}

bool DrivenWindow::shot(const std::string& name) {
  // What the page shows has reached the screen first.
  page("await zelHand.settle();", kStepLimit);
  // page() reports a failed settle itself, and the screen is saved regardless. page() in turn
  // calls screen() and not shot(), which would lead back into page().
  return screen(name);
}

bool DrivenWindow::screen(const std::string& name) {
  if (!probe_.write_line("shot " + name)) return false;
  // The space after the name keeps "shot ab saved" from answering for "a".
  return probe_.wait_for("shot " + name + " ", Clock::now() + kStepLimit) == "shot " + name + " saved";
}

// Id 0 cannot collide with another request, since calls_ is incremented before use and starts at
// 1.
std::optional<int> DrivenWindow::close() {
  // Not answered: the window ends on it.
  if (!probe_.write_line(R"(call {"id":0,"cmd":"launcher_window_close","args":{}})")) return std::nullopt;
  return probe_.wait_exit(Clock::now() + kStepLimit);
}

}  // namespace zel::testing
