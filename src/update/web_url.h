// Release addresses: the feed, the download base and the artifacts' addresses, read as a browser
// reads them (records/web_url.h) for the "http" and "https" schemes. Hosts are ASCII names or
// IPv4 addresses; IPv6 literals and the ASCII form of international names ("xn--" labels) are
// outside what a release address may be and fail to read, which every caller treats as an
// unusable address. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "records/web_url.h"

namespace zel::update {

using records::WebUrl;

struct WebOrigin {
  std::string scheme;
  std::string host;
  std::optional<std::uint16_t> port;
  friend bool operator==(const WebOrigin&, const WebOrigin&) = default;
};

WebOrigin origin_of(const WebUrl& url);

// The text as an absolute address, or resolved against base when given. Input that is not
// UTF-8 fails.
std::optional<WebUrl> parse_web_url(std::string_view input, const WebUrl* base = nullptr);

}  // namespace zel::update
