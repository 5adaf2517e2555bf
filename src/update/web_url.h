// The part of the URL Standard that release addresses need: parsing an absolute address or a
// reference against a base, joining, serialising and origins, for the "http" and "https"
// schemes only. Hosts are ASCII domains or IPv4 addresses; what lies outside that (other
// schemes, IPv6 literals, international or punycode domains) fails to parse, which every caller
// treats as an unusable address. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zel::update {

struct WebUrl {
  std::string scheme;  // "http" or "https"
  std::string username;
  std::string password;
  std::string host;                  // serialised: a lower-case domain or dotted IPv4
  std::optional<std::uint16_t> port;  // none for the scheme's default
  std::vector<std::string> path;     // segments, already percent-encoded
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  // "/" followed by the segments joined with "/".
  std::string path_text() const;
  std::string serialize() const;
  friend bool operator==(const WebUrl&, const WebUrl&) = default;
};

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
