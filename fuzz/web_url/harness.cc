// The release address reader: feed, download base and artifact addresses. The input is one
// address, or a base and a reference separated by a line feed; the reference is resolved
// against the base, and every accepted address is written back and read again, which must give
// the same address.
#include <cstdlib>
#include <string_view>

#include "fuzz_target.h"
#include "update/web_url.h"

namespace {

using zel::update::parse_web_url;
using zel::update::WebUrl;

// Serialising an address and reading it back is the identity; anything else means the reader
// and the writer disagree about what an address is.
void check_round_trip(const WebUrl& url) {
  const auto again = parse_web_url(url.serialize());
  if (!again || *again != url) std::abort();
  (void)zel::update::origin_of(url);
}

}  // namespace

ZEL_FUZZ_TARGET("web_url", 16'384) {
  const std::string_view text(reinterpret_cast<const char*>(input.data()), input.size());
  const std::size_t split = text.find('\n');
  if (split == std::string_view::npos) {
    const auto url = parse_web_url(text);
    if (!url) return zel::fuzz::Verdict::Refused;
    check_round_trip(*url);
    return zel::fuzz::Verdict::Accepted;
  }
  const auto base = parse_web_url(text.substr(0, split));
  if (!base) return zel::fuzz::Verdict::Refused;
  const auto url = parse_web_url(text.substr(split + 1), &*base);
  if (!url) return zel::fuzz::Verdict::Refused;
  check_round_trip(*url);
  return zel::fuzz::Verdict::Accepted;
}
