/*
 * Rebuilds the exact text a release signature covers and checks ECDSA P-256 over it with OpenSSL.
 * The text builder feeds the signature check, which in turn gates both admission and the
 * comparison of two signed manifests. The key arrives as a raw curve point and the signature as
 * hexadecimal text, so each check converts both to OpenSSL's own forms. The manifest digest and
 * the comparisons with the official build and the catalog stand apart: they look at fields and
 * bytes and prove no signature.
 */
#include "update/release_manifest.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <algorithm>
#include <memory>

#include "config/maker_values.h"
#include "os/openssl_owner.h"
#include "os/platform.h"
#include "records/json_writer.h"
#include "records/semver.h"
#include "storage/digest.h"
#include "update/managed_root_store.h"
#include "update/release_source.h"

namespace zel::update {
namespace {

// Two 32-byte numbers at two digits a byte: 2 * 32 * 2 = 128.
constexpr std::size_t kSignatureHexDigits = 128;

// The order n of the P-256 group.
constexpr std::array<std::uint8_t, 32> kGroupOrder = {
    0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xBC, 0xE6, 0xFA, 0xAD, 0xA7, 0x17, 0x9E, 0x84, 0xF3, 0xB9, 0xCA, 0xC2, 0xFC, 0x63, 0x25, 0x51};

// Takes letters of one case only, so a byte string has a single accepted spelling: "AF" gives 10 *
// 16 + 15 = 175 with upper_case set and none without it. Odd lengths are refused first because the
// loop reads text[i + 1] unguarded. Empty text gives an empty vector, so callers check the length
// themselves.
std::optional<std::vector<std::uint8_t>> decode_hex(std::string_view text, bool upper_case) {
  if (text.size() % 2 != 0) return std::nullopt;
  auto value = [upper_case](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (upper_case && c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (!upper_case && c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = value(text[i]), low = value(text[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(high * 16 + low));
  }
  return out;
}

// Either case, as the expected-build comparison reads digests.
std::optional<std::vector<std::uint8_t>> decode_hex_any_case(std::string_view text) {
  std::string lower(text);
  // Only A to F are lowered ('A' is 65, 65 + 32 = 97 is 'a'); a letter such as 'G' stays as it is
  // and decode_hex refuses it.
  std::ranges::transform(lower, lower.begin(), [](char c) { return (c >= 'A' && c <= 'F') ? char(c + 32) : c; });
  return decode_hex(lower, false);
}

// Big-endian numbers of equal length order as their bytes do, so this is 0 < value < n: n - 1
// passes and n fails. It holds only for 32-byte spans, since a shorter one would be ordered by its
// prefix and not by its size.
bool in_scalar_range(std::span<const std::uint8_t> value) {
  const bool zero = std::ranges::all_of(value, [](std::uint8_t b) { return b == 0; });
  return !zero && std::ranges::lexicographical_compare(value, kGroupOrder);
}

// Null means the point cannot serve as a key. Only the uncompressed form is read: the byte 0x04,
// then 32 bytes each for x and y, 65 in all.
os::OpenSslOwner<EVP_PKEY> p256_key(const std::array<std::uint8_t, 65>& point) {
  if (point[0] != 0x04) return nullptr;
  char group[] = "prime256v1";
  // OSSL_PARAM stores plain pointers and wants them non-const, so the point is copied, and both
  // copy and group must stay alive until EVP_PKEY_fromdata has run.
  std::array<std::uint8_t, 65> copy = point;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, copy.data(), copy.size()),
      OSSL_PARAM_construct_end(),
  };
  os::OpenSslOwner<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* key = nullptr;
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params) != 1)
    return nullptr;
  // Owned before the curve check, so that a point refused there still has its key freed.
  os::OpenSslOwner<EVP_PKEY> owned(key);
  // fromdata takes any bytes; the point must lie on the curve.
  os::OpenSslOwner<EVP_PKEY_CTX> check(EVP_PKEY_CTX_new_from_pkey(nullptr, owned.get(), nullptr));
  if (!check || EVP_PKEY_public_check(check.get()) != 1) return nullptr;
  return owned;
}

// EVP_DigestVerify expects an ECDSA signature in DER, while the manifest carries bare r and s;
// they go through an ECDSA_SIG to be encoded. Exactly 64 bytes are read from r_s without a length
// test, so the caller must have checked the size. The message is passed unhashed, since the verify
// call applies SHA-256 itself.
bool ecdsa_verify(EVP_PKEY* key, std::span<const std::uint8_t> r_s, std::string_view message) {
  ECDSA_SIG* sig = ECDSA_SIG_new();
  if (sig == nullptr) return false;
  BIGNUM* r = BN_bin2bn(r_s.data(), 32, nullptr);
  BIGNUM* s = BN_bin2bn(r_s.data() + 32, 32, nullptr);
  // ECDSA_SIG_set0 takes over r and s only when it succeeds. On this path they are still ours to
  // free (BN_free accepts null); after success ECDSA_SIG_free releases them with sig, and freeing
  // them again would be a double free.
  if (r == nullptr || s == nullptr || ECDSA_SIG_set0(sig, r, s) != 1) {
    BN_free(r);
    BN_free(s);
    ECDSA_SIG_free(sig);
    return false;
  }
  // A null der makes i2d_ECDSA_SIG allocate the buffer, which must live until the verification is
  // over and then go to OPENSSL_free.
  unsigned char* der = nullptr;
  const int der_size = i2d_ECDSA_SIG(sig, &der);
  ECDSA_SIG_free(sig);
  if (der_size <= 0) return false;
  os::OpenSslOwner<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
  const bool ok = ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) == 1 &&
                  EVP_DigestVerify(ctx.get(), der, static_cast<std::size_t>(der_size),
                                   reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  OPENSSL_free(der);
  return ok;
}

void write_string_list(records::JsonWriter& writer, const std::vector<std::string>& lines) {
  writer.begin_array();
  for (const auto& line : lines) writer.string(line);
  writer.end_array();
}

}  // namespace

// The function-local static is built once, on the first call, also when threads race for it; the
// reference stays valid afterwards.
const ManifestKey& official_manifest_key() {
  static const ManifestKey key{config::maker::kManifestKeyPoint, std::string(config::maker::kManifestKeyId)};
  return key;
}

// The signature covers bytes, not meaning, so the order and spelling of the keys are part of the
// format: moving, renaming or adding one makes signatures already issued fail.
std::optional<std::string> release_manifest_signed_text(const records::ReleaseManifest& manifest) {
  if (!records::release_metadata_valid(manifest)) return std::nullopt;
  std::string header;
  // The schema number stands in the header as well as in the JSON, and a schema without a header
  // here has no signed text, so it can never verify.
  if (manifest.schema_version == 2) {
    header = "corvane-release-manifest-v2\n";
  } else if (manifest.schema_version == 3) {
    header = "corvane-release-manifest-v3\n";
  } else {
    return std::nullopt;
  }
  const auto& artifact = manifest.artifact;
  // The platform and architecture words further down come from constants, not from the manifest.
  // Another pair must stop here, or the text would state a target the manifest does not.
  if (artifact.platform != records::Platform::Host || artifact.architecture != records::Architecture::X86_64)
    return std::nullopt;
  records::JsonWriter w;
  w.begin_object();
  w.key("schemaVersion");
  w.unsigned_integer(manifest.schema_version);
  w.key("productId");
  w.string(manifest.product_id);
  w.key("releaseSequence");
  w.unsigned_integer(manifest.release_sequence);
  w.key("version");
  w.string(manifest.version);
  w.key("channel");
  w.string(records::kReleaseChannelWords.to_string(manifest.channel));
  w.key("updatePriority");
  w.string(records::kUpdatePriorityWords.to_string(manifest.update_priority));
  w.key("minimumLauncherVersion");
  w.string(manifest.minimum_launcher_version);
  // An absent block leaves out its key altogether instead of writing null, here and for the
  // release notes, so absent and present give different bytes.
  if (manifest.managed_release) {
    w.key("managedRelease");
    w.begin_object();
    w.key("custodyAbi");
    w.unsigned_integer(manifest.managed_release->custody_abi);
    w.key("buildProfile");
    w.string(manifest.managed_release->build_profile);
    w.key("overlayGitSha");
    w.string(manifest.managed_release->overlay_git_sha);
    w.end_object();
  }
  if (manifest.release_notes) {
    w.key("releaseNotes");
    w.begin_object();
    w.key("ru");
    write_string_list(w, manifest.release_notes->ru);
    w.key("en");
    write_string_list(w, manifest.release_notes->en);
    w.end_object();
  }
  w.key("artifact");
  w.begin_object();
  w.key("relativePath");
  w.string(artifact.relative_path);
  w.key("byteLength");
  w.unsigned_integer(artifact.byte_length);
  w.key("sha256");
  w.string(artifact.sha256);
  w.key("platform");
  w.string(os::kPlatformWord);
  w.key("architecture");
  w.string(os::kArchitecture);
  w.end_object();
  w.key("signatureKeyId");
  w.string(manifest.signature_key_id);
  // The artifact's own signature is covered too, so exchanging it breaks the manifest signature.
  w.key("detachedSignature");
  w.string(manifest.detached_signature);
  w.end_object();
  auto text = std::move(w).take_text();
  if (!text) return std::nullopt;
  return header + *text;
}

// The text is rebuilt from the record's fields, not taken from received bytes. The tests run in
// order and the first failure ends the check, so the text is built only once the key, its id and
// the form of r and s are accepted.
bool release_manifest_verify_signature(const records::ReleaseManifest& manifest, const ManifestKey& key) {
  auto public_key = p256_key(key.point);
  if (!public_key) return false;
  if (manifest.signature_key_id != key.key_id) return false;
  if (manifest.manifest_signature.size() != kSignatureHexDigits) return false;
  auto r_s = decode_hex(manifest.manifest_signature, true);
  if (!r_s || r_s->size() != 64) return false;
  const std::span<const std::uint8_t> all(*r_s);
  if (!in_scalar_range(all.first(32)) || !in_scalar_range(all.last(32))) return false;
  auto text = release_manifest_signed_text(manifest);
  if (!text) return false;
  return ecdsa_verify(public_key.get(), all, *text);
}

// Judges fit only and looks at no signature; release_manifest_admit calls it after the signature
// has been verified.
bool release_manifest_supported(const records::ReleaseManifest& manifest) {
  if (manifest.schema_version != 3 || manifest.product_id != kManagedProductId ||
      manifest.channel != records::ReleaseChannel::Stable ||
      manifest.artifact.platform != records::Platform::Host ||
      manifest.artifact.architecture != records::Architecture::X86_64)
    return false;
  // Versions that cannot be compared give no order and count as unsupported. Equality is enough:
  // launcher 1.4.0 meets a minimum of 1.4.0 but not one of 1.5.0.
  auto order = records::compare_versions(os::kLauncherVersion, manifest.minimum_launcher_version);
  return order && *order != std::strong_ordering::less;
}

std::optional<records::ReleaseManifest> release_manifest_admit(const ManagedRootContext& context,
                                                               const records::ReleaseManifest& manifest) {
  // The guard lives until the return, so all the checks below run while the root is entered.
  ManagedRootGuard guard = managed_root_enter(context.handle());
  if (!guard) return std::nullopt;
  if (!release_manifest_verify_signature(manifest, context.manifest_key())) return std::nullopt;
  if (manifest.schema_version == 3) {
    if (!release_manifest_supported(manifest)) return std::nullopt;
    return manifest;
  }
  // Only schema 2 reaches this line, since no other schema besides 3 has a signed text to verify.
  if (context.official() && release_identity_differs(*context.official(), manifest)) return std::nullopt;
  return manifest;
}

// Hashes the serializer's output, not the signed text with its header line, so this digest is not
// the one the signature is made over.
std::optional<std::string> release_manifest_sha256(const records::ReleaseManifest& manifest) {
  auto text = records::serialize_release_manifest(manifest);
  if (!text || text->empty() || text->size() > records::kMaxManifestBytes) return std::nullopt;
  return storage::to_hex(storage::sha256_digest(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text->data()), text->size())));
}

bool release_manifest_same_signed(const records::ReleaseManifest& a, const records::ReleaseManifest& b,
                                  const ManifestKey& key) {
  const auto text = release_manifest_signed_text(a);
  // Testing text first matters: two manifests without a signed text would both give none and
  // compare equal. The texts are compared before the signatures, so different releases cost no
  // curve arithmetic.
  return text && text == release_manifest_signed_text(b) && release_manifest_verify_signature(a, key) &&
         release_manifest_verify_signature(b, key);
}

// Leans towards "differs": a digest of the wrong length or with a character outside hexadecimal
// counts as another build.
bool release_identity_differs(const catalog::OfficialBuild& official, const records::ReleaseManifest& manifest) {
  if (manifest.artifact.sha256.size() != 64) return true;
  auto digest = decode_hex_any_case(manifest.artifact.sha256);
  if (!digest || !std::ranges::equal(*digest, official.executable_sha256)) return true;
  return manifest.product_id != official.product_key || manifest.version != official.build_version;
}

// The search goes on after a product or build that fails to match, so repeated product keys or
// versions in the catalog are all tried.
bool catalog_build_digest_matches(std::span<const catalog::CatalogProduct> products, std::string_view product_key,
                                  std::string_view build_version, std::string_view digest) {
  if (digest.size() != 64) return false;
  auto bytes = decode_hex(digest, false);
  if (!bytes) return false;
  for (const auto& product : products) {
    if (product.product_key != product_key) continue;
    for (const auto& build : product.builds)
      if (build.build_version == build_version && std::ranges::equal(build.executable_sha256, *bytes)) return true;
  }
  return false;
}

}  // namespace zel::update
