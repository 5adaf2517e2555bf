// The overlay feed check: one GET of the feed address, 30 s, no redirects, the body capped at
// 1 MiB, then the feed document read into the release record (the same record the install job
// downloads from) that the update runtime judges itself: every feed release counts as newer
// here, the runtime decides. Blocking on the caller's thread; the checker is immutable and may
// be shared.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>

#include "core/result.h"
#include "update/artifact_download.h"
#include "update/release_source.h"

namespace zel::platform {
class HttpsClient;
}

namespace zel::update {

inline constexpr std::uint64_t kFeedBodyCap = 1'048'576;
inline constexpr std::chrono::seconds kFeedTimeout{30};

enum class FeedFailure : std::uint8_t { Network, Status, Format };

// No update (the feed answered 204), the newest release's record, or a failure.
using FeedAnswer = Result<std::optional<FeedRelease>, FeedFailure>;

class FeedChecker {
 public:
  virtual ~FeedChecker() = default;
  virtual FeedAnswer check(const ReleaseSource& source, std::stop_token stop) = 0;
};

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
