// Signing keys made fresh for each test: a P-256 key for signed manifests and a minisign
// (Ed25519) key for artifacts and installers, with signers that produce exactly the bytes
// and texts the launcher verifies. No key is ever stored in the tree. Each object may be
// used from several threads at once (signing does not change it).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zel::testing {

using Bytes = std::vector<std::uint8_t>;

class P256TestKey {
 public:
  P256TestKey();  // generates a new key pair
  ~P256TestKey();
  P256TestKey(P256TestKey&&) noexcept;
  P256TestKey& operator=(P256TestKey&&) noexcept;

  // ECDSA over SHA-256 of `message`, as the raw 64 bytes r ‖ s (each big-endian, 32 bytes).
  Bytes sign(std::string_view message) const;
  // The public key as an uncompressed point: 0x04 ‖ X ‖ Y (65 bytes).
  Bytes public_point() const;
  // The public key as a DER SubjectPublicKeyInfo.
  Bytes public_spki_der() const;

 private:
  struct Key;
  std::unique_ptr<Key> key_;
};

enum class MinisignAlgorithm {
  prehashed,  // "ED": Ed25519 over the BLAKE2b-512 of the message
  legacy,     // "Ed": Ed25519 over the message itself
};

class MinisignTestKey {
 public:
  MinisignTestKey();  // generates a new key pair with a random 8-byte key id
  ~MinisignTestKey();
  MinisignTestKey(MinisignTestKey&&) noexcept;
  MinisignTestKey& operator=(MinisignTestKey&&) noexcept;

  const std::array<std::uint8_t, 8>& key_id() const;
  // base64("Ed" ‖ key id ‖ public key), the second line of a public key file.
  std::string public_key_base64() const;
  // The public key file: "untrusted comment: …\n" + public_key_base64() + "\n".
  std::string public_key_file() const;

  // The signature file text:
  //   "untrusted comment: <untrusted>\n" base64(algorithm ‖ key id ‖ signature) "\n"
  //   "trusted comment: <trusted>\n" base64(global signature) "\n"
  // where the global signature is Ed25519 over signature ‖ <trusted>.
  std::string sign(std::string_view message, MinisignAlgorithm algorithm,
                   std::string_view trusted_comment = "timestamp:1700000000\tfile:test",
                   std::string_view untrusted_comment = "signature from zel test key") const;
  // The prehashed form for a message whose BLAKE2b-512 the caller computed block by block (a
  // large artifact that is never held in memory).
  std::string sign_prehashed(std::span<const std::uint8_t, 64> blake2b512,
                             std::string_view trusted_comment = "timestamp:1700000000\tfile:test",
                             std::string_view untrusted_comment = "signature from zel test key") const;

 private:
  std::string signature_file(std::string_view signature_algorithm, const Bytes& signature,
                             std::string_view trusted_comment, std::string_view untrusted_comment) const;

  struct Key;
  std::unique_ptr<Key> key_;
};

}  // namespace zel::testing
