// The managed product through zel-core-host with every piece the launcher has: the feed offers a
// signed release of the stand-in overlay, the user confirms it, the install job downloads it and
// checks it with the real health-check launch, and the installed build is launched while the game
// runs, admitted by the install engine and supervised by the launch side.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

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
  // Without the game the launch is refused, saying so, and nothing starts.
  const json refused = call("lifecycle_launch_overlay", "{}");
  EXPECT_EQ(refused["ok"], false);
  EXPECT_EQ(refused["error"], json::parse(R"({"error":"unavailable","reason":"gameNotRunning"})"));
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

// Right after an install, the read offers a launch only when one would be let through: while
// the new build's health check runs and until the runtime settled the release, a launch is
// refused, so the read must not say it may be requested.
TEST_F(CoreHostProduct, ALaunchTheReadOffersRightAfterAnInstallIsAdmitted) {
  zel::testing::NamedProcess game("dota2");
  ASSERT_EQ(value("launcher_login", R"({"request":{"email":"user@example.com","password":"password"}})"),
            json::parse(R"({"status":"ready"})"));
  ASSERT_EQ(value("updater_check", "{}"), nullptr);
  ASSERT_EQ(value("updater_confirm", R"({"expectedReleaseSequence":3})")["status"], "restartRequired");
  json product;
  ASSERT_TRUE(zel::testing::eventually(
      [&] {
        product = read_product();
        return product["runtime"]["canRequestLaunch"] == true;
      },
      120s))
      << product.dump();
  EXPECT_EQ(product["detail"]["installedVersion"], "0.3.1");
  const json launched = call("lifecycle_launch_overlay", "{}");
  EXPECT_EQ(launched["ok"], true) << "offered by " << product.dump() << ", answered " << launched.dump();
  host_.reset();
}

// Bytes of the installed executable overwritten: the page is told the build needs repair, the
// file check says so, and the reinstall writes it again without a restart.
TEST_F(CoreHostProduct, AnOverwrittenExecutableIsShownAndReinstalledWithoutARestart) {
  ASSERT_NO_FATAL_FAILURE(install());
  {
    std::fstream file(installed_executable(), std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(64);
    file.write("overwritten", 11);
  }
  json detail;
  ASSERT_TRUE(zel::testing::eventually([&] {
    detail = read_product()["detail"];
    return detail.value("repairRequired", false);
  })) << detail.dump();
  EXPECT_EQ(detail["installedVersion"], "0.3.1");
  EXPECT_EQ(recover("verify")["value"]["status"], "repairRequired");
  EXPECT_EQ(recover("repair")["value"]["status"], "repaired");
  ASSERT_TRUE(zel::testing::eventually([&] { return !read_product()["detail"].contains("repairRequired"); }));
  EXPECT_EQ(recover("verify")["value"]["status"], "verified");
}

// Damage that Check files finds while the game is closed and nothing else looks at the build: the
// product read says so from then on, in this session and in the next, and Reinstall mends it.
TEST_F(CoreHostProduct, DamageFoundByCheckFilesIsReadInThisSessionAndTheNext) {
  const struct {
    const char* name;
    std::function<void(const std::filesystem::path&)> damage;
  } damages[] = {
      {"bytes overwritten",
       [](const std::filesystem::path& exe) {
         std::fstream file(exe, std::ios::in | std::ios::out | std::ios::binary);
         file.seekp(64);
         file.write("overwritten", 11);
       }},
      {"cut short", [](const std::filesystem::path& exe) { std::filesystem::resize_file(exe, 100); }},
  };
  ASSERT_NO_FATAL_FAILURE(install());
  for (const auto& damage : damages) {
    SCOPED_TRACE(damage.name);
    ASSERT_FALSE(read_product()["detail"].contains("repairRequired"));
    damage.damage(installed_executable());
    ASSERT_EQ(recover("verify")["value"]["status"], "repairRequired");
    // The check's own verification is the last one: the very next read reports what it found.
    json detail = read_product()["detail"];
    EXPECT_EQ(detail.value("repairRequired", false), true) << "after Check files: " << detail.dump();

    restart();
    ASSERT_EQ(value("launcher_initialize", "{}"), json::parse(R"({"status":"ready"})"));
    detail = read_product()["detail"];
    EXPECT_EQ(detail.value("repairRequired", false), true) << "at the next start: " << detail.dump();
    EXPECT_EQ(detail["installedVersion"], "0.3.1");

    ASSERT_EQ(recover("repair")["value"]["status"], "repaired");
    ASSERT_TRUE(zel::testing::eventually([&] { return !read_product()["detail"].contains("repairRequired"); }));
  }
}

// The launcher ended while the first install's health check ran, by SIGTERM (the host takes no
// orderly end on it: it dies there as in a crash) or in order (its input closed, which runs the
// launcher's shutdown): the next start finishes or redoes the check, and the user can go on: the
// files check true, the build launches, "Remove app" removes it with nothing running and Install
// installs it again.
TEST_F(CoreHostProduct, AnEndDuringTheFirstHealthCheckLeavesTheProductManageable) {
  const struct {
    const char* name;
    std::function<void(zel::testing::HostProcess&)> end;
  } endings[] = {
      {"SIGTERM", [](zel::testing::HostProcess& host) { ASSERT_EQ(::kill(host.pid(), SIGTERM), 0); }},
      {"input closed", [](zel::testing::HostProcess& host) { host.close_input(); }},
  };
  for (const auto& ending : endings) {
    SCOPED_TRACE(ending.name);
    // Where the stand-in gets to ignore the check's stop, the check lasts until its deadline.
    std::ofstream(launcher_data() / "behaviour") << "ignore-term\n";
    ASSERT_EQ(value("launcher_login", R"({"request":{"email":"user@example.com","password":"password"}})"),
              json::parse(R"({"status":"ready"})"));
    ASSERT_EQ(value("updater_check", "{}"), nullptr);
    ASSERT_EQ(value("updater_confirm", R"({"expectedReleaseSequence":3})")["status"], "restartRequired");
    ASSERT_TRUE(zel::testing::eventually(
        [&] {
          const json job = read_product()["detail"]["job"];
          return job.is_object() && job.value("state", "") == "checkingHealth";
        },
        120s));
    ASSERT_NO_FATAL_FAILURE(ending.end(*host_));
    restart();

    std::ofstream(launcher_data() / "behaviour") << "hang\n";
    ASSERT_EQ(value("launcher_login", R"({"request":{"email":"user@example.com","password":"password"}})"),
              json::parse(R"({"status":"ready"})"));
    json detail;
    ASSERT_TRUE(zel::testing::eventually(
        [&] {
          detail = read_product()["detail"];
          return detail["update"].value("status", "") == "current" && detail["installedVersion"] == "0.3.1";
        },
        120s))
        << detail.dump() << zel::testing::read_file(home_.root() / "errors");
    EXPECT_FALSE(detail.contains("repairRequired")) << detail.dump();
    EXPECT_EQ(recover("verify")["value"]["status"], "verified");

    {
      zel::testing::NamedProcess game("dota2");
      std::filesystem::remove(launcher_data() / "ready");
      ASSERT_TRUE(
          zel::testing::eventually([&] { return read_product()["runtime"]["canRequestLaunch"] == true; }, 60s))
          << read_product().dump();
      const json launched = call("lifecycle_launch_overlay", "{}");
      EXPECT_EQ(launched["ok"], true) << launched.dump();
      EXPECT_TRUE(zel::testing::wait_file_exists(launcher_data() / "ready", std::chrono::steady_clock::now() + 30s));
      ASSERT_EQ(call("lifecycle_stop_overlay", "{}")["ok"], true);
      // The stop has ended once Launch is offered again: the stand-in ended on the stop's request,
      // or, where that took it longer than the stop's deadline (a loaded machine), it was killed
      // and nothing of it is left. Which of the two is not this test's concern.
      ASSERT_TRUE(zel::testing::eventually(
          [&] {
            const json runtime = read_product()["runtime"];
            const std::string status = runtime.value("overlayStatus", "");
            return runtime.value("canRequestLaunch", false) && status != "running" && status != "stopping";
          },
          60s))
          << read_product().dump() << "\n" << what_runs();
    }

    const json removed = recover("uninstall");
    ASSERT_EQ(removed["value"]["status"], "uninstalled") << removed.dump();
    ASSERT_EQ(value("updater_confirm", R"({"expectedReleaseSequence":3})")["status"], "restartRequired");
    ASSERT_TRUE(zel::testing::eventually(
        [&] {
          detail = read_product()["detail"];
          return detail["update"].value("status", "") == "current" && detail["installedVersion"] == "0.3.1";
        },
        120s))
        << detail.dump();
    const json verified = recover("verify");
    EXPECT_EQ(verified["value"]["status"], "verified") << verified.dump();
    // The next ending starts from nothing installed again.
    const json cleared = recover("uninstall");
    ASSERT_EQ(cleared["value"]["status"], "uninstalled") << cleared.dump();
    restart();
  }
}

// The update status never offers the build that is installed: after an install, a restart, a
// reinstall of a damaged build (found while running, or at the start) and an install after a
// removal, every status answer in between, the status read's and the product read's alike, is
// the installed build's until a check says otherwise.
TEST_F(CoreHostProduct, TheUpdateStatusNeverOffersTheInstalledBuild) {
  // Both status answers once; a failure where either offers the installed version. The status
  // read's word ("unavailable" while the runtime has none).
  const auto read_statuses = [&](const std::string& after) {
    const json status = call("updater_status", "{}");
    const json detail = read_product()["detail"];
    for (const json& offered : {status.value("value", json()), detail["update"]}) {
      const bool offer = offered.is_object() && (offered["status"] == "ordinaryAvailable" ||
                                                 offered["status"] == "ordinaryDeferred" ||
                                                 offered["status"] == "criticalAvailable");
      EXPECT_FALSE(offer && offered["version"] == detail["installedVersion"])
          << "after " << after << ": " << offered.dump() << " offered beside " << detail.dump();
    }
    return std::pair(status.value("value", json()).value("status", "unavailable"), detail);
  };
  // Reads both until the installed build stands and no check is under way.
  const auto settled = [&](const std::string& after) {
    json detail;
    EXPECT_TRUE(zel::testing::eventually(
        [&] {
          auto [status, read] = read_statuses(after);
          detail = read;
          return status == "current" && detail["installedVersion"] == "0.3.1" && !detail.contains("repairRequired");
        },
        120s, 20ms))
        << "after " << after << ": " << detail.dump();
  };
  const auto overwrite = [&] {
    std::fstream file(installed_executable(), std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(64);
    file.write("overwritten", 11);
  };

  ASSERT_EQ(value("launcher_login", R"({"request":{"email":"user@example.com","password":"password"}})"),
            json::parse(R"({"status":"ready"})"));
  ASSERT_EQ(value("updater_check", "{}"), nullptr);
  ASSERT_EQ(value("updater_confirm", R"({"expectedReleaseSequence":3})")["status"], "restartRequired");
  settled("an install");

  restart();
  read_statuses("a restart, first");
  ASSERT_EQ(value("launcher_initialize", "{}"), json::parse(R"({"status":"ready"})"));
  settled("a restart");

  overwrite();
  ASSERT_EQ(recover("verify")["value"]["status"], "repairRequired");
  ASSERT_EQ(recover("repair")["value"]["status"], "repaired");
  settled("a reinstall");

  overwrite();
  restart();
  ASSERT_EQ(value("launcher_initialize", "{}"), json::parse(R"({"status":"ready"})"));
  ASSERT_TRUE(zel::testing::eventually([&] { return read_statuses("damage at the start").second.contains("repairRequired"); }));
  ASSERT_EQ(recover("repair")["value"]["status"], "repaired");
  settled("a reinstall of damage found at the start");
  // A check that finds the same release says nothing else.
  ASSERT_EQ(call("updater_check", "{}")["ok"], true);
  settled("a check after the reinstall");

  ASSERT_EQ(recover("uninstall")["value"]["status"], "uninstalled");
  ASSERT_EQ(value("updater_confirm", R"({"expectedReleaseSequence":3})")["status"], "restartRequired");
  settled("an install after the removal");
  restart();
  read_statuses("a restart after the install, first");
  settled("a restart after the install");
}

// Where the app folder is, for the page to say: the managed root's path, installed or not.
TEST_F(CoreHostProduct, TheAppFolderIsTheManagedRoot) {
  const json expected = {{"folder", (launcher_data() / "updates" / "corvane-overlay").string()}};
  EXPECT_EQ(value("managed_product_folder", R"({"request":{"productKey":"corvane-overlay"}})"), expected);
  ASSERT_NO_FATAL_FAILURE(install());
  EXPECT_EQ(value("managed_product_folder", R"({"request":{"productKey":"corvane-overlay"}})"), expected);
}

// After "Remove app" Install is there at once, and installs again.
TEST_F(CoreHostProduct, InstallIsOfferedRightAfterTheRemoval) {
  ASSERT_NO_FATAL_FAILURE(install());
  EXPECT_EQ(recover("uninstall")["value"]["status"], "uninstalled");
  const json detail = read_product()["detail"];
  EXPECT_EQ(detail["installedVersion"], nullptr);
  EXPECT_EQ(detail["canPrepare"], true) << detail.dump();
  ASSERT_EQ(value("updater_confirm", R"({"expectedReleaseSequence":3})")["status"], "restartRequired");
  ASSERT_TRUE(zel::testing::eventually([&] { return read_product()["detail"]["installedVersion"] == "0.3.1"; }, 120s));
}

}  // namespace

namespace {

using zel::testing::CoreHostProduct;

// A refused action names the check that refused it, one line on the host's standard error, with
// the file from the source tree on and no folder of this machine.
TEST_F(CoreHostProduct, ARefusedActionNamesItsCheckOnStandardError) {
  // Nothing is installed: the records give the repair nothing to work on.
  const nlohmann::json refused = recover("repair");
  EXPECT_EQ(refused["ok"], false) << refused.dump();
  EXPECT_EQ(refused["error"], "unavailable") << refused.dump();
  const std::string errors = zel::testing::read_file(home_.root() / "errors");
  EXPECT_TRUE(errors.starts_with("zel: repair failed: unavailable at update/maintenance.cc:")) << errors;
  EXPECT_NE(errors.find(" in zel::update::install_records_agree\n"), std::string::npos) << errors;
  EXPECT_EQ(errors.find(home_.root().string()), std::string::npos) << errors;
}

}  // namespace
