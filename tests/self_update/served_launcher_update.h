// The launcher's own releases served by a FakePlatform: the feed at
// "/downloads/corvane-launcher/stable.json" in the shared feed layout and installers below it,
// signed with a minisign key made for the test, and the service configuration that trusts them.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "records/base64.h"
#include "self_update/launcher_release.h"
#include "self_update/self_update_service.h"
#include "support/fake_platform.h"
#include "support/test_files.h"
#include "support/test_keys.h"

namespace zel::testing {

inline constexpr std::string_view kLauncherFeedPath = "/downloads/corvane-launcher/stable.json";
// A version newer than the running launcher's.
inline constexpr std::string_view kNewLauncherVersion = "0.3.0";

inline std::string base64_of(std::string_view text) { return records::base64_encode(as_bytes(text)); }

class ServedLauncherUpdate {
 public:
  explicit ServedLauncherUpdate(FakePlatform& platform) : platform_(platform) {}

  self_update::SelfUpdateConfig config(std::chrono::milliseconds recheck_interval = std::chrono::hours(1)) const {
    self_update::SelfUpdateConfig c;
    c.endpoint = platform_.base_url();
    c.public_key = base64_of(key.public_key_file());
    c.ca_file = platform_.ca_file();
    c.connect_timeout = std::chrono::seconds(5);
    c.check_timeout = std::chrono::seconds(10);
    c.download_timeout = std::chrono::seconds(20);
    c.recheck_interval = recheck_interval;
    return c;
  }

  static std::string installer_path(std::string_view version) {
    return std::string(self_update::kInstallerFolderPath) + std::string(version) + "/" +
           std::string(self_update::kInstallerFileName);
  }
  std::string installer_url(std::string_view version) const { return platform_.base_url() + installer_path(version); }

  static std::string feed(std::string_view version, std::string_view url, std::string_view signature = "c2ln") {
    return R"({"version":")" + std::string(version) + R"(","notes":"","pub_date":"2026-12-01T00:00:00Z",)" +
           R"("platforms":{"linux-x86_64":{"url":")" + std::string(url) + R"(","signature":")" +
           std::string(signature) + R"("}}})";
  }

  // The feed offers `version` at its own installer address.
  void serve_feed(std::string_view version, std::string_view signature = "c2ln") {
    platform_.route("GET", std::string(kLauncherFeedPath),
                    Reply::json(200, feed(version, installer_url(version), signature)));
  }

  // The feed offers kNewLauncherVersion with a good signature over `signed_bytes`; its installer
  // address answers `reply`.
  void offer(const std::string& signed_bytes, Reply reply) {
    serve_feed(kNewLauncherVersion, base64_of(key.sign(signed_bytes, MinisignAlgorithm::prehashed)));
    platform_.route("GET", installer_path(kNewLauncherVersion), std::move(reply));
  }

  MinisignTestKey key;

 private:
  FakePlatform& platform_;
};

}  // namespace zel::testing
