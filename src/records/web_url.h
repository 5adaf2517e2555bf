// Web addresses read the way a browser reads them, for the "http" and "https" schemes only: an
// absolute address or a reference resolved against a base, the scheme and host lower-cased,
// numeric hosts written as dotted IPv4, a default port dropped, "." and ".." resolved and the
// parts that need it percent-encoded. Hosts are ASCII names, IPv4 addresses and, where the
// reader's rules take them, IPv6 literals; anything outside that (other schemes, international
// names) fails to read. The one reader of every address the launcher is given: release
// addresses and the platform's base each read with rules of their own. Pure functions; any
// thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zel::records {

struct WebUrl {
  std::string scheme;  // "http" or "https"
  std::string username;
  std::string password;
  std::string host;                   // serialised: a lower-case name, dotted IPv4 or bracketed IPv6
  std::optional<std::uint16_t> port;  // none for the scheme's default
  std::vector<std::string> path;      // segments, already percent-encoded
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  // "/" followed by the segments joined with "/".
  std::string path_text() const;
  std::string serialize() const;
  friend bool operator==(const WebUrl&, const WebUrl&) = default;
};

// What a reader takes beyond ASCII names and IPv4 hosts in UTF-8 text. Each caller names all
// three.
struct WebUrlRules {
  // A host in brackets is read as an IPv6 address; without this it fails to read.
  bool ipv6_hosts;
  // A label starting "xn--" (the ASCII form of an international name, which a browser checks
  // and maps) is kept as written; without this the host fails to read.
  bool encoded_name_labels;
  // Text that is not UTF-8 fails to read; without this its bytes are read one by one.
  bool utf8_only;
};

// The text as an absolute address, or resolved against base when given.
std::optional<WebUrl> read_web_url(std::string_view input, const WebUrlRules& rules, const WebUrl* base = nullptr);

// Whether a host as read above is this machine: "localhost" exactly (not "localhost." nor a
// name below it), an IPv4 address in 127.0.0.0/8, or [::1].
bool is_loopback_host(std::string_view host);

// The bytes percent-encoded so that they stand as exactly one path segment: the path's own
// set and "/", "\" and "%" as well.
std::string encode_path_segment(std::string_view segment);

}  // namespace zel::records
