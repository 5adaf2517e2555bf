// The managed product through zel-core-host with every piece the launcher has: the feed offers a
// signed release of the stand-in overlay, the user confirms it, the install job downloads it and
// checks it with the real health-check launch, and the installed build is launched while the game
// runs, admitted by the install engine and supervised by the launch side.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "core_host_product.h"
#include "support/fake_overlay/fake_overlay.h"
#include "support/named_process.h"
#include "support/waits.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using zel::testing::CoreHostProduct;

TEST_F(CoreHostProduct, ConfirmedReleaseIsInstalledCheckedAndLaunchedWhileTheGameRuns) {
  ASSERT_NO_FATAL_FAILURE(install());
  const json detail = read_product()["detail"];
  EXPECT_EQ(detail["job"]["state"], "installed") << detail.dump();
  EXPECT_EQ(detail["canPrepare"], false);
  // The health check started and stopped the build once; the status never saw it.
  EXPECT_EQ(read_product()["runtime"]["overlayStatus"], "stopped");
  // The recovery command reaches the runtime that installed the build.
  EXPECT_EQ(value("product_recovery", R"({"request":{"productKey":"corvane-overlay","operation":["verify"]}})"),
            json::parse(R"({"status":"verified","version":"0.3.1","backups":[]})"));

  // So does the manual problem report, which names the installed version.
  const json manual = value("launcher_prepare_manual_support_report", R"({"description":"It closes."})");
  EXPECT_NE(manual.value("report", "").find("\"overlayVersion\": \"0.3.1\""), std::string::npos) << manual.dump();

  ASSERT_EQ(value("lifecycle_subscribe", R"({"onStatus":"__CHANNEL__:1"})"), nullptr);
  std::filesystem::remove(launcher_data() / "ready");
  // Without the game the launch is refused and nothing starts.
  const json refused = call("lifecycle_launch_overlay", "{}");
  EXPECT_EQ(refused["ok"], false);
  EXPECT_EQ(refused["error"], nullptr);
  EXPECT_FALSE(std::filesystem::exists(launcher_data() / "ready"));

  zel::testing::NamedProcess game("dota2");
  ASSERT_TRUE(host_->push([](const json& m) { return m.value("dotaStatus", "") == "running"; }, 30s));
  const json launched = value("lifecycle_launch_overlay", "{}");
  EXPECT_EQ(launched["dotaStatus"], "running") << launched.dump();
  EXPECT_TRUE(host_->push([](const json& m) { return m.value("overlayStatus", "") == "running"; }, 30s));
  // The build that runs is the installed copy, started from the managed root.
  ASSERT_TRUE(zel::testing::wait_file_exists(launcher_data() / "ready", std::chrono::steady_clock::now() + 30s));
  long pid = 0;
  std::ifstream(launcher_data() / "ready") >> pid;
  ASSERT_GT(pid, 0);
  const auto executable = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe");
  EXPECT_EQ(executable.filename(), "corvane-overlay.exe");
  EXPECT_TRUE(executable.string().starts_with((launcher_data() / "updates" / "corvane-overlay").string()))
      << executable;

  host_.reset();  // the end of input stops the overlay and settles the runtime
  EXPECT_FALSE(zel::testing::process_alive(static_cast<pid_t>(pid)));
  EXPECT_EQ(zel::testing::read_file(home_.root() / "errors"), "");
}

}  // namespace
