#include "platform/client/platform_url.h"

#include "records/web_url.h"

namespace zel::platform {
namespace {

// A base may name this machine by an IPv6 address, and is ours rather than the outside's: an
// encoded international name is kept as written, and bytes that are not UTF-8 are read as they
// are (they can only stand in a path that resolves away).
constexpr records::WebUrlRules kBaseRules{
    .ipv6_hosts = true,
    .encoded_name_labels = true,
    .utf8_only = false,
};

}  // namespace

Result<PlatformUrl, PlatformErrorKind> PlatformUrl::parse_base(std::string_view text) {
  // A URL reading that fails or gives something that is not an origin.
  constexpr auto kInvalid = PlatformErrorKind::InvalidOrigin;
  const auto url = records::read_web_url(text, kBaseRules);
  if (!url) return unexpected(kInvalid);
  // An origin: no credentials (an empty user name and password are none), a path that resolves
  // to "/" alone, and no query or fragment, not even empty.
  if (!url->username.empty() || !url->password.empty()) return unexpected(kInvalid);
  if (url->path.size() != 1 || !url->path.front().empty()) return unexpected(kInvalid);
  if (url->query || url->fragment) return unexpected(kInvalid);

  const bool plain_http = url->scheme == "http";
  if (plain_http && !records::is_loopback_host(url->host)) return unexpected(PlatformErrorKind::InsecureOrigin);
  return PlatformUrl(url->serialize(), plain_http);
}

Result<std::string, PlatformErrorKind> platform_endpoint(const PlatformUrl& base,
                                                         std::span<const std::string_view> segments) {
  std::string url = base.text();
  bool first = true;
  for (std::string_view segment : segments) {
    if (segment.empty()) return unexpected(PlatformErrorKind::InvalidRequest);
    if (segment == "." || segment == "..") continue;
    if (!first) url += '/';
    first = false;
    url += records::encode_path_segment(segment);
  }
  return url;
}

}  // namespace zel::platform
