// One HTTPS client over libcurl: fixed connect and whole-request time-outs, no redirects
// followed, server certificates always verified (the system's authorities, or the one file a
// test names), proxies switched off for a plain-http loopback base, and response bodies read
// into one zero-filled buffer of the cap, refused past it, or handed on chunk by chunk as they
// arrive (large downloads, with a guard against a trickle). A request opens its own connection
// and is sent once. The client is immutable after create(); any number of threads may perform
// requests on it at once, each blocking its own thread until the request ends.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "core/result.h"
#include "core/secure_buffer.h"

namespace zel::platform {

struct HttpsSettings {
  std::chrono::milliseconds connect_timeout;  // name resolution, connect and TLS handshake
  std::chrono::milliseconds request_timeout;  // from connecting until the body has been read
  bool plain_loopback = false;                // http to this machine: no proxy of any kind
  std::filesystem::path ca_file;              // empty: the system's certificate authorities
};

enum class HttpMethod { Get, Post };

// A request ready to go. The body and the header line stay in storage that is wiped when the
// request goes away; the client reads them in place.
struct HttpsRequest {
  HttpMethod method = HttpMethod::Get;
  std::string url;
  std::shared_ptr<const SecureBuffer> json_body;  // sent with Content-Type: application/json
  std::optional<SecureString> authorization;      // the value of the Authorization header
  std::optional<std::chrono::milliseconds> timeout;  // replaces the client's request time-out
  std::optional<std::string> accept;                 // the value of the Accept header, if any
};

// A response body in a buffer of the cap's capacity, zero-filled when made; the bytes read
// are its first length() bytes. The whole buffer is wiped when it goes away.
class ResponseBody {
 public:
  ResponseBody() = default;
  explicit ResponseBody(std::size_t capacity) : buffer_(capacity) {}
  ResponseBody(ResponseBody&& other) noexcept
      : buffer_(std::move(other.buffer_)), length_(std::exchange(other.length_, 0)) {}
  ResponseBody& operator=(ResponseBody&& other) noexcept {
    buffer_ = std::move(other.buffer_);
    length_ = std::exchange(other.length_, 0);
    return *this;
  }

  std::span<const std::uint8_t> bytes() const { return buffer_.span().first(length_); }
  std::string_view text() const { return buffer_.view().substr(0, length_); }
  std::size_t length() const { return length_; }
  std::size_t capacity() const { return buffer_.size(); }

  // Appends when the bytes fit; false (nothing appended) when they would pass the capacity.
  bool append(std::span<const std::uint8_t> more);

 private:
  SecureBuffer buffer_;
  std::size_t length_ = 0;
};

struct HttpsResponse {
  std::uint16_t status = 0;
  // The first Content-Type value of the final response, as received.
  std::optional<std::string> content_type;
  // Whether the headers announce content (a non-zero Content-Length, or a Transfer-Encoding).
  // libcurl reads no content after a 204, which HTTP forbids; this is how one that came anyway
  // is still seen.
  bool content_declared = false;
  ResponseBody body;
};

enum class HttpsFailure {
  NotConnected,  // no connection stood: name resolution, connect or TLS handshake failed or timed out
  SendFailed,    // failed after the connection stood, before a response arrived (time-outs included)
  TooLarge,      // the declared or received body passed the cap
  ReadFailed,    // the body broke off, or the time ran out while it arrived
};

// A transfer that delivers fewer than `min_bytes` in any `window` (counted from the start of the
// request, headers included) is abandoned as too slow.
struct SlowTransferGuard {
  std::uint64_t min_bytes = 0;
  std::chrono::milliseconds window{0};
};

// A body handed on as it arrives: every received chunk goes to `on_chunk` (with the declared
// Content-Length, if one came) before the cap is applied; a false answer stops the transfer.
struct StreamedBody {
  std::uint64_t cap = 0;  // a declared or received length past it fails as TooLarge
  std::optional<SlowTransferGuard> slow_guard;
  std::function<bool(std::span<const std::uint8_t> chunk, std::optional<std::uint64_t> declared)> on_chunk;
  // Asked between chunks and about once a second while nothing arrives: true abandons the transfer.
  std::function<bool()> interrupted;
};

class HttpsClient {
 public:
  // None when libcurl cannot be set up.
  static std::unique_ptr<HttpsClient> create(const HttpsSettings& settings);
  ~HttpsClient();
  HttpsClient(const HttpsClient&) = delete;
  HttpsClient& operator=(const HttpsClient&) = delete;

  // Sends the request once and reads the whole body within `cap`, whatever the status. A stop
  // request abandons it (as a SendFailed or ReadFailed).
  Result<HttpsResponse, HttpsFailure> perform(const HttpsRequest& request, std::uint64_t cap,
                                              std::stop_token stop = {}) const;

  // Sends the request once and answers the final status. The body of a 2xx answer goes to
  // `body.on_chunk`; any other status ends the transfer before its body is read. A stop request,
  // an interruption, a sink that says no, or the slow-transfer guard abandons it (as SendFailed
  // before the response, ReadFailed after).
  Result<std::uint16_t, HttpsFailure> stream(const HttpsRequest& request, const StreamedBody& body,
                                             std::stop_token stop = {}) const;

 private:
  struct Template;  // a configured libcurl handle that each request copies
  explicit HttpsClient(std::unique_ptr<Template> configured);
  std::unique_ptr<Template> configured_;
};

}  // namespace zel::platform
