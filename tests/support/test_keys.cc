/*
 * Makes and uses the signing keys through OpenSSL. Both key classes keep their state in a Key
 * allocated on the heap, and every signature goes through digest_sign; P-256 then turns the DER
 * result into fixed-width bytes, while minisign wraps the Ed25519 result in its text format. A
 * failed OpenSSL call ends in fail_key, which throws, so callers never receive a half-made key or
 * signature.
 */
#include "support/test_keys.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <stdexcept>

#include "support/openssl_ptr.h"

namespace zel::testing {

namespace {

// Empties OpenSSL's per-thread error queue before throwing, so a later call on this thread does
// not find stale errors.
[[noreturn]] void fail_key(const std::string& what) {
  ERR_clear_error();
  throw std::runtime_error("test keys: " + what);
}

// One-shot EVP_DigestSign: `md` is null for Ed25519, which hashes internally.
Bytes digest_sign(EVP_PKEY* key, const EVP_MD* md, std::string_view message) {
  OpenSslPtr<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
  std::size_t size = 0;
  const auto* data = reinterpret_cast<const unsigned char*>(message.data());
  // The first EVP_DigestSign has no output buffer and only reports the largest size a signature
  // can take.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, md, nullptr, key) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &size, data, message.size()) != 1) {
    fail_key("signing");
  }
  Bytes signature(size);
  if (EVP_DigestSign(ctx.get(), signature.data(), &size, data, message.size()) != 1) fail_key("signing");
  // The second call sets the size really written. A DER ECDSA signature is often shorter than the
  // maximum, and leftover zero bytes would become part of the signature.
  signature.resize(size);
  return signature;
}

std::string base64_encode(const Bytes& bytes) {
  // Four characters for each started group of three bytes, plus one for the NUL that
  // EVP_EncodeBlock appends. A 42-byte public key record gives 4 * 14 + 1 = 57; the call returns
  // 56, and the resize drops the NUL.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

Bytes concat(std::initializer_list<std::string_view> parts) {
  Bytes out;
  for (std::string_view part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// A view into `bytes`, not a copy: it is valid only while the vector lives and is not resized.
std::string_view as_text(const Bytes& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// No cipher or passphrase is passed, so the PEM is unencrypted.
std::string private_pem(EVP_PKEY* key) {
  OpenSslPtr<BIO> bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
    fail_key("writing a private key");
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  // `data` points into the BIO's own buffer, so the text is copied out before the BIO is freed on
  // return.
  return std::string(data, static_cast<std::size_t>(size));
}

KeyPtr read_private_pem(std::string_view pem, const char* type) {
  OpenSslPtr<BIO> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  KeyPtr key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  // The PEM reader accepts a key of whatever type the text holds, so the type is checked here. A
  // null key, from a failed BIO or unreadable text, fails the same way.
  if (!key || !EVP_PKEY_is_a(key.get(), type)) fail_key(std::string("reading a private ") + type + " key");
  return key;
}

}  // namespace

// --- P-256 ----------------------------------------------------------------------------------

struct P256TestKey::Key {
  KeyPtr pkey;
};

P256TestKey::P256TestKey() : key_(std::make_unique<Key>()) {
  key_->pkey.reset(EVP_EC_gen("P-256"));
  if (!key_->pkey) fail_key("generating a P-256 key");
}

P256TestKey::P256TestKey(std::unique_ptr<Key> key) : key_(std::move(key)) {}

std::string P256TestKey::private_key_pem() const { return private_pem(key_->pkey.get()); }

P256TestKey P256TestKey::from_private_key_pem(std::string_view pem) {
  auto key = std::make_unique<Key>();
  key->pkey = read_private_pem(pem, "EC");
  char group[32] = "";
  // "EC" covers every curve, so the group is checked too; prime256v1 is OpenSSL's name for P-256.
  // Without this, a P-384 key would get through and its r and s would not fit the 32-byte halves
  // sign() writes.
  if (EVP_PKEY_get_utf8_string_param(key->pkey.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, nullptr) != 1 ||
      std::string_view(group) != "prime256v1") {
    fail_key("reading a private P-256 key");
  }
  return P256TestKey(std::move(key));
}

// Defaulted here rather than in the header because unique_ptr needs the complete Key to delete it.
// A moved-from object holds no key and may only be destroyed or assigned to.
P256TestKey::~P256TestKey() = default;
P256TestKey::P256TestKey(P256TestKey&&) noexcept = default;
P256TestKey& P256TestKey::operator=(P256TestKey&&) noexcept = default;

Bytes P256TestKey::sign(std::string_view message) const {
  // OpenSSL produces a DER ECDSA-Sig-Value; the wire form is the fixed-width r ‖ s.
  const Bytes der = digest_sign(key_->pkey.get(), EVP_sha256(), message);
  const unsigned char* p = der.data();
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
  if (sig == nullptr) fail_key("decoding an ECDSA signature");
  Bytes raw(64);
  // DER drops leading zeros, so r or s may come out shorter than 32 bytes. BN_bn2binpad puts them
  // back: a 31-byte r is written as 0x00 followed by its 31 bytes, and s still starts at offset
  // 32.
  const bool ok = BN_bn2binpad(ECDSA_SIG_get0_r(sig), raw.data(), 32) == 32 &&
                  BN_bn2binpad(ECDSA_SIG_get0_s(sig), raw.data() + 32, 32) == 32;
  // Freed before `ok` is tested, since fail_key throws and would skip a later free.
  ECDSA_SIG_free(sig);
  if (!ok) fail_key("encoding an ECDSA signature");
  return raw;
}

Bytes P256TestKey::public_point() const {
  Bytes point(65);
  std::size_t size = 0;
  // Accepts only the uncompressed form, 1 + 32 + 32 bytes; a compressed point would be 33 bytes
  // and start with 0x02 or 0x03.
  if (EVP_PKEY_get_octet_string_param(key_->pkey.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point.data(),
                                      point.size(), &size) != 1 ||
      size != 65 || point[0] != 0x04) {
    fail_key("reading the public point");
  }
  return point;
}

Bytes P256TestKey::public_spki_der() const {
  unsigned char* der = nullptr;
  // With a null `der`, i2d_PUBKEY allocates the buffer itself, so it must be released with
  // OPENSSL_free once copied.
  const int size = i2d_PUBKEY(key_->pkey.get(), &der);
  if (size <= 0) fail_key("encoding the public key");
  Bytes out(der, der + size);
  OPENSSL_free(der);
  return out;
}

// --- minisign -------------------------------------------------------------------------------

struct MinisignTestKey::Key {
  KeyPtr pkey;
  std::array<std::uint8_t, 8> id{};
  Bytes public_key;  // the raw 32 bytes
};

namespace {

Bytes ed25519_public_key(EVP_PKEY* key) {
  std::size_t size = 32;
  Bytes out(size);
  if (EVP_PKEY_get_raw_public_key(key, out.data(), &size) != 1 || size != 32) fail_key("reading the Ed25519 public key");
  return out;
}

}  // namespace

MinisignTestKey::MinisignTestKey() : key_(std::make_unique<Key>()) {
  key_->pkey.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  if (!key_->pkey) fail_key("generating an Ed25519 key");
  if (RAND_bytes(key_->id.data(), static_cast<int>(key_->id.size())) != 1) fail_key("choosing a key id");
  key_->public_key = ed25519_public_key(key_->pkey.get());
}

MinisignTestKey::MinisignTestKey(std::unique_ptr<Key> key) : key_(std::move(key)) {}

std::string MinisignTestKey::private_key_pem() const { return private_pem(key_->pkey.get()); }

// The PEM holds only the key pair, so the caller must supply the id. With the id of the original
// key, the result writes the same public key file and signatures carrying the same id.
MinisignTestKey MinisignTestKey::from_private_key_pem(std::string_view pem, const std::array<std::uint8_t, 8>& key_id) {
  auto key = std::make_unique<Key>();
  key->pkey = read_private_pem(pem, "ED25519");
  key->id = key_id;
  key->public_key = ed25519_public_key(key->pkey.get());
  return MinisignTestKey(std::move(key));
}

MinisignTestKey::~MinisignTestKey() = default;
MinisignTestKey::MinisignTestKey(MinisignTestKey&&) noexcept = default;
MinisignTestKey& MinisignTestKey::operator=(MinisignTestKey&&) noexcept = default;

const std::array<std::uint8_t, 8>& MinisignTestKey::key_id() const { return key_->id; }

std::string MinisignTestKey::public_key_base64() const {
  const std::string_view id(reinterpret_cast<const char*>(key_->id.data()), key_->id.size());
  return base64_encode(concat({"Ed", id, as_text(key_->public_key)}));
}

std::string MinisignTestKey::public_key_file() const {
  // The key id is shown as minisign shows it: the 8 bytes read as a little-endian number.
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string id_hex;
  // Walks the id from last byte to first, so the most significant comes first: bytes 01 02 03 04
  // 05 06 07 08 print as 0807060504030201.
  for (auto it = key_->id.rbegin(); it != key_->id.rend(); ++it) {
    id_hex += kHex[*it >> 4];
    id_hex += kHex[*it & 0xf];
  }
  return "untrusted comment: minisign public key " + id_hex + "\n" + public_key_base64() + "\n";
}

// Prehashed signing hashes the message here and hands the digest to sign_prehashed, so both entry
// points give the same text for the same message. Legacy signing passes the whole message to
// Ed25519.
std::string MinisignTestKey::sign(std::string_view message, MinisignAlgorithm algorithm,
                                  std::string_view trusted_comment, std::string_view untrusted_comment) const {
  if (algorithm == MinisignAlgorithm::prehashed) {
    unsigned char hash[64];
    unsigned int hash_size = 0;
    if (EVP_Digest(message.data(), message.size(), hash, &hash_size, EVP_blake2b512(), nullptr) != 1 ||
        hash_size != sizeof hash) {
      fail_key("hashing with BLAKE2b-512");
    }
    return sign_prehashed(std::span<const std::uint8_t, 64>(hash, 64), trusted_comment, untrusted_comment);
  }
  return signature_file("Ed", digest_sign(key_->pkey.get(), nullptr, message), trusted_comment, untrusted_comment);
}

std::string MinisignTestKey::sign_prehashed(std::span<const std::uint8_t, 64> blake2b512,
                                            std::string_view trusted_comment,
                                            std::string_view untrusted_comment) const {
  const std::string_view hash(reinterpret_cast<const char*>(blake2b512.data()), blake2b512.size());
  // Ed25519 treats the 64 digest bytes as its message. Only the tag "ED" tells a verifier to hash
  // the file first; the public key record says "Ed" in both cases.
  return signature_file("ED", digest_sign(key_->pkey.get(), nullptr, hash), trusted_comment, untrusted_comment);
}

std::string MinisignTestKey::signature_file(std::string_view signature_algorithm, const Bytes& signature,
                                            std::string_view trusted_comment,
                                            std::string_view untrusted_comment) const {
  const std::string_view id(reinterpret_cast<const char*>(key_->id.data()), key_->id.size());
  // The global signature covers the raw 64 signature bytes, not their base64 or the algorithm and
  // id before them, followed by the trusted comment without its newline. The untrusted comment is
  // covered by neither signature. Comments must not contain a newline, because the format is
  // exactly four lines.
  const Bytes global = digest_sign(key_->pkey.get(), nullptr, as_text(concat({as_text(signature), trusted_comment})));
  return "untrusted comment: " + std::string(untrusted_comment) + "\n" +
         base64_encode(concat({signature_algorithm, id, as_text(signature)})) + "\n" + "trusted comment: " +
         std::string(trusted_comment) + "\n" + base64_encode(global) + "\n";
}

}  // namespace zel::testing
