// The platform base address reader: a test seam's or the built-in base, refused unless it is an
// API origin. An accepted base is written back, read again (the same base) and joined with
// endpoint segments.
#include <cstdlib>
#include <string_view>

#include "fuzz_target.h"
#include "platform/client/platform_url.h"

using zel::platform::PlatformUrl;

ZEL_FUZZ_TARGET("platform_base", 16'384) {
  const std::string_view text(reinterpret_cast<const char*>(input.data()), input.size());
  const auto base = PlatformUrl::parse_base(text);
  if (!base) return zel::fuzz::Verdict::Refused;
  const auto again = PlatformUrl::parse_base(base->text());
  if (!again || again->text() != base->text() || again->plain_http() != base->plain_http()) std::abort();
  (void)zel::platform::platform_endpoint(*base, {"api", "v1", "a b/c", ".."});
  return zel::fuzz::Verdict::Accepted;
}
