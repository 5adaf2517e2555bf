// A fresh zel-core-host taking a release as a user does: started on a home of its own, signed in to
// the test platform, the feed read and the offer confirmed; the job's state then read as the
// interface reads it. For the benches that time what a user pays for a download and an install.
// Anything that goes wrong ends the bench with a message: a bench without its world measures
// nothing.
#pragma once

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "lib/host_process.h"
#include "records/base64.h"
#include "storage/digest.h"
#include "support/fake_platform.h"
#include "support/temp_home.h"
#include "support/test_files.h"
#include "support/test_releases.h"

namespace zel::bench {

[[noreturn]] inline void bench_failed(const std::string& why) {
  std::fprintf(stderr, "bench: %s\n", why.c_str());
  std::exit(1);
}

// Min / median / max of a bench's figures.
struct Spread {
  double min = 0, median = 0, max = 0;
};

inline Spread spread(std::vector<double> values) {
  std::ranges::sort(values);
  if (values.empty()) return {};
  const std::size_t n = values.size();
  const double median = n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
  return {values.front(), median, values.back()};
}

// A figure of /proc/PID/status in KiB ("VmRSS", "VmHWM"); 0 when the process is gone.
inline std::uint64_t status_kib(pid_t pid, const std::string& key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(key + ":", 0) == 0) return std::stoull(line.substr(key.size() + 1));
  }
  return 0;
}

// The bytes the process's read calls returned so far ("rchar" of /proc/PID/io).
inline std::uint64_t bytes_read(pid_t pid) {
  std::ifstream io("/proc/" + std::to_string(pid) + "/io");
  for (std::string line; std::getline(io, line);) {
    if (line.rfind("rchar:", 0) == 0) return std::stoull(line.substr(6));
  }
  bench_failed("no rchar in /proc/" + std::to_string(pid) + "/io");
}

// The host's configuration: the platform and feed of the test kit, the artifacts under
// `artifact_base` ("https://host:port"), the authorities in `ca_file`, the test signers' keys.
inline nlohmann::json host_config(const zel::testing::FakePlatform& platform, const zel::testing::TestReleases& releases,
                                  const std::string& feed_url, const std::string& artifact_base,
                                  const std::filesystem::path& ca_file) {
  const auto key = releases.manifest_key();
  return {
      {"platformBase", platform.base_url()},
      {"caFile", ca_file.string()},
      {"feedUrl", feed_url},
      {"artifactBaseUrl", artifact_base + "/corvane/"},
      {"artifactPublicKey", releases.source().public_key},
      {"manifestPublicKey", zel::storage::to_hex(key.point)},
      {"manifestKeyId", key.key_id},
  };
}

class HostInstall {
 public:
  using Clock = std::chrono::steady_clock;

  // Starts the host on a fresh home, signs in and reads the feed, which must offer release 3.
  HostInstall(const std::string& host, const nlohmann::json& config) {
    std::ofstream(home_.root() / "config.json") << config.dump();
    process_.emplace(host, home_.root() / "config.json", home_.root() / "errors");
    if (call("launcher_login", R"({"request":{"email":"user@example.com","password":"password"}})").first["ok"] != true)
      bench_failed("the host did not sign in: " + errors());
    (void)call("updater_check", "{}");
    if (call("updater_status", "{}").first["value"]["status"] != "ordinaryAvailable")
      bench_failed("the host was offered no release: " + errors());
  }
  // Ends the host at once: what the job would do next is not measured.
  ~HostInstall() { ::kill(process_->pid(), SIGKILL); }
  HostInstall(const HostInstall&) = delete;
  HostInstall& operator=(const HostInstall&) = delete;

  pid_t pid() const { return process_->pid(); }

  // Confirms the offer, as the user's click does; the instant the request went out.
  Clock::time_point confirm() {
    return process_->send(R"({"id":)" + std::to_string(++id_) +
                          R"(,"cmd":"updater_confirm","args":{"expectedReleaseSequence":3},"label":"launcher"})");
  }

  // The job's state ("downloading", "staging", ...), empty before there is a job; a failed or
  // cancelled job ends the bench.
  std::string state() {
    const nlohmann::json line = call("managed_product_read", R"({"request":{"productKey":"corvane-overlay"}})").first;
    const nlohmann::json& job = line["value"]["detail"]["job"];
    const std::string state = job.is_object() ? job.value("state", "") : "";
    if (state == "failed" || state == "cancelled") bench_failed("the job ended " + state + ": " + line.dump() + errors());
    return state;
  }

  std::string errors() const { return zel::testing::read_file(home_.root() / "errors"); }

  // One command as the page sends it: its answer line and the request's id.
  std::pair<nlohmann::json, std::uint64_t> call(const std::string& cmd, const std::string& args) {
    process_->send(R"({"id":)" + std::to_string(++id_) + R"(,"cmd":")" + cmd + R"(","args":)" + args +
                   R"(,"label":"launcher"})");
    auto answer = process_->answer(id_, std::chrono::seconds(120));
    if (!answer) bench_failed(cmd + " was not answered: " + errors());
    return {answer->line, id_};
  }

 private:

  zel::testing::TempHome home_;
  std::optional<zel::testing::HostProcess> process_;
  std::uint64_t id_ = 0;
};

}  // namespace zel::bench
