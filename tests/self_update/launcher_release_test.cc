/*
 * Checks three gates for a launcher release, each on its own and without a network: the version's
 * form together with the installer's address, the comparison with a current version, and the
 * installer's bytes against signature, key and size. The first returns true for a mismatch, the
 * second a verdict, the third an acceptance. Installers are signed here with test keys, so a case
 * can break a single property while the signature still holds.
 */
#include "self_update/launcher_release.h"

#include <gtest/gtest.h>

#include <string>

#include "self_update/served_launcher_update.h"
#include "support/test_keys.h"

namespace zel::self_update {
namespace {

using testing::base64_of;
using testing::MinisignAlgorithm;
using testing::MinisignTestKey;

constexpr std::string_view kEndpoint = "https://download.example.test";

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

TEST(LauncherReleaseTest, OnlyThreeNumericPartsAtTheirOwnInstallerAddressPass) {
  // The prefix "1.2." is 4 bytes, so 29 more digits make 33 and 28 make 32, the longest version
  // accepted.
  const std::string long_version = "1.2." + std::string(29, '1');  // 33 bytes
  const std::string longest_version = "1.2." + std::string(28, '1');
  struct Case {
    std::string version;
    std::string url;
    bool differs;
  };
  // Where a malformed version is paired with the address built from that same version, the address
  // matches and the refusal comes from the version alone.
  const Case cases[] = {
      {"0.3.0", "https://download.example.test/downloads/corvane-launcher/0.3.0/zel-launcher-setup.exe", false},
      {longest_version, launcher_installer_url(kEndpoint, longest_version), false},
      {long_version, launcher_installer_url(kEndpoint, long_version), true},
      {"1.2.3", launcher_installer_url(kEndpoint, "1.2.4"), true},
      {"1.2.3", launcher_installer_url(kEndpoint, "1.2.3") + "?x=1", true},
      {"1.2.3", launcher_installer_url("https://elsewhere.example.test", "1.2.3"), true},
      {"1.2", launcher_installer_url(kEndpoint, "1.2"), true},
      {"1.2.3.4", launcher_installer_url(kEndpoint, "1.2.3.4"), true},
      {"1.2.3-beta", launcher_installer_url(kEndpoint, "1.2.3-beta"), true},
      {"1..3", launcher_installer_url(kEndpoint, "1..3"), true},
      {"1.2.x", launcher_installer_url(kEndpoint, "1.2.x"), true},
      {"1.2.3/../4", launcher_installer_url(kEndpoint, "1.2.3/../4"), true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(launcher_download_url_differs(kEndpoint, c.version, c.url), c.differs) << c.version << " " << c.url;
}

// Parts compare as numbers, so 0.2.9 is older than 0.2.67. A pre-release sorts before its own
// release but after lower ones, and build metadata does not count.
TEST(LauncherReleaseTest, OnlyAStrictlyNewerVersionIsAnUpdate) {
  struct Case {
    std::string_view version;
    ReleaseVerdict verdict;
  };
  const Case cases[] = {
      {"0.2.68", ReleaseVerdict::Newer},       {"1.0.0", ReleaseVerdict::Newer},
      {"0.2.67", ReleaseVerdict::NotNewer},    {"0.2.67+build.5", ReleaseVerdict::NotNewer},
      {"0.2.9", ReleaseVerdict::NotNewer},     {"0.2.68-rc.1", ReleaseVerdict::Newer},
      {"0.2.67-rc.1", ReleaseVerdict::NotNewer}, {"1.2", ReleaseVerdict::Invalid},
      {"v1.0.0", ReleaseVerdict::Invalid},     {"01.0.0", ReleaseVerdict::Invalid},
  };
  for (const Case& c : cases) EXPECT_EQ(judge_release_version(c.version, "0.2.67"), c.verdict) << c.version;
}

TEST(LauncherReleaseTest, AnInstallerIsAcceptedOnlyAsASignedElfFileWithinTheLimits) {
  const MinisignTestKey key;
  const MinisignTestKey other;
  const std::string public_key = base64_of(key.public_key_file());
  // The literal is split because the E would otherwise be read as another digit of the hex escape.
  const Bytes installer = bytes_of("\x7f" "ELF installer body");
  const auto sign = [&](const Bytes& bytes, MinisignAlgorithm algorithm = MinisignAlgorithm::prehashed) {
    return base64_of(key.sign(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), algorithm));
  };
  EXPECT_TRUE(verify_launcher_installer(installer, sign(installer), public_key));
  EXPECT_TRUE(verify_launcher_installer(installer, sign(installer, MinisignAlgorithm::legacy), public_key));

  const Bytes windows_image = bytes_of("MZ installer body");
  const Bytes tampered = bytes_of("\x7f" "ELF installer bodY");
  const Bytes too_short = bytes_of("\x7f");
  // One byte over the limit, with the ELF magic in front and a matching signature, so that size is
  // the one thing left to refuse.
  Bytes too_long(kMaxInstallerBytes + 1, 0);
  std::copy_n("\x7f" "ELF", 4, too_long.begin());
  const std::string other_signature =
      base64_of(other.sign(std::string_view(reinterpret_cast<const char*>(installer.data()), installer.size()),
                        MinisignAlgorithm::prehashed));
  EXPECT_FALSE(verify_launcher_installer(windows_image, sign(windows_image), public_key));
  EXPECT_FALSE(verify_launcher_installer(tampered, sign(installer), public_key));
  EXPECT_FALSE(verify_launcher_installer(too_short, sign(too_short), public_key));
  EXPECT_FALSE(verify_launcher_installer(too_long, sign(too_long), public_key));
  EXPECT_FALSE(verify_launcher_installer(installer, other_signature, public_key));
  EXPECT_FALSE(verify_launcher_installer(installer, sign(installer) + std::string(kMaxSignatureBytes, 'A'),
                                         public_key));
  EXPECT_FALSE(verify_launcher_installer(installer, key.sign("x", MinisignAlgorithm::prehashed), public_key));
  // The key is expected as the base64 form of the key file, so the file's own content is refused.
  EXPECT_FALSE(verify_launcher_installer(installer, sign(installer), key.public_key_file()));
}

}  // namespace
}  // namespace zel::self_update
