/*
 * Asks the feed once over HTTPS and sorts the result into no update, a release, or a failure that
 * names the stage it came from: transport, status or document. The client is set up once in create
 * and reused by each check.
 */
#include "update_runtime/feed_check.h"

#include "platform/client/https_client.h"

namespace zel::update {

std::shared_ptr<HttpsFeedChecker> HttpsFeedChecker::create(const std::filesystem::path& ca_file) {
  platform::HttpsSettings settings{kFeedTimeout, kFeedTimeout, false, ca_file};
  std::shared_ptr<const platform::HttpsClient> client = platform::HttpsClient::create(settings);
  if (!client) return nullptr;
  return std::make_shared<HttpsFeedChecker>(std::move(client));
}

FeedAnswer HttpsFeedChecker::check(const ReleaseSource& source, std::stop_token stop) {
  platform::HttpsRequest request;
  request.method = platform::HttpMethod::Get;
  request.url = source.feed_url.serialize();
  request.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kFeedTimeout);
  // A body past the cap fails the check and its read stops there.
  auto response = client_->perform(request, kFeedBodyCap, std::move(stop));
  if (!response) return unexpected(FeedFailure::Network);
  // 204 lies within 200 to 299, so it must be picked out first, or its empty body would be read as
  // a feed document.
  if (response->status == 204) return std::optional<FeedRelease>();
  if (response->status < 200 || response->status > 299) return unexpected(FeedFailure::Status);
  auto release = feed_release_from_document(response->body.text(), source);
  if (!release) return unexpected(FeedFailure::Format);
  return std::optional<FeedRelease>(std::move(*release));
}

}  // namespace zel::update
