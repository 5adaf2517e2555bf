/*
 * Talks to the download endpoint in two blocking steps that keep no state between them: one reads
 * the feed and turns it into an answer, the other fetches the installer of a release found that
 * way. Each builds its own HTTPS client from the configuration, with its own request time-out.
 * Failures come back as an Error answer or an empty result without a reason, and the caller still
 * has to verify the downloaded bytes.
 */
#include "self_update/launcher_updater.h"

#include "os/platform.h"
#include "platform/client/https_client.h"
#include "self_update/self_update_service.h"
#include "update/artifact_download.h"
#include "update/release_source.h"
#include "update/web_url.h"

namespace zel::self_update {
namespace {

// An address the updater may request: https, with a host and nothing hidden in it.
std::optional<std::string> request_url(std::string_view text) {
  auto url = update::parse_web_url(text);
  if (!url || !update::release_url_acceptable(*url)) return std::nullopt;
  return url->serialize();
}

std::unique_ptr<platform::HttpsClient> client_for(const SelfUpdateConfig& config,
                                                  std::chrono::milliseconds request_timeout) {
  return platform::HttpsClient::create(platform::HttpsSettings{
      .connect_timeout = config.connect_timeout,
      .request_timeout = request_timeout,
      .plain_loopback = false,
      .ca_file = config.ca_file,
  });
}

FeedCheck failed() { return FeedCheck{FeedAnswer::Error, std::nullopt}; }

}  // namespace

FeedCheck check_launcher_feed(const SelfUpdateConfig& config, std::stop_token stop) {
  const auto source = update::build_release_source(launcher_feed_url(config.endpoint),
                                                   std::string(config.endpoint) + std::string(kInstallerFolderPath),
                                                   config.public_key, kMaxInstallerBytes);
  if (!source) return failed();
  auto client = client_for(config, config.check_timeout);
  if (!client) return failed();
  auto response =
      client->perform(platform::HttpsRequest{.url = source->feed_url.serialize()}, kMaxFeedBytes, std::move(stop));
  if (!response || response->status != 200) return failed();
  auto feed = update::feed_release_from_document(response->body.text(), *source);
  if (!feed) return failed();
  LauncherRelease release{std::move(feed->version), std::move(feed->download_url), std::move(feed->signature)};
  // The version is judged before the address, so the address comparison below applies only to a
  // newer release; one that is not newer ends as NoUpdate.
  switch (judge_release_version(release.version, os::kLauncherVersion)) {
    case ReleaseVerdict::Invalid:
      return failed();
    case ReleaseVerdict::NotNewer:
      return FeedCheck{FeedAnswer::NoUpdate, std::nullopt};
    case ReleaseVerdict::Newer:
      break;
  }
  if (launcher_download_url_differs(config.endpoint, release.version, release.download_url)) return failed();
  return FeedCheck{FeedAnswer::Update, std::move(release)};
}

std::optional<Bytes> download_launcher_installer(const SelfUpdateConfig& config, const LauncherRelease& release,
                                                 const DownloadProgress& progress, std::stop_token stop) {
  auto url = request_url(release.download_url);
  if (!url) return std::nullopt;
  auto client = client_for(config, config.download_timeout);
  if (!client) return std::nullopt;
  Bytes bytes;
  bool too_large = false;
  platform::StreamedBody body{
      .cap = kMaxInstallerBytes,
      .slow_guard = config.slow_guard,
      .on_chunk =
          [&](std::span<const std::uint8_t> chunk, std::optional<std::uint64_t> declared) {
            // Tested before the chunk is stored, so bytes stays within the cap: with 67,108,000
            // held, a chunk of 1,000 would make 67,109,000 and ends the transfer instead.
            if (bytes.size() + chunk.size() > kMaxInstallerBytes) {
              too_large = true;
              return false;
            }
            // The declared length is only a hint: it reserves memory at the start of the body, and
            // not beyond the cap.
            if (bytes.empty() && declared && *declared <= kMaxInstallerBytes) bytes.reserve(*declared);
            bytes.insert(bytes.end(), chunk.begin(), chunk.end());
            if (progress) progress(bytes.size(), declared);
            return true;
          },
      .interrupted = {},
  };
  auto status = client->stream(platform::HttpsRequest{.url = std::move(*url)}, body, std::move(stop));
  // too_large is tested on its own, so a body cut off at the cap is dropped whatever status the
  // stream reports.
  if (!status || *status != 200 || too_large) return std::nullopt;
  return bytes;
}

}  // namespace zel::self_update
