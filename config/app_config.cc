#include "config/app_config.h"

#include <algorithm>
#include <cmath>

namespace zel::config {

std::string content_security_policy(std::string_view media_host) {
  return content_security_policy_with_media_origin("https://" + std::string(media_host));
}

std::string content_security_policy_with_media_origin(std::string_view media_origin) {
  return "default-src 'self'; connect-src 'self' ipc: http://ipc.localhost; img-src 'self' data:; "
         "style-src 'self' 'unsafe-inline'; script-src 'self'; media-src 'self' " +
         std::string(media_origin) + std::string(kWalkthroughVideoPath);
}

std::string policy_with_script_hashes(std::string_view policy, std::span<const std::string_view> hashes) {
  std::string out(policy);
  if (hashes.empty()) return out;
  // The directive starts the text or follows "; ".
  std::size_t at = 0;
  constexpr std::string_view kName = "script-src";
  while (true) {
    at = out.find(kName, at);
    if (at == std::string::npos) return out;
    // A match inside another token is skipped, and so is a longer name: in "script-src-elem" the
    // next character is '-'.
    const bool starts = at == 0 || (at >= 2 && out.compare(at - 2, 2, "; ") == 0);
    const std::size_t after = at + kName.size();
    if (starts && (after == out.size() || out[after] == ' ' || out[after] == ';')) break;
    at = after;
  }
  // Hashes go in verbatim before the directive's own ';', so "script-src 'self'; img-src x"
  // becomes "script-src 'self' H; img-src x".
  std::size_t end = out.find(';', at);
  if (end == std::string::npos) end = out.size();
  std::string added;
  for (const std::string_view hash : hashes) {
    added += ' ';
    added += hash;
  }
  out.insert(end, added);
  return out;
}

const std::vector<std::uint8_t>& default_window_icon() {
  // The launcher's mark, drawn once: a dark rounded square with an accent ring.
  static const std::vector<std::uint8_t> icon = [] {
    std::vector<std::uint8_t> px(static_cast<std::size_t>(kIconSize) * kIconSize * 4);
    const double c = (kIconSize - 1) / 2.0;
    for (int y = 0; y < kIconSize; ++y) {
      for (int x = 0; x < kIconSize; ++x) {
        // Zero within 80 pixels of the centre line, so only the corners get a diagonal distance
        // and come out round.
        const double dx = std::max(std::abs(x - c) - 80.0, 0.0);
        const double dy = std::max(std::abs(y - c) - 80.0, 0.0);
        const double corner = std::sqrt(dx * dx + dy * dy);
        const double radius = std::hypot(x - c, y - c);
        std::uint8_t* p = &px[(static_cast<std::size_t>(y) * kIconSize + x) * 4];
        // Fades the edge over one pixel: corner 47.5 is opaque, 48 gives 128, 48.5 is transparent.
        const double alpha = std::clamp(48.5 - corner, 0.0, 1.0);
        const bool ring = radius > 62 && radius < 82;
        p[0] = ring ? 0x4f : 0x16;
        p[1] = ring ? 0xd1 : 0x1a;
        p[2] = ring ? 0xc5 : 0x22;
        p[3] = static_cast<std::uint8_t>(std::lround(alpha * 255));
      }
    }
    return px;
  }();
  return icon;
}

}  // namespace zel::config
