// The launcher's only road to the maker's platform API: the checked base address, two HTTPS
// clients, the cap on response bodies, and the steps every platform request is made of
// (endpoint, client, JSON body in a bounded wiping buffer, bearer header, one send, the whole
// body read within the cap, the platform's error envelope on an unexpected status).
//
// A PlatformClient is immutable after create() and shared read-only: any number of threads may
// build and send requests at once. Sending blocks the calling thread until the request ends
// (bounded by the time-outs); a stop request abandons it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/result.h"
#include "core/secure_buffer.h"
#include "platform/client/https_client.h"
#include "platform/client/platform_error.h"
#include "platform/client/platform_url.h"
#include "records/json_value.h"
#include "records/json_writer.h"

namespace zel::platform {

// The product's built-in values.
inline constexpr std::string_view kPlatformBaseAddress = "https://corvane.gg/";
inline constexpr std::uint64_t kMaxResponseBytes = 1'048'576;
inline constexpr std::chrono::milliseconds kConnectTimeout{10'000};
inline constexpr std::chrono::milliseconds kRequestTimeout{30'000};

// Every request body is written into one buffer of exactly this size and never grows.
inline constexpr std::size_t kRequestBodyCapacity = 262'144;

struct PlatformClientConfig {
  std::string base_address{kPlatformBaseAddress};
  std::uint64_t max_response_bytes = kMaxResponseBytes;
  std::chrono::milliseconds connect_timeout = kConnectTimeout;
  std::chrono::milliseconds request_timeout = kRequestTimeout;
  // Empty: the system's certificate authorities. Tests and the demo name their own.
  std::filesystem::path ca_file;
};

// Which client sends a request. Neither ever replays a request on its own; requests that the
// platform must not see twice are sent on the one that is declared never to.
enum class Client { Api, ApiNoRetry };

// A request under construction.
struct PlatformRequest {
  Client client = Client::Api;
  HttpsRequest http;
};

struct PlatformResponse {
  std::uint16_t status = 0;
  bool is_json = false;
  ResponseBody body;
};

// How a send failure is reported: told apart as Connection or Transport, or all as Transport.
enum class SendFailures { Classified, AllTransport };

class PlatformClient {
 public:
  // InvalidRequest for a cap of 0 (before the address is looked at), InvalidOrigin or
  // InsecureOrigin for the address, Transport when an HTTPS client cannot be set up.
  static Result<std::shared_ptr<const PlatformClient>, PlatformError> create(const PlatformClientConfig& config);

  const PlatformUrl& base_url() const { return base_url_; }
  std::uint64_t max_response_bytes() const { return max_response_bytes_; }

  // A request to the endpoint of these fixed segments, with its method, on one client.
  Result<PlatformRequest, PlatformError> start(HttpMethod method, Client client,
                                               std::initializer_list<std::string_view> segments) const;
  Result<PlatformRequest, PlatformError> start(HttpMethod method, Client client,
                                               std::span<const std::string_view> segments) const;

  // Sends the request once and reads the whole body within the cap, whatever the status: a
  // response, or Connection/Transport (as `failures` says), ResponseTooLarge or Transport.
  Result<PlatformResponse, PlatformError> send(PlatformRequest request, SendFailures failures,
                                               std::stop_token stop = {}) const;

  PlatformClient(PlatformUrl base_url, std::uint64_t max_response_bytes, std::unique_ptr<HttpsClient> api,
                 std::unique_ptr<HttpsClient> api_no_retry);

 private:
  PlatformUrl base_url_;
  std::uint64_t max_response_bytes_;
  std::unique_ptr<HttpsClient> api_client_;
  std::unique_ptr<HttpsClient> api_client_no_retry_;
};

// The "Authorization: Bearer <token>" header, or the request unchanged without a token. A token
// that is not UTF-8 counts as empty; a control character other than tab is InvalidRequest.
Result<PlatformRequest, PlatformError> platform_bearer(PlatformRequest request,
                                                       std::optional<std::span<const std::uint8_t>> token);

// A writer for a request body: compact JSON into a zero-filled buffer of kRequestBodyCapacity
// bytes that never grows.
records::JsonWriter platform_body_writer();

// Sets the written body and its Content-Type; InvalidRequest (the buffer wiped) when the
// writer failed, for instance because the body passed the capacity.
Result<PlatformRequest, PlatformError> platform_body(PlatformRequest request, records::JsonWriter writer);

// Any JSON value as the body, object members in ascending byte order of their names.
Result<PlatformRequest, PlatformError> platform_json_body(PlatformRequest request, const records::JsonValue& value);

// Whether a Content-Type value declares JSON: "application/json" before any ";", white space
// around it ignored, any letter case; a value with a byte outside tab and 32..126 is not.
bool platform_is_json(std::optional<std::string_view> content_type);

// UnexpectedStatus with the status and, when the body is JSON and reads as one, the envelope.
PlatformError platform_error_from_response(std::uint16_t status, bool is_json, std::span<const std::uint8_t> body);

}  // namespace zel::platform
