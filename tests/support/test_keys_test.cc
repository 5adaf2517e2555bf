// The test keys must sign exactly what real verifiers accept: P-256 signatures are checked
// with OpenSSL through both public key forms, minisign files with the minisign tool itself.

#include "support/test_keys.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "support/openssl_ptr.h"
#include "support/temp_home.h"
#include "support/test_files.h"

namespace zel::testing {
namespace {


// Builds a public-only key from the curve name and the encoded point; null when OpenSSL rejects
// them. The const_casts are there because the OSSL_PARAM constructors take non-const pointers,
// though the import only reads the data.
KeyPtr key_from_point(const Bytes& point) {
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>("prime256v1"), 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<std::uint8_t*>(point.data()),
                                        point.size()),
      OSSL_PARAM_construct_end()};
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  EVP_PKEY* key = nullptr;
  if (ctx == nullptr || EVP_PKEY_fromdata_init(ctx) != 1 ||
      EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params) != 1) {
    key = nullptr;
  }
  EVP_PKEY_CTX_free(ctx);
  return KeyPtr(key);
}

KeyPtr key_from_spki(const Bytes& der) {
  // d2i_PUBKEY advances the pointer it is given, so it gets a local copy.
  const unsigned char* p = der.data();
  return KeyPtr(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
}

// Verifies a raw r ‖ s signature the way a verifier of the wire form must: rebuild DER.
bool verify_raw(EVP_PKEY* key, std::string_view message, const Bytes& raw) {
  // Checked first because the code below reads exactly two 32-byte halves.
  if (raw.size() != 64) return false;
  ECDSA_SIG* sig = ECDSA_SIG_new();
  // ECDSA_SIG_set0 takes ownership of both numbers, so ECDSA_SIG_free releases them too and they
  // must not be freed separately.
  ECDSA_SIG_set0(sig, BN_bin2bn(raw.data(), 32, nullptr), BN_bin2bn(raw.data() + 32, 32, nullptr));
  unsigned char* der = nullptr;
  const int der_size = i2d_ECDSA_SIG(sig, &der);
  ECDSA_SIG_free(sig);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const bool ok = EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
                  EVP_DigestVerify(ctx, der, static_cast<std::size_t>(der_size),
                                   reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(ctx);
  OPENSSL_free(der);
  return ok;
}

TEST(P256TestKey, SignsRawSignaturesThatBothPublicFormsVerify) {
  P256TestKey key;
  const std::string message = "{\"version\":\"1.2.3\"}";
  const Bytes signature = key.sign(message);
  ASSERT_EQ(signature.size(), 64u);
  ASSERT_EQ(key.public_point().size(), 65u);

  using Loader = std::function<KeyPtr()>;
  // Each public form is loaded on its own and put through the same checks, so a fault in one
  // encoding shows up under its own trace name.
  for (const auto& [form, load] : {std::pair<const char*, Loader>{"point", [&] { return key_from_point(key.public_point()); }},
                                   std::pair<const char*, Loader>{"spki", [&] { return key_from_spki(key.public_spki_der()); }}}) {
    SCOPED_TRACE(form);
    KeyPtr pub = load();
    ASSERT_TRUE(pub);
    EXPECT_TRUE(verify_raw(pub.get(), message, signature));
    std::string tampered = message;
    // Flips the lowest bit of one character, turning the 'e' of "version" into 'd'.
    tampered[3] ^= 1;
    EXPECT_FALSE(verify_raw(pub.get(), tampered, signature));
    // A well-formed signature of the same message by a fresh key must fail too, which shows that
    // the check depends on the key.
    EXPECT_FALSE(verify_raw(pub.get(), message, P256TestKey().sign(message)));
  }
}

// A key read back from its PEM text signs as the original: same public key, and signatures
// the original's public key verifies. A PEM of the other kind is refused.
TEST(TestKeys, PemFormsReadBackTheSameKeys) {
  P256TestKey p256;
  const P256TestKey p256_again = P256TestKey::from_private_key_pem(p256.private_key_pem());
  EXPECT_EQ(p256_again.public_point(), p256.public_point());
  KeyPtr pub = key_from_point(p256.public_point());
  ASSERT_TRUE(pub);
  // ECDSA signatures normally differ from one call to the next, so the two keys' signatures are
  // not compared; the original's public key verifies the copy's signature instead.
  EXPECT_TRUE(verify_raw(pub.get(), "manifest", p256_again.sign("manifest")));

  MinisignTestKey minisign;
  const MinisignTestKey minisign_again =
      MinisignTestKey::from_private_key_pem(minisign.private_key_pem(), minisign.key_id());
  EXPECT_EQ(minisign_again.public_key_file(), minisign.public_key_file());
  EXPECT_EQ(minisign_again.sign("artifact", MinisignAlgorithm::prehashed),
            minisign.sign("artifact", MinisignAlgorithm::prehashed));  // Ed25519 signs deterministically

  // The first two texts are valid PEM of the wrong key type and are stopped by the type check; the
  // last does not parse at all.
  EXPECT_THROW(P256TestKey::from_private_key_pem(minisign.private_key_pem()), std::runtime_error);
  EXPECT_THROW(MinisignTestKey::from_private_key_pem(p256.private_key_pem(), minisign.key_id()), std::runtime_error);
  EXPECT_THROW(P256TestKey::from_private_key_pem("not a key"), std::runtime_error);
}

// Runs the minisign tool; true when it exits 0.
bool minisign_accepts(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  std::string program = "minisign";
  argv.push_back(program.data());
  // execvp wants mutable, null-terminated strings. The copies are complete before their addresses
  // are taken, because a vector that grew afterwards could move them and leave argv dangling.
  std::vector<std::string> copies = args;
  for (std::string& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    dup2(null, STDERR_FILENO);
    execvp(argv[0], argv.data());
    // Reached only when execvp failed. _exit skips the exit handlers and stream buffers the child
    // inherited from the test process, and 127 is the shell's code for a command not found.
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // Without this, a missing tool would look like a refusal, and the cases that expect one would
  // pass without checking anything.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 127) ADD_FAILURE() << "minisign is not installed";
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// One run of the tool: how to sign, what to alter after signing, and whether the tool must still
// accept the result.
struct MinisignCase {
  const char* name;
  MinisignAlgorithm algorithm;
  bool require_prehashed;  // minisign -H refuses anything but prehashed signatures
  bool flip_message;
  bool alter_trusted_comment;
  bool accepted;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name instead of the
// struct's raw bytes.
void PrintTo(const MinisignCase& c, std::ostream* os) { *os << c.name; }

class MinisignTestKeyVerify : public ::testing::TestWithParam<MinisignCase> {};

TEST_P(MinisignTestKeyVerify, MinisignToolAgrees) {
  const MinisignCase& c = GetParam();
  TempHome home;
  MinisignTestKey key;
  std::string message = "artifact bytes\n" + std::string(3000, 'x');
  std::string signature = key.sign(message, c.algorithm, "timestamp:1700000000\tfile:artifact.bin");
  // Changes the message after signing: byte 5, the second 'a' of "artifact", becomes 'A', and the
  // length stays the same.
  if (c.flip_message) message[5] ^= 0x20;
  if (c.alter_trusted_comment) {
    // The search can only hit the trusted comment: the default untrusted comment lacks this text,
    // and base64 has no ':'. Old and new text are both 17 characters, so the rest of the file
    // stays as it was.
    const auto at = signature.find("file:artifact.bin");
    ASSERT_NE(at, std::string::npos);
    signature.replace(at, 17, "file:artifact.exe");
  }
  const auto dir = home.root();
  write_file(dir / "artifact.bin", message);
  write_file(dir / "artifact.bin.minisig", signature);
  write_file(dir / "key.pub", key.public_key_file());
  std::vector<std::string> args = {"-V", "-m", (dir / "artifact.bin").string(), "-p", (dir / "key.pub").string(),
                                   "-x", (dir / "artifact.bin.minisig").string()};
  if (c.require_prehashed) args.push_back("-H");
  EXPECT_EQ(minisign_accepts(args), c.accepted);
}

// The legacy signature is accepted without -H and refused with it, so only the flag decides that
// pair. The altered cases run without -H, which leaves the alteration as the reason for refusal.
// Changing the trusted comment leaves the message signature valid, so that case depends on the
// global signature alone. Names use underscores because GoogleTest allows only letters, digits and
// underscores there.
INSTANTIATE_TEST_SUITE_P(
    Signatures, MinisignTestKeyVerify,
    ::testing::Values(MinisignCase{"prehashed", MinisignAlgorithm::prehashed, true, false, false, true},
                      MinisignCase{"legacy", MinisignAlgorithm::legacy, false, false, false, true},
                      MinisignCase{"legacy_is_not_prehashed", MinisignAlgorithm::legacy, true, false, false, false},
                      MinisignCase{"prehashed_flipped_byte", MinisignAlgorithm::prehashed, false, true, false, false},
                      MinisignCase{"legacy_flipped_byte", MinisignAlgorithm::legacy, false, true, false, false},
                      MinisignCase{"trusted_comment_altered", MinisignAlgorithm::prehashed, false, false, true, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zel::testing
