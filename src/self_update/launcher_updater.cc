#include "self_update/launcher_updater.h"

#include "os/platform.h"
#include "platform/client/https_client.h"
#include "self_update/self_update_service.h"
#include "update/web_url.h"

namespace zel::self_update {
namespace {

// An address the updater may request: https only, with a host, nothing hidden in it.
std::optional<std::string> request_url(std::string_view text) {
  auto url = update::parse_web_url(text);
  if (!url || url->scheme != "https" || url->host.empty() || !url->username.empty() || !url->password.empty() ||
      url->fragment)
    return std::nullopt;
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
  auto url = request_url(launcher_feed_url(config.endpoint));
  if (!url) return failed();
  auto client = client_for(config, config.check_timeout);
  if (!client) return failed();
  auto response = client->perform(platform::HttpsRequest{.url = std::move(*url)}, kMaxFeedBytes, std::move(stop));
  if (!response || response->status != 200) return failed();
  auto release = parse_launcher_feed(response->body.text());
  if (!release) return failed();
  switch (judge_release_version(release->version, os::kLauncherVersion)) {
    case ReleaseVerdict::Invalid:
      return failed();
    case ReleaseVerdict::NotNewer:
      return FeedCheck{FeedAnswer::NoUpdate, std::nullopt};
    case ReleaseVerdict::Newer:
      break;
  }
  if (launcher_download_url_differs(config.endpoint, release->version, release->download_url)) return failed();
  return FeedCheck{FeedAnswer::Update, std::move(release)};
}

std::optional<Bytes> download_launcher_installer(const SelfUpdateConfig& config, const LauncherRelease& release,
                                                 const DownloadProgress& progress, std::stop_token stop) {
  auto url = request_url(release.download_url);
  if (!url) return std::nullopt;
  auto client = client_for(config, config.download_timeout);
  if (!client) return std::nullopt;
  auto response = client->perform(platform::HttpsRequest{.url = std::move(*url)}, kMaxInstallerBytes, std::move(stop));
  if (!response || response->status != 200) return std::nullopt;
  const auto bytes = response->body.bytes();
  if (progress) progress(bytes.size(), std::nullopt);
  return Bytes(bytes.begin(), bytes.end());
}

}  // namespace zel::self_update
