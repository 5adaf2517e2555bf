/*
 * Turns minisign text into fixed-size keys and signatures and checks them with OpenSSL's Ed25519.
 * Encoded input first passes a length, Base64 and UTF-8 gate, then a line-by-line parser that
 * gives nothing on any deviation, so the verify functions work only on parsed structs. The
 * prehashed flag set while parsing decides what the first signature covers. Each verification ends
 * in one shared check of the key id, the signature and the global signature. Nothing is kept
 * between calls.
 */
#include "update/minisign.h"

#include <openssl/evp.h>

#include <algorithm>
#include <vector>

#include "core/utf8.h"
#include "os/openssl_owner.h"
#include "records/base64.h"

namespace zel::update {
namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";
constexpr std::size_t kMaxEncodedBytes = 16'384;

// The next line without its line ending; none at the end of the text.
std::optional<std::string_view> next_line(std::string_view& text) {
  // Only an exhausted text gives none; an empty line is still a line. "a\n\nb" gives "a", then an
  // empty view, then "b".
  if (text.empty()) return std::nullopt;
  const std::size_t end = text.find('\n');
  std::string_view line = text.substr(0, end);
  // Without the npos case, end + 1 would wrap to 0 on a last line without a line ending, nothing
  // would be removed and the same line would come back on every call.
  text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

template <std::size_t N>
bool copy_exact(std::span<const std::uint8_t> from, std::array<std::uint8_t, N>& to) {
  // The size is checked first because the copy writes as many bytes as the source has, with no
  // bound on the target array.
  if (from.size() != N) return false;
  std::ranges::copy(from, to.begin());
  return true;
}

bool ed25519_verify(const std::array<std::uint8_t, 32>& public_key, std::span<const std::uint8_t> signature,
                    std::span<const std::uint8_t> message) {
  os::OpenSslOwner<EVP_PKEY> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
  os::OpenSslOwner<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
  // The digest argument stays null because Ed25519 does its own hashing and OpenSSL accepts no
  // separate digest for it.
  if (!key || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  // Compared with 1 because a bad signature gives 0 and other errors may give a negative value,
  // which would count as true in a plain condition.
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

std::optional<std::string> decode_text(std::string_view base64_text) {
  // Checked before decoding, so the limit also bounds the memory used: 16,384 Base64 characters
  // hold at most 12,288 bytes.
  if (base64_text.empty() || base64_text.size() > kMaxEncodedBytes) return std::nullopt;
  auto bytes = records::base64_decode(base64_text);
  if (!bytes) return std::nullopt;
  std::string text(bytes->begin(), bytes->end());
  if (!is_valid_utf8(text)) return std::nullopt;
  return text;
}

}  // namespace

std::optional<MinisignPublicKey> parse_minisign_public_key(std::string_view text) {
  auto comment = next_line(text);
  auto key_line = next_line(text);
  if (!comment || !comment->starts_with(kUntrustedPrefix) || !key_line) return std::nullopt;
  auto bytes = records::base64_decode(*key_line);
  // 42 bytes are 2 for the algorithm, 8 for the key id and 32 for the key. A key always carries
  // "Ed", also when the signatures made with it are of the prehashed "ED" form.
  if (!bytes || bytes->size() != 42 || (*bytes)[0] != 'E' || (*bytes)[1] != 'd') return std::nullopt;
  MinisignPublicKey key;
  const std::span<const std::uint8_t> all(*bytes);
  if (!copy_exact(all.subspan(2, 8), key.key_id) || !copy_exact(all.subspan(10), key.key)) return std::nullopt;
  return key;
}

std::optional<MinisignSignature> parse_minisign_signature(std::string_view text) {
  // Each call consumes its line from text, so these four must stay in file order. A text that ends
  // early leaves the later ones empty, which the check below refuses.
  auto comment = next_line(text);
  auto signature_line = next_line(text);
  auto trusted = next_line(text);
  auto global_line = next_line(text);
  if (!comment || !comment->starts_with(kUntrustedPrefix) || !signature_line || !trusted ||
      !trusted->starts_with(kTrustedPrefix) || !global_line)
    return std::nullopt;
  auto signature_bytes = records::base64_decode(*signature_line);
  auto global_bytes = records::base64_decode(*global_line);
  // 74 bytes are 2 for the algorithm, 8 for the key id and 64 for the signature. The global
  // signature has no header; its 64 bytes are checked by copy_exact below.
  if (!signature_bytes || signature_bytes->size() != 74 || !global_bytes) return std::nullopt;
  MinisignSignature signature;
  const std::string_view algorithm(reinterpret_cast<const char*>(signature_bytes->data()), 2);
  // The two forms differ only in the case of the second letter, so the comparison must stay
  // case-sensitive.
  if (algorithm == "ED") {
    signature.prehashed = true;
  } else if (algorithm != "Ed") {
    return std::nullopt;
  }
  const std::span<const std::uint8_t> all(*signature_bytes);
  if (!copy_exact(all.subspan(2, 8), signature.key_id) || !copy_exact(all.subspan(10), signature.signature) ||
      !copy_exact(std::span<const std::uint8_t>(*global_bytes), signature.global_signature))
    return std::nullopt;
  // Kept without its prefix, because the global signature covers only the text after it; any other
  // trimming would make that signature fail.
  signature.trusted_comment = std::string(trusted->substr(kTrustedPrefix.size()));
  return signature;
}

namespace {

// Both signatures over what the signature covers (the message, or its BLAKE2b-512 digest).
bool verify_signed_bytes(const MinisignPublicKey& key, const MinisignSignature& signature,
                         std::span<const std::uint8_t> signed_bytes) {
  if (key.key_id != signature.key_id) return false;
  if (!ed25519_verify(key.key, signature.signature, signed_bytes)) return false;
  // The global signature covers the 64 signature bytes followed directly by the comment, so a
  // 20-byte comment makes an 84-byte message. This ties the comment to this one signature.
  std::vector<std::uint8_t> global_message(signature.signature.begin(), signature.signature.end());
  global_message.insert(global_message.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  return ed25519_verify(key.key, signature.global_signature, global_message);
}

}  // namespace

bool minisign_verify(const MinisignPublicKey& key, const MinisignSignature& signature,
                     std::span<const std::uint8_t> message) {
  if (!signature.prehashed) return verify_signed_bytes(key, signature, message);
  MinisignPrehash hash;
  hash.update(message);
  auto digest = hash.finish();
  // A hash that could not be finished counts as a failed verification.
  return digest && verify_signed_bytes(key, signature, *digest);
}

bool minisign_verify_prehashed(const MinisignPublicKey& key, const MinisignSignature& signature,
                               const std::array<std::uint8_t, 64>& blake2b512) {
  // The flag is tested first so that a legacy signature is never checked with a digest standing in
  // for its message.
  return signature.prehashed && verify_signed_bytes(key, signature, blake2b512);
}

bool minisign_verify_hashed(const MinisignPublicKey& key, const MinisignSignature& signature,
                            std::span<const std::uint8_t> message,
                            const std::optional<std::array<std::uint8_t, 64>>& blake2b512) {
  if (signature.prehashed && blake2b512) return minisign_verify_prehashed(key, signature, *blake2b512);
  return minisign_verify(key, signature, message);
}

std::optional<MinisignPublicKey> decode_minisign_public_key(std::string_view base64_text) {
  auto text = decode_text(base64_text);
  if (!text) return std::nullopt;
  return parse_minisign_public_key(*text);
}

std::optional<MinisignSignature> decode_minisign_signature(std::string_view base64_text) {
  auto text = decode_text(base64_text);
  if (!text) return std::nullopt;
  return parse_minisign_signature(*text);
}

}  // namespace zel::update
