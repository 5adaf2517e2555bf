// Release feeds an attacker serves, read by zel-core-host at start and on request: a feed that
// nests too deep, carries bytes after its document or names a key twice is refused like any other
// unusable feed, and the host goes on answering.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "host_process.h"
#include "records/release_records.h"
#include "release_host_config.h"
#include "support/eventually.h"
#include "support/fake_platform.h"
#include "support/temp_home.h"
#include "support/test_files.h"
#include "update/artifact_download.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// A text that nests `depth` arrays, far past the reader's bound but well under the feed's size cap.
std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// `text` with the first `from` replaced by `to`; the fixture must hold `from`.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
  const auto at = text.find(from);
  if (at == std::string::npos) throw std::runtime_error("fixture text lacks " + std::string(from));
  return text.replace(at, from.size(), to);
}

// One host with `config`, called line by line as the interface would.
class Host {
 public:
  Host(zel::testing::TempHome& home, const json& config) : home_(home) {
    std::ofstream(home.root() / "config.json") << config.dump();
    process_.emplace(ZEL_CORE_HOST, home.root() / "config.json", home.root() / "errors");
  }

  // The answer line of one call; null when none came (the host ended).
  json call(const std::string& cmd, const std::string& args = "{}") {
    const std::uint64_t id = ++id_;
    try {
      process_->send(R"({"id":)" + std::to_string(id) + R"(,"cmd":")" + cmd + R"(","args":)" + args +
                     R"(,"label":"launcher"})");
    } catch (const std::runtime_error&) {
      return json();
    }
    const auto answer = process_->answer(id, 30s);
    return answer ? answer->line : json();
  }

  // Ends the host (end of input) and gives what it wrote on standard error.
  std::string finish() {
    process_.reset();
    return zel::testing::read_file(home_.root() / "errors");
  }

 private:
  zel::testing::TempHome& home_;
  std::optional<zel::testing::HostProcess> process_;
  std::uint64_t id_ = 0;
};

TEST(CoreHostFeeds, AnOverlayFeedThatBreaksTheReaderIsRefusedAndTheHostGoesOn) {
  struct Case {
    std::string name;
    // Turns the well-formed feed into the one served.
    std::function<std::string(const std::string& feed)> spoil;
    std::string status;
  };
  const Case cases[] = {
      {"well formed", [](const std::string& feed) { return feed; }, "ordinaryAvailable"},
      {"a manifest nested 100,000 levels",
       [](const std::string& feed) {
         return replaced(feed, R"("corvaneManifest":{)",
                         R"("corvaneManifest":{"nested":)" + nested_arrays(100'000) + ",");
       },
       "temporarilyUnavailable"},
      {"a NUL byte and garbage after the document",
       [](const std::string& feed) { return feed + std::string(1, '\0') + R"(,"version":"9.9.9"})"; },
       "temporarilyUnavailable"},
      {"a feed key given twice",
       [](const std::string& feed) {
         return replaced(feed, R"({"version":"1.4.0",)", R"({"version":"1.4.0","version":"1.4.0",)");
       },
       "temporarilyUnavailable"},
      {"a manifest key given twice",
       [](const std::string& feed) {
         return replaced(feed, R"("releaseSequence":12,)", R"("releaseSequence":12,"releaseSequence":12,)");
       },
       "temporarilyUnavailable"},
  };
  const zel::update::TestSigners signers;
  const auto manifest = signers.manifest("overlay build 1.4.0", 12, "1.4.0");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    zel::testing::TempHome home;
    zel::testing::FakePlatform platform;
    const std::string artifacts = platform.base_url() + "/artifacts/";
    const std::string feed = R"({"version":"1.4.0","notes":"Fixes","pub_date":"2026-12-01T00:00:00Z","platforms":{")" +
                             std::string(zel::update::kFeedPlatformKey) + R"(":{"url":")" + artifacts +
                             R"(corvane-overlay.exe","signature":")" + manifest.detached_signature +
                             R"("}},"corvaneManifest":)" + zel::records::serialize_release_manifest(manifest).value() +
                             "}";
    platform.route("GET", "/feed.json", zel::testing::Reply::json(200, c.spoil(feed)));
    Host host(home,
              zel::testing::release_host_config(platform, signers, platform.base_url() + "/feed.json", artifacts));

    EXPECT_EQ(host.call("updater_check"), json::parse(R"({"id":1,"ok":true,"value":null})"));
    EXPECT_EQ(host.call("updater_status")["value"]["status"], c.status);
    // Still there.
    EXPECT_EQ(host.call("managed_product_read", R"({"request":{"productKey":"corvane-overlay"}})")["ok"], true);
    EXPECT_EQ(host.finish(), "");
  }
}

}  // namespace
