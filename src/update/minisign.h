// Checking minisign signatures: the public key text and the four-line signature text, with the
// signature over the message (Ed25519 over the message itself for the legacy "Ed" form, over its
// BLAKE2b-512 for the prehashed "ED" form) and the global signature over the signature and its
// trusted comment. A key is decoded for each check and dropped afterwards. Pure functions; any
// thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "storage/digest.h"

namespace zel::update {

struct MinisignPublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct MinisignSignature {
  bool prehashed = false;
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};
};

// The text of a public key file: an "untrusted comment: " line, then the Base64 of "Ed", the
// key id and the key.
std::optional<MinisignPublicKey> parse_minisign_public_key(std::string_view text);

// The text of a signature file: "untrusted comment: " line, signature line, "trusted comment: "
// line, global signature line. Lines may end in "\n" or "\r\n"; what follows the fourth is not
// read.
std::optional<MinisignSignature> parse_minisign_signature(std::string_view text);

// Both signatures good under the key, and the key ids equal.
bool minisign_verify(const MinisignPublicKey& key, const MinisignSignature& signature,
                     std::span<const std::uint8_t> message);

// The same for a prehashed ("ED") signature whose message's BLAKE2b-512 the caller computed as
// the message arrived; false for a legacy signature, which covers the message itself.
bool minisign_verify_prehashed(const MinisignPublicKey& key, const MinisignSignature& signature,
                               const std::array<std::uint8_t, 64>& blake2b512);

// The signature over a message whose BLAKE2b-512 may have been made already, as the message
// arrived: a prehashed signature is checked against that digest (made here from the message when
// absent), a legacy one against the message itself.
bool minisign_verify_hashed(const MinisignPublicKey& key, const MinisignSignature& signature,
                            std::span<const std::uint8_t> message,
                            const std::optional<std::array<std::uint8_t, 64>>& blake2b512);

// BLAKE2b-512 of a message given piece by piece; finish once.
using MinisignPrehash = storage::Blake2b512;

// The source's form of a public key: 1 to 16,384 bytes of canonical Base64 of a UTF-8 key file.
std::optional<MinisignPublicKey> decode_minisign_public_key(std::string_view base64_text);

// The manifest's form of a signature: the same limits around a signature file.
std::optional<MinisignSignature> decode_minisign_signature(std::string_view base64_text);

}  // namespace zel::update
