// The platform's base address and the addresses of its endpoints. The base is read the way a
// browser reads a URL (records/web_url.h: scheme and host lower-cased, numeric hosts normalised,
// "." and ".." resolved; IPv6 hosts taken) and then held to what an API origin may be: https,
// or plain http to this machine only; a host, perhaps a port, and nothing else. Pure values;
// any thread.
#pragma once

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "core/result.h"
#include "platform/client/platform_error.h"

namespace zel::platform {

class PlatformUrl {
 public:
  // InvalidOrigin for text that is no URL or is not an origin (user name, password, query,
  // fragment, a path other than "/", a scheme other than http and https); InsecureOrigin for
  // plain http to a host that is not a loopback host. Hosts are taken in ASCII only: a name
  // that would need international-domain mapping is refused as InvalidOrigin.
  static Result<PlatformUrl, PlatformErrorKind> parse_base(std::string_view text);

  // The base with its path "/", e.g. "https://h.example/" or "http://[::1]:8080/".
  const std::string& text() const { return text_; }
  bool plain_http() const { return plain_http_; }

 private:
  PlatformUrl(std::string text, bool plain_http) : text_(std::move(text)), plain_http_(plain_http) {}

  std::string text_;
  bool plain_http_;
};

// The base followed by the segments, each percent-encoded as exactly one path segment ("/"
// inside a segment does not add a level); "." and ".." add nothing. InvalidRequest for an empty
// segment. No segments: the base itself.
Result<std::string, PlatformErrorKind> platform_endpoint(const PlatformUrl& base,
                                                         std::span<const std::string_view> segments);

inline Result<std::string, PlatformErrorKind> platform_endpoint(const PlatformUrl& base,
                                                                std::initializer_list<std::string_view> segments) {
  return platform_endpoint(base, std::span(segments.begin(), segments.size()));
}

}  // namespace zel::platform
