// The overlay feed check: one GET of the feed address, 30 s, no redirects, the body capped at
// 1 MiB, then the feed document {"version","notes","pub_date","platforms":{"<platform>-<arch>":
// {"url","signature"}},"corvaneManifest":{…}} read into the release record that the update
// runtime judges itself (every feed release counts as newer here; the runtime decides). Blocking
// on the caller's thread; the checker itself is immutable and may be shared.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "core/result.h"
#include "records/json_value.h"
#include "update/release_source.h"

namespace zel::platform {
class HttpsClient;
}

namespace zel::update {

inline constexpr std::uint64_t kFeedBodyCap = 1'048'576;
inline constexpr std::chrono::seconds kFeedTimeout{30};

// The newest feed release: its version, the artifact's signature and address for this
// platform, and the whole document (which carries the signed manifest).
struct FeedRelease {
  std::string version;
  std::string signature;
  WebUrl url;
  records::HeldJsonValue document;
  std::chrono::seconds download_timeout = kFeedTimeout;
};

enum class FeedFailure : std::uint8_t { Network, Status, Format };

// No update (the feed answered 204), a release record, or a failure.
using FeedAnswer = Result<std::optional<FeedRelease>, FeedFailure>;

class FeedChecker {
 public:
  virtual ~FeedChecker() = default;
  virtual FeedAnswer check(const ReleaseSource& source, std::stop_token stop) = 0;
};

// "linux-x86_64" in this build.
std::string feed_platform_key();

// The release record of a feed document's text; none when it is not one.
std::optional<FeedRelease> feed_release_parse(std::string_view text);

class HttpsFeedChecker final : public FeedChecker {
 public:
  // None when the client cannot be set up. `ca_file` empty: the system's authorities.
  static std::shared_ptr<HttpsFeedChecker> create(const std::filesystem::path& ca_file);
  FeedAnswer check(const ReleaseSource& source, std::stop_token stop) override;

  explicit HttpsFeedChecker(std::shared_ptr<const platform::HttpsClient> client) : client_(std::move(client)) {}

 private:
  std::shared_ptr<const platform::HttpsClient> client_;
};

}  // namespace zel::update
