// The interface as users see it in the launcher's real window: the layout page (the root view
// behind the interface tests' fake core) visits every screen, menu and dialog in both languages at
// each size the launcher fits itself to, and reports what a user could not see, reach or use.
// One window per language, so that the two run side by side. By default a sample: every state at
// the smallest and the largest size, in the two languages and the two themes by turns;
// ZEL_LAYOUT_SWEEP=all (./dev.sh layout) visits every state at every size in both of each.
// Pictures of each state with a finding stay in window_layout/LANGUAGE/ of the build folder
// (ZEL_LAYOUT_PICTURES=all keeps one of every state visited; ZEL_LAYOUT_STATES=name,name visits
// only those states).
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ranges>
#include <string>
#include <string_view>

#include "shell/display_session.h"
#include "shell/probe_events.h"
#include "support/temp_home.h"
#include "support/test_files.h"

namespace zel {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// A bound for a loaded machine: the sample takes a minute or two, the whole sweep (every size,
// language and theme) several times that.
constexpr auto kRunLimit = 1500s;

class WindowLayout : public ::testing::TestWithParam<std::string> {};

TEST_P(WindowLayout, EveryScreenMenuAndDialogFitsTheWindowAtEachSize) {
  testing::TempHome home;
  const std::string language = GetParam();
  const fs::path shots = fs::path(ZEL_LAYOUT_SHOTS) / language;
  fs::remove_all(shots);
  fs::create_directories(shots);
  const char* pictures = std::getenv("ZEL_LAYOUT_PICTURES");
  const char* sweep = std::getenv("ZEL_LAYOUT_SWEEP");
  const char* only = std::getenv("ZEL_LAYOUT_STATES");
  nlohmann::json settings{{"shots", pictures != nullptr ? pictures : "failures"},
                          {"sweep", sweep != nullptr ? sweep : "sample"},
                          {"locales", {language}}};
  if (only != nullptr) {
    auto& states = settings["states"] = nlohmann::json::array();
    for (const auto part : std::views::split(std::string_view(only), ',')) states.push_back(std::string(std::string_view(part)));
  }
  const fs::path options = home.root() / "options.json";
  std::ofstream(options) << settings.dump();

  testing::XvfbServer x(1280, 800);
  testing::ChildProcess probe(
      {ZEL_LAYOUT_PROBE_PROGRAM, "--scenario", "layout", "--data", options.string(), "--shots", shots.string()},
      testing::window_environment(home.root() / "window", x.display()), home.root() / "probe.err");
  // A page error ends the run early: the page reports it and stops.
  const auto report = testing::wait_probe_report(
      probe, [](const nlohmann::json& json) { return json["event"] == "layout" || json["event"] == "error"; },
      Clock::now() + kRunLimit, "layout report");
  ASSERT_NE(report, nullptr) << testing::read_file(home.root() / "probe.err");
  ASSERT_EQ(report["event"], "layout") << report.dump();
  EXPECT_GT(report["checked"].get<int>(), 0);
  for (const auto& finding : report["findings"]) {
    ADD_FAILURE() << finding["state"].get<std::string>() << ": " << finding["rule"].get<std::string>() << " "
                  << finding["what"].get<std::string>() << ": " << finding["detail"].get<std::string>();
  }
  std::printf("layout of %d states checked in %d ms\n", report["checked"].get<int>(), report["ms"].get<int>());
  EXPECT_EQ(probe.wait_exit(Clock::now() + kRunLimit), 0) << testing::read_file(home.root() / "probe.err");
}

INSTANTIATE_TEST_SUITE_P(Languages, WindowLayout, ::testing::Values("ru", "en"),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

}  // namespace
}  // namespace zel
