/*
 * Fetches the update feed and turns the answer into a release record, an empty answer or one of
 * three failures. check sends the request and sorts the status, then hands a successful body to
 * feed_release_parse, which picks the entry under this build's platform key. The version and
 * signature are passed on as read; neither is compared or verified here.
 */
#include "update/runtime/feed_check.h"

#include "os/platform.h"
#include "platform/client/https_client.h"
#include "records/parsed_value.h"

namespace zel::update {

std::string feed_platform_key() { return std::string(os::kPlatformWord) + "-" + std::string(os::kArchitecture); }

std::optional<FeedRelease> feed_release_parse(std::string_view text) {
  auto parsed = records::parsed_value_from_text(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const records::JsonValue& document = *parsed;
  const auto version = document.find("version");
  const auto platforms = document.find("platforms");
  if (version == document.end() || !version->is_string() || platforms == document.end() || !platforms->is_object())
    return std::nullopt;
  // A feed that lists other platforms but not this one gives none, which check reports as Format
  // and not as "no update".
  const auto entry = platforms->find(feed_platform_key());
  if (entry == platforms->end() || !entry->is_object()) return std::nullopt;
  const auto url = entry->find("url");
  const auto signature = entry->find("signature");
  if (url == entry->end() || !url->is_string() || signature == entry->end() || !signature->is_string())
    return std::nullopt;
  auto address = parse_web_url(url->get<std::string>());
  if (!address) return std::nullopt;
  FeedRelease release;
  release.version = version->get<std::string>();
  release.signature = signature->get<std::string>();
  release.url = std::move(*address);
  release.document = records::HeldJsonValue(document);
  return release;
}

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
  auto response = client_->perform(request, kFeedBodyCap, std::move(stop));
  if (!response) return unexpected(FeedFailure::Network);
  // This has to come before the range test: 204 is a 2xx status too, but it has no document to
  // parse. The empty optional is a success.
  if (response->status == 204) return std::optional<FeedRelease>();
  // A redirect is not followed, so an answer such as 302 ends here as Status.
  if (response->status < 200 || response->status > 299) return unexpected(FeedFailure::Status);
  auto release = feed_release_parse(response->body.text());
  if (!release) return unexpected(FeedFailure::Format);
  return std::optional<FeedRelease>(std::move(*release));
}

}  // namespace zel::update
