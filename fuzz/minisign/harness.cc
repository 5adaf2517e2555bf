// The minisign readers: public key texts, signature texts and the Base64 forms a release source
// and a manifest carry them in. The first byte picks the form; with a key and a signature that
// both read, the signature is checked over a fixed message, as an artifact's is.
#include <string_view>

#include "fuzz_target.h"
#include "update/minisign.h"

namespace m = zel::update;

ZEL_FUZZ_TARGET("minisign", 65'536) {
  if (input.empty()) return zel::fuzz::Verdict::Refused;
  const std::string_view text(reinterpret_cast<const char*>(input.data()) + 1, input.size() - 1);
  bool accepted = false;
  switch (input[0] % 5) {
    case 0:
      accepted = m::parse_minisign_public_key(text).has_value();
      break;
    case 1:
      accepted = m::parse_minisign_signature(text).has_value();
      break;
    case 2:
      accepted = m::decode_minisign_public_key(text).has_value();
      break;
    case 3:
      accepted = m::decode_minisign_signature(text).has_value();
      break;
    default: {
      // A key file, a blank line, a signature file.
      const std::size_t split = text.find("\n\n");
      if (split == std::string_view::npos) break;
      const auto key = m::parse_minisign_public_key(text.substr(0, split + 1));
      const auto signature = m::parse_minisign_signature(text.substr(split + 2));
      if (!key || !signature) break;
      static constexpr std::uint8_t kMessage[] = {'r', 'e', 'l', 'e', 'a', 's', 'e'};
      accepted = m::minisign_verify(*key, *signature, kMessage);
      break;
    }
  }
  return accepted ? zel::fuzz::Verdict::Accepted : zel::fuzz::Verdict::Refused;
}
