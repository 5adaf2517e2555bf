// The `.zel.version` text reader: the version data inside a program's ELF section, as lines of
// "Key=Value". Accepted data goes through the overlay's version check, which looks values up
// in every translation.
#include <string_view>

#include "catalog/version_section.h"
#include "fuzz_target.h"

// 1 MiB: room for hundreds of thousands of lines, so work that grows faster than the text (a
// key set that compares every key with every other) runs past the time limit.
ZEL_FUZZ_TARGET("version_text", 1'048'576) {
  const std::string_view text(reinterpret_cast<const char*>(input.data()), input.size());
  const auto info = zel::catalog::parse_version_text(text);
  if (!info) return zel::fuzz::Verdict::Refused;
  (void)zel::catalog::check_version_info(*info, "1.2.3");
  return zel::fuzz::Verdict::Accepted;
}
