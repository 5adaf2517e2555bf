/*
 * Reads release addresses by handing the shared URL reader one fixed set of rules, and reduces an
 * address to its origin for comparison.
 */
#include "update/web_url.h"

namespace zel::update {
namespace {

constexpr records::WebUrlRules kReleaseAddressRules{
    .ipv6_hosts = false,
    .encoded_name_labels = false,
    .utf8_only = true,
};

}  // namespace

WebOrigin origin_of(const WebUrl& url) { return {url.scheme, url.host, url.port}; }

std::optional<WebUrl> parse_web_url(std::string_view input, const WebUrl* base) {
  return records::read_web_url(input, kReleaseAddressRules, base);
}

}  // namespace zel::update
