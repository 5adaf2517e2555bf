// The session vault's file readers: the state file, a slot file's header and the opened record
// inside a slot (the sealing between the last two is authenticated, so only this vault's own
// writes reach the record reader; the reader must still hold for any bytes). The first byte
// picks the reader. A state file and a record end in the SHA-256 of what precedes it, which no
// mutation guesses: for half the picks the harness writes the right digest in first, so the
// search reaches the fields behind the check.
#include <algorithm>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "auth/session_vault.h"
#include "fuzz_target.h"
#include "storage/digest.h"

namespace {

const zel::auth::VaultBinding& binding() {
  static const auto b = *zel::auth::session_vault_binding("/home/user/.local/share/Corvane/Launcher/credentials");
  return b;
}

}  // namespace

ZEL_FUZZ_TARGET("vault", 131'072) {
  if (input.empty()) return zel::fuzz::Verdict::Refused;
  std::vector<std::uint8_t> bytes(input.begin() + 1, input.end());
  // 0 state, 1 slot header, 2 record; 3 state and 4 record with their digest made right.
  const unsigned pick = input[0] % 5;
  if (pick >= 3 && bytes.size() >= 32) {
    const auto digest = zel::storage::sha256_digest(std::span(bytes).first(bytes.size() - 32));
    std::ranges::copy(digest, bytes.end() - 32);
  }
  bool accepted = false;
  switch (pick == 3 ? 0 : pick == 4 ? 2 : pick) {
    case 0:
      if (const auto state = zel::auth::decode_vault_state(bytes, binding())) {
        // What reads back must be written the same way.
        if (!std::ranges::equal(zel::auth::encode_vault_state(binding(), *state), bytes)) std::abort();
        accepted = true;
      }
      break;
    case 1:
      accepted = zel::auth::vault_slot_blob(bytes).has_value();
      break;
    default:
      // The reservation the record was written under comes from the state file; any fixed one will do.
      accepted = zel::auth::vault_record_token(bytes, binding(), 7).has_value();
      break;
  }
  return accepted ? zel::fuzz::Verdict::Accepted : zel::fuzz::Verdict::Refused;
}
