/*
 * Builds platform requests step by step, sends them through one of two HttpsClient objects and
 * turns failures into a PlatformError. A request begins in start, passes by value through the
 * bearer and body helpers, which each hand it back or end the chain with an error, and is used up
 * by send. The base address, the response cap and both clients are set at construction and only
 * read by the const methods, so requests share no changing state here. An HTTP error status is not
 * a failure to send: it comes back as a PlatformResponse, and platform_error_from_response can
 * turn it into an error.
 */
#include "platform/client/platform_client.h"

#include <algorithm>

#include "core/utf8.h"

namespace zel::platform {
namespace {

PlatformErrorKind platform_send_error(HttpsFailure failure) {
  return failure == HttpsFailure::NotConnected ? PlatformErrorKind::Connection : PlatformErrorKind::Transport;
}

}  // namespace

PlatformClient::PlatformClient(PlatformUrl base_url, std::uint64_t max_response_bytes, std::unique_ptr<HttpsClient> api,
                               std::unique_ptr<HttpsClient> api_no_retry)
    : base_url_(std::move(base_url)),
      max_response_bytes_(max_response_bytes),
      api_client_(std::move(api)),
      api_client_no_retry_(std::move(api_no_retry)) {}

Result<std::shared_ptr<const PlatformClient>, PlatformError> PlatformClient::create(const PlatformClientConfig& config) {
  // Checked before the address is parsed, so a config with both faults reports InvalidRequest
  // rather than the address error.
  if (config.max_response_bytes == 0) return unexpected(PlatformErrorKind::InvalidRequest);
  auto base = PlatformUrl::parse_base(config.base_address);
  if (!base) return unexpected(base.error());
  // Both clients are made from these same settings, so which one sends a request changes neither
  // its time-outs nor its certificate and proxy rules.
  const HttpsSettings settings{
      .connect_timeout = config.connect_timeout,
      .request_timeout = config.request_timeout,
      .plain_loopback = base->plain_http(),
      .ca_file = config.ca_file,
  };
  auto api = HttpsClient::create(settings);
  if (!api) return unexpected(PlatformErrorKind::Transport);
  auto api_no_retry = HttpsClient::create(settings);
  if (!api_no_retry) return unexpected(PlatformErrorKind::Transport);
  return std::make_shared<const PlatformClient>(std::move(*base), config.max_response_bytes, std::move(api),
                                                std::move(api_no_retry));
}

Result<PlatformRequest, PlatformError> PlatformClient::start(HttpMethod method, Client client,
                                                             std::initializer_list<std::string_view> segments) const {
  // The list's storage outlives this call, so a span over it is enough to reach the other
  // overload.
  return start(method, client, std::span(segments.begin(), segments.size()));
}

Result<PlatformRequest, PlatformError> PlatformClient::start(HttpMethod method, Client client,
                                                             std::span<const std::string_view> segments) const {
  auto url = platform_endpoint(base_url_, segments);
  if (!url) return unexpected(url.error());
  PlatformRequest request{.client = client};
  request.http.method = method;
  request.http.url = std::move(*url);
  return request;
}

// Owning the request keeps its URL, body and Authorization value alive while perform reads them in
// place; they go away when this returns.
Result<PlatformResponse, PlatformError> PlatformClient::send(PlatformRequest request, SendFailures failures,
                                                             std::stop_token stop) const {
  const HttpsClient& client = request.client == Client::Api ? *api_client_ : *api_client_no_retry_;
  auto response = client.perform(request.http, max_response_bytes_, std::move(stop));
  if (!response) {
    // Every failure value returns from this switch, so the code after it only runs with a
    // response.
    switch (response.error()) {
      case HttpsFailure::NotConnected:
      case HttpsFailure::SendFailed:
        if (failures == SendFailures::AllTransport) return unexpected(PlatformErrorKind::Transport);
        return unexpected(platform_send_error(response.error()));
      case HttpsFailure::TooLarge:
        // The error carries the configured cap, not the length the server declared or sent.
        return unexpected(PlatformError::too_large(max_response_bytes_));
      case HttpsFailure::ReadFailed:
        return unexpected(PlatformErrorKind::Transport);
    }
  }
  return PlatformResponse{
      .status = response->status,
      .is_json = platform_is_json(response->content_type),
      .body = std::move(response->body),
  };
}

Result<PlatformRequest, PlatformError> platform_bearer(PlatformRequest request,
                                                       std::optional<std::span<const std::uint8_t>> token) {
  if (!token) return request;
  const std::string_view text(reinterpret_cast<const char*>(token->data()), token->size());
  SecureString value("Bearer ");
  // A token that is not UTF-8, such as the single byte 0xFF, leaves the value as the bare prefix
  // instead of failing.
  if (is_valid_utf8(text)) value.append(text);
  const bool has_control = std::ranges::any_of(value.view(), [](char c) {
    // Where char is signed, bytes from 0x80 up would be negative and count as below 0x20; the cast
    // lets non-ASCII UTF-8 through. A token holding CR LF is refused, since it would end the
    // header line early.
    const auto byte = static_cast<unsigned char>(c);
    return (byte < 0x20 && byte != '\t') || byte == 0x7F;
  });
  if (has_control) return unexpected(PlatformErrorKind::InvalidRequest);
  request.http.authorization = std::move(value);
  return request;
}

records::JsonWriter platform_body_writer() {
  return records::JsonWriter(records::JsonWriter::Style::Compact, kRequestBodyCapacity);
}

Result<PlatformRequest, PlatformError> platform_body(PlatformRequest request, records::JsonWriter writer) {
  // A failed writer keeps its buffer, which is wiped when the writer goes away here.
  auto body = std::move(writer).take_secure();
  if (!body) return unexpected(PlatformErrorKind::InvalidRequest);
  // Copies of the request share this one read-only buffer, so the body's bytes are not duplicated.
  request.http.json_body = std::make_shared<const SecureBuffer>(std::move(*body));
  return request;
}

Result<PlatformRequest, PlatformError> platform_json_body(PlatformRequest request, const records::JsonValue& value) {
  records::JsonWriter writer = platform_body_writer();
  // A failed write is not checked here; platform_body finds it when it takes the buffer.
  writer.value(value);
  return platform_body(std::move(request), std::move(writer));
}

bool platform_is_json(std::optional<std::string_view> content_type) {
  if (!content_type) return false;
  std::string_view value = *content_type;
  // Runs over the whole value, parameters included, so a non-ASCII byte after the ";" also makes
  // the answer false.
  const bool printable = std::ranges::all_of(value, [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte == '\t' || (byte >= 32 && byte <= 126);
  });
  if (!printable) return false;
  // Without a ";" find gives npos and the whole value is kept. "Application/JSON ; charset=utf-8"
  // is cut to "Application/JSON ", trimmed, then matched.
  value = value.substr(0, value.find(';'));
  const auto is_space = [](char c) { return c == ' ' || c == '\t'; };
  while (!value.empty() && is_space(value.front())) value.remove_prefix(1);
  while (!value.empty() && is_space(value.back())) value.remove_suffix(1);
  constexpr std::string_view kJson = "application/json";
  return value.size() == kJson.size() && std::ranges::equal(value, kJson, [](char a, char b) {
           return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
         });
}

PlatformError platform_error_from_response(std::uint16_t status, bool is_json, std::span<const std::uint8_t> body) {
  std::optional<records::ApiErrorEnvelope> envelope;
  if (is_json && !body.empty()) {
    auto read = records::deserialize_api_error_envelope(
        std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
    // A body that does not parse is dropped and the status reported alone, so a bad envelope never
    // hides the status.
    if (read) envelope = std::move(*read);
  }
  return PlatformError::unexpected_status(status, std::move(envelope));
}

}  // namespace zel::platform
