// The managed product through zel-core-host, signed in against the test's platform: the feed
// offers a signed release of the stand-in overlay, which install() has the host install, check
// and settle, so that a test can go on to launch it while the game runs.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "host_process.h"
#include "records/base64.h"
#include "storage/digest.h"
#include "support/eventually.h"
#include "support/fake_platform.h"
#include "support/temp_home.h"
#include "support/test_files.h"
#include "support/test_releases.h"
#include "update/update_test.h"

namespace zel::testing {

class CoreHostProduct : public ::testing::Test {
 protected:
  using json = nlohmann::json;

  void SetUp() override {
    served_ = releases_.serve(zel::testing::read_file(ZEL_FAKE_OVERLAY), 3, "0.3.1");
    platform_.route_sign_in();
    const auto key = releases_.manifest_key();
    json config = {
        {"platformBase", platform_.base_url()},
        {"caFile", platform_.ca_file().string()},
        {"feedUrl", platform_.base_url() + served_.feed_path},
        {"artifactBaseUrl", platform_.base_url() + "/corvane/"},
        {"artifactPublicKey",
         zel::records::base64_encode(zel::update::bytes_of(releases_.artifact_key.public_key_file()))},
        {"manifestPublicKey", zel::storage::to_hex(key.point)},
        {"manifestKeyId", key.key_id},
    };
    configure(config);
    std::ofstream(home_.root() / "config.json") << config.dump();
    // The installed copy lives in the launcher's managed root, which must hold nothing else: its
    // behaviour file and the files it writes go to the launcher's data folder above.
    std::filesystem::create_directories(launcher_data());
    std::ofstream(launcher_data() / "behaviour") << "hang\n";
    start_host("errors");
  }

  // Adds fields of a fixture's own to the host's configuration.
  virtual void configure(json& config) { (void)config; }

  // A host on this home, its standard error going to `errors` there. The host before, if any, has
  // ended: two hosts never overlap, as two starts of the launcher by the user do not.
  void start_host(const std::string& errors) {
    ASSERT_EQ(host_, nullptr) << "a host is still running";
    host_ = std::make_unique<HostProcess>(ZEL_CORE_HOST, home_.root() / "config.json", home_.root() / errors);
  }

  std::filesystem::path launcher_data() const { return home_.data() / "gg.corvane.launcher"; }

  // The whole answer line of one call.
  json call(const std::string& cmd, const std::string& args) {
    const std::uint64_t id = ++id_;
    host_->send(R"({"id":)" + std::to_string(id) + R"(,"cmd":")" + cmd + R"(","args":)" + args +
                R"(,"label":"launcher"})");
    const auto answer = host_->answer(id, std::chrono::seconds(60));
    EXPECT_TRUE(answer) << cmd << " was not answered";
    return answer ? answer->line : json();
  }
  json value(const std::string& cmd, const std::string& args) {
    const json line = call(cmd, args);
    EXPECT_EQ(line.value("ok", false), true) << cmd << ": " << line.dump();
    return line.contains("value") ? line["value"] : json();
  }

  json read_product() { return value("managed_product_read", R"({"request":{"productKey":"corvane-overlay"}})"); }

  // Signs in, takes the offer and waits until the job installed it and the runtime settled.
  void install() {
    ASSERT_EQ(value("launcher_login", R"({"request":{"email":"user@example.com","password":"password"}})"),
              json::parse(R"({"status":"ready"})"));
    ASSERT_EQ(value("updater_check", "{}"), nullptr);
    ASSERT_EQ(value("updater_status", "{}"),
              json::parse(R"({"status":"ordinaryAvailable","version":"0.3.1","releaseSequence":3})"));
    ASSERT_EQ(value("updater_confirm", R"({"expectedReleaseSequence":3})")["status"], "restartRequired");
    // The host tells nobody when a job ends (the interface asks the same way), so its answers are
    // read until they show the install; each read waits for its own answer.
    ASSERT_TRUE(zel::testing::eventually([&] { return read_product()["detail"]["installedVersion"] == "0.3.1"; },
                                         std::chrono::seconds(120)))
        << read_product().dump();
    ASSERT_TRUE(zel::testing::eventually([&] { return value("updater_status", "{}")["status"] == "current"; },
                                         std::chrono::seconds(30)));
  }

  // The launcher's next start on the same home: this host ends (its input closes) before the
  // next one starts, its standard error going to `errors`.
  void restart(const std::string& errors = "errors") {
    host_.reset();
    start_host(errors);
  }

  // The next start after the test killed this host: it begins once the killed host is gone and
  // reaped, as after a crash the user starts the launcher again. The killed host is handed back:
  // whatever of its job inherited its output holds that open, so it is dropped only once the
  // new host has ended that.
  std::unique_ptr<HostProcess> restart_after_kill(const std::string& errors) {
    host_->wait_reaped();
    auto killed = std::move(host_);
    start_host(errors);
    return killed;
  }

  json recover(const std::string& action) {
    return call("product_recovery",
                R"({"request":{"productKey":"corvane-overlay","operation":{"action":")" + action + R"("}}})");
  }

  std::filesystem::path installed_executable() {
    const auto root = launcher_data() / "updates" / "corvane-overlay";
    const json pointer = json::parse(zel::testing::read_file(root / "current.json"));
    return root / "versions" /
           (std::to_string(pointer["releaseSequence"].get<std::uint64_t>()) + "-" +
            pointer["sha256"].get<std::string>()) /
           "corvane-overlay.exe";
  }

  // For a failure message: every process this test sees (its own process list), and where each
  // thread of the host waits, then what every host of the test wrote on standard error.
  std::string what_runs() const {
    // "pid (name) state parent" and the kernel function it waits in.
    const auto line_of = [](const std::filesystem::path& folder) {
      const std::string stat = read_file(folder / "stat");
      std::size_t end = stat.rfind(')');
      for (int field = 0; field < 2 && end != std::string::npos; ++field) end = stat.find(' ', end + 2);
      return stat.substr(0, end) + " " + read_file(folder / "wchan") + "\n";
    };
    std::string all = host_ ? host_stacks() : std::string();
    all += "processes (pid (name) state parent, where it waits; the first 100):\n";
    std::error_code error;
    int listed = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      if (++listed <= 100) all += line_of(entry.path());
      if (host_ && name == std::to_string(host_->pid()))
        for (const auto& thread : std::filesystem::directory_iterator(entry.path() / "task", error))
          all += "  thread " + line_of(thread.path());
    }
    return all + std::to_string(listed) + " processes\nstandard errors of the hosts:\n" + hosts_errors();
  }

  // Where each thread of the host is, as gdb sees it (when the machine has it): one line a thread,
  // its innermost functions first, those in the overlay's launch and job ahead of the rest, so that
  // a host that hangs says in what within the first lines of a failure.
  std::string host_stacks() const {
    const std::string command = "gdb -batch -nx -p " + std::to_string(host_->pid()) +
                                " -ex 'thread apply all bt 24' 2>/dev/null";
    std::FILE* gdb = ::popen(command.c_str(), "r");
    if (gdb == nullptr) return {};
    std::vector<std::string> threads;
    char block[4096];
    while (std::fgets(block, sizeof(block), gdb) != nullptr) {
      const std::string text(block);
      if (text.starts_with("Thread ")) {
        const auto quote = text.find('"');
        threads.push_back("  " + (quote == std::string::npos ? text.substr(0, text.find(' ', 7))
                                                             : text.substr(quote, text.find('"', quote + 1) - quote + 1)) +
                          ":");
      } else if (text.starts_with("#") && !threads.empty()) {
        // "#3  0x... in zel::os::Job::look(...) (this=...) at file:line": the function's name.
        const auto in = text.find(" in ");
        const std::size_t from = in == std::string::npos ? text.find_first_not_of(" 0123456789#") : in + 4;
        std::string name = text.substr(from, text.find('(', from) - from);
        while (name.ends_with(' ')) name.pop_back();
        // The C library's, the standard library's and Asio's frames say only that a thread waits:
        // the innermost of them is kept, the rest left out, so that the launcher's own frames show.
        const bool library = name.starts_with('_') || name.starts_with("std::") || name.starts_with("asio::") ||
                             name == "operator" || name == "??";
        if (!library) threads.back() += " " + name;
        else if (threads.back().ends_with(":")) threads.back() += " " + name + " ...";
      }
    }
    ::pclose(gdb);
    if (threads.empty()) return {};
    std::ranges::stable_partition(threads, [](const std::string& line) {
      return line.find("launch::") != std::string::npos || line.find("Job::") != std::string::npos;
    });
    std::string all = "the host's threads (innermost function first):\n";
    for (const std::string& line : threads) all += line.substr(0, 400) + "\n";
    return all;
  }

  // Every host's standard errors of this test, by file.
  std::string hosts_errors() const {
    std::string all;
    for (const auto& entry : std::filesystem::directory_iterator(home_.root()))
      if (entry.path().filename().string().starts_with("errors"))
        all += entry.path().filename().string() + ":\n" + read_file(entry.path()) + "\n";
    return all;
  }

  zel::testing::TempHome home_;
  zel::testing::FakePlatform platform_;
  zel::testing::TestReleases releases_{platform_};
  zel::testing::ServedRelease served_;
  std::unique_ptr<HostProcess> host_;
  std::uint64_t id_ = 0;
};

}  // namespace zel::testing
