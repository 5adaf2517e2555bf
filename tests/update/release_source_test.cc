/*
 * Checks that an artifact gets a download address only within its source's rules, and that its
 * bytes are accepted only when address, length, digest and minisign signature all agree. A source
 * fixes the feed, the base address, the key and the size limit, while the manifest supplies the
 * path, length, digest and signature that are tested against it. Later tests feed the bytes in
 * through a reader, and the last one compares the minisign code with the minisign program itself,
 * which must be installed for it to pass.
 */
#include "update/release_source.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "records/base64.h"
#include "update/decided_in.h"
#include "update/minisign.h"
#include "update/update_test.h"

namespace zel::update {
namespace {

using zel::testing::MinisignAlgorithm;
using zel::testing::MinisignTestKey;

TEST(ArtifactRelativePath, FollowsTheNameRules) {
  // 255 + 1 + 4 = 260 characters, the longest path accepted here; with one more letter it is
  // refused below.
  const std::string longest = std::string(255, 'a') + "/bcde";
  ASSERT_EQ(longest.size(), 260u);
  // Several of these are near misses of the Windows device names: 0 and 10 are outside COM1 to
  // COM9, CONSOLE merely starts with CON, and LPT lacks its digit.
  for (const std::string& accepted : {std::string("corvane-overlay.exe"), std::string("bin/corvane-overlay.exe"),
                                      std::string(".config/a-b_c.1"), std::string("COM0"), std::string("COM10"),
                                      std::string("CONSOLE"), std::string("LPT.txt"), longest})
    EXPECT_TRUE(artifact_relative_path_valid(accepted)) << accepted;
  // Each part between slashes is judged by itself, so a/b. fails for its last part. Device names
  // are matched without regard to case and with the extension set aside, so con.txt and lpt9.dll
  // are refused.
  for (const std::string& refused :
       {std::string(""), std::string("/a"), std::string("a//b"), std::string("a/"), std::string("./a"),
        std::string("a/../b"), std::string("a."), std::string("a/b."), std::string("con.txt"), std::string("Aux.log"),
        std::string("nul"), std::string("COM1"), std::string("lpt9.dll"), std::string("a b"), std::string("a\\b"),
        std::string("caf\xc3\xa9"), longest + "f"})
    EXPECT_FALSE(artifact_relative_path_valid(refused)) << refused;
}

class ReleaseSourceTest : public ::testing::Test {
 protected:
  // The whole key file goes into Base64, comment line included, although its key line is Base64
  // already.
  std::string key_text() const { return records::base64_encode(bytes_of(signers.artifact_key.public_key_file())); }

  std::optional<ReleaseSource> build(std::string_view feed, std::string_view base,
                                     std::uint64_t limit = kMaxArtifactBytes) const {
    return build_release_source(feed, base, key_text(), limit);
  }

  TestSigners signers;
  const std::string artifact = "overlay build bytes";
};

TEST_F(ReleaseSourceTest, BuildsOnlyFromPlainHttpsAddressesAndAGoodKey) {
  const std::string feed = "https://releases.test/corvane/stable-v3.json";
  const std::string base = "https://releases.test/corvane/";
  EXPECT_TRUE(build(feed, base));
  EXPECT_TRUE(build(feed, base, kMaxArtifactBytes));
  // The limit runs from 1 to kMaxArtifactBytes, both included; zero does not mean unlimited.
  EXPECT_FALSE(build(feed, base, kMaxArtifactBytes + 1));
  EXPECT_FALSE(build(feed, base, 0));
  // Each row spoils one address and keeps the other good, so the refusal has one cause. The base
  // must end in a slash: by the URL rules, x.exe resolved against /corvane gives /x.exe, but
  // against /corvane/ it gives /corvane/x.exe.
  struct Case {
    std::string feed, base;
  } refused[] = {
      {"http://releases.test/feed.json", base},
      {feed, "http://releases.test/corvane/"},
      {"https://user@releases.test/feed.json", base},
      {feed, "https://:secret@releases.test/corvane/"},
      {"https://releases.test/feed.json?channel=stable", base},
      {feed, "https://releases.test/corvane/?x"},
      {"https://releases.test/feed.json#top", base},
      {feed, "https://releases.test/corvane"},
      {"feed.json", base},
  };
  for (const auto& c : refused) EXPECT_FALSE(build(c.feed, c.base)) << c.feed << " " << c.base;
  EXPECT_FALSE(build_release_source(feed, base, "not base64!", kMaxArtifactBytes));
  EXPECT_FALSE(build_release_source(feed, base, records::base64_encode(bytes_of("untrusted comment: x\nRWQ=\n")),
                                    kMaxArtifactBytes));
}

TEST_F(ReleaseSourceTest, TheBuiltInSourceBuilds) {
  auto official = official_release_source();
  ASSERT_TRUE(official);
  EXPECT_EQ(official->feed_url.path_text(), "/downloads/corvane-overlay/stable-v3.json");
  EXPECT_EQ(official->artifact_base_url.path_text(), "/downloads/corvane-overlay/");
  EXPECT_EQ(official->max_artifact_bytes, kMaxArtifactBytes);
  EXPECT_EQ(official->public_key.size(), 152u);
  EXPECT_TRUE(official_release_source_for_recovery());
}

TEST_F(ReleaseSourceTest, DownloadAddressNeedsAnAddressableStableArtifact) {
  // The low limit lets a length alone test both sides: 1,000 still has an address and 1,001 has
  // none.
  const ReleaseSource source = signers.source(1'000);
  auto manifest = signers.manifest(artifact);
  auto url = artifact_download_url(source, manifest);
  ASSERT_TRUE(url);
  EXPECT_EQ(url->serialize(), "https://releases.test/corvane/corvane-overlay.exe");

  struct Case {
    const char* what;
    std::function<void(records::ReleaseManifest&)> change;
    bool addressable;
  } cases[] = {
      {"length 0", [](auto& m) { m.artifact.byte_length = 0; }, false},
      {"length at the limit", [](auto& m) { m.artifact.byte_length = 1'000; }, true},
      {"length above the limit", [](auto& m) { m.artifact.byte_length = 1'001; }, false},
      {"beta", [](auto& m) { m.channel = records::ReleaseChannel::Beta; }, false},
      {"other platform", [](auto& m) { m.artifact.platform = records::Platform::Unsupported; }, false},
      {"other architecture", [](auto& m) { m.artifact.architecture = records::Architecture::Unsupported; }, false},
      {"other product", [](auto& m) { m.product_id = "corvane-overlay2"; }, false},
      {"path leaving the base", [](auto& m) { m.artifact.relative_path = "../x.exe"; }, false},
      {"nested path", [](auto& m) { m.artifact.relative_path = "bin/corvane-overlay.exe"; }, true},
  };
  for (const auto& c : cases) {
    auto changed = manifest;
    c.change(changed);
    // These copies are not signed again, so having an address is no proof that the manifest is
    // authentic.
    EXPECT_EQ(artifact_download_url(source, changed).has_value(), c.addressable) << c.what;
  }
}

TEST_F(ReleaseSourceTest, OnlyTheExactAddressMatches) {
  const ReleaseSource source = signers.source();
  const auto manifest = signers.manifest(artifact);
  auto matches = [&](std::string_view text) {
    auto url = parse_web_url(text);
    return url && artifact_url_matches(source, manifest, *url);
  };
  EXPECT_TRUE(matches("https://releases.test/corvane/corvane-overlay.exe"));
  // The host's case, the default port 443 and the dot segment do not count, because parsed
  // addresses are compared and not their spelling.
  EXPECT_TRUE(matches("https://RELEASES.test:443/corvane/./corvane-overlay.exe"));
  EXPECT_FALSE(matches("https://releases.test/corvane/corvane-overlay.exe?x=1"));
  EXPECT_FALSE(matches("https://mirror.test/corvane/corvane-overlay.exe"));
  EXPECT_FALSE(matches("http://releases.test/corvane/corvane-overlay.exe"));
  EXPECT_FALSE(matches("https://releases.test/corvane/corvane-overlay.exe#x"));
  auto beta = manifest;
  beta.channel = records::ReleaseChannel::Beta;
  EXPECT_FALSE(artifact_url_matches(source, beta, *parse_web_url("https://releases.test/corvane/corvane-overlay.exe")));
}

TEST_F(ReleaseSourceTest, AcceptsBytesOnlyWithLengthDigestAndSignature) {
  const ReleaseSource source = signers.source();
  // Minisign's legacy form signs the file itself and the prehashed form signs its BLAKE2b hash;
  // both are accepted.
  for (auto algorithm : {MinisignAlgorithm::legacy, MinisignAlgorithm::prehashed}) {
    const auto manifest = signers.manifest(artifact, 7, "1.2.3", algorithm);
    EXPECT_TRUE(verify_artifact_bytes(source, manifest, bytes_of(artifact)));
  }
  const auto manifest = signers.manifest(artifact);
  const MinisignTestKey stranger;

  // Each refusal names the check that made it.
  struct Case {
    const char* what;
    std::function<void(records::ReleaseManifest&)> change;
    // The longer length still has the right digest, so its row fails on size alone. The oversized
    // signature has 16,388 characters, 16 KiB plus 4, and so still consists of whole Base64
    // groups.
    const char* check;
  } cases[] = {
      {"upper-case digest", [](auto& m) { m.artifact.sha256 = upper_hex(storage::sha256_digest(bytes_of("overlay build bytes"))); }, "sha256"},
      {"beta", [](auto& m) { m.channel = records::ReleaseChannel::Beta; }, "address"},
      {"other platform", [](auto& m) { m.artifact.platform = records::Platform::Unsupported; }, "address"},
      {"longer length", [](auto& m) { ++m.artifact.byte_length; }, "size"},
      {"another key", [&](auto& m) {
         m.detached_signature = records::base64_encode(bytes_of(stranger.sign(artifact, MinisignAlgorithm::prehashed)));
       }, "signature"},
      {"signature text not base64", [](auto& m) { m.detached_signature = "untrusted comment: x"; }, "signature"},
      {"empty signature", [](auto& m) { m.detached_signature.clear(); }, "signature"},
      {"signature over 16 KiB", [](auto& m) { m.detached_signature = std::string(16'388, 'A'); }, "signature"},
  };
  for (const auto& c : cases) {
    auto changed = manifest;
    c.change(changed);
    auto verified = verify_artifact_bytes(source, changed, bytes_of(artifact));
    ASSERT_FALSE(verified) << c.what;
    // decided_in is given the file, function and check by name, so renaming one of them in
    // release_source.cc means changing these strings too.
    EXPECT_TRUE(decided_in(verified.error(), "release_source.cc", "verify_artifact_bytes", c.check)) << c.what;
  }
  std::string tampered = artifact;
  // Flips the lowest bit, o to n, so the length stays 19. With the digest recomputed as well, the
  // signature is the one check left to refuse.
  tampered[0] ^= 1;
  auto retagged = manifest;
  retagged.artifact.sha256 = storage::to_hex(storage::sha256_digest(bytes_of(tampered)));
  auto verified = verify_artifact_bytes(source, retagged, bytes_of(tampered));
  ASSERT_FALSE(verified) << "bytes the signature does not cover";
  EXPECT_TRUE(decided_in(verified.error(), "release_source.cc", "verify_artifact_bytes", "signature"));
}

// A reader over a text that counts what was asked of it.
struct CountingReader {
  std::string data;
  std::size_t offset = 0;
  std::size_t delivered = 0;
  // Hands out three bytes at most, so a caller has to keep asking: with room in the buffer, 19
  // bytes take seven calls, and a further call returns 0 for the end. An empty optional would mean
  // a failed read.
  std::optional<std::size_t> operator()(std::span<std::uint8_t> buffer) {
    const std::size_t n = std::min({buffer.size(), data.size() - offset, std::size_t{3}});
    std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(offset), n, buffer.begin());
    offset += n;
    delivered += n;
    return n;
  }
};

TEST_F(ReleaseSourceTest, ReadsAtMostOneByteBeyondTheLength) {
  const ReleaseSource source = signers.source();
  const auto manifest = signers.manifest(artifact);
  CountingReader exact{artifact};
  // std::ref passes this very object, so its counts can be read afterwards even where the callee
  // copies the callable.
  auto read = read_verified_artifact(source, manifest, std::ref(exact));
  ASSERT_TRUE(read);
  EXPECT_EQ(std::string(read->begin(), read->end()), artifact);

  CountingReader longer{artifact + std::string(1'000, 'x')};
  EXPECT_FALSE(read_verified_artifact(source, manifest, std::ref(longer)));
  // 19 + 1 = 20 of the 1,019 bytes: the one extra byte shows that the data is too long, and the
  // rest is never requested.
  EXPECT_EQ(longer.delivered, artifact.size() + 1);

  EXPECT_FALSE(read_verified_artifact(source, manifest, [](std::span<std::uint8_t>) { return std::nullopt; }));
  auto beta = manifest;
  beta.channel = records::ReleaseChannel::Beta;
  CountingReader unread{artifact};
  EXPECT_FALSE(read_verified_artifact(source, beta, std::ref(unread)));
  // The address is checked before the first read, so a manifest without one costs no input.
  EXPECT_EQ(unread.delivered, 0u);
}

TEST_F(ReleaseSourceTest, DownloadCheckComparesLengthAndLowerCaseDigest) {
  const auto manifest = signers.manifest(artifact);
  const Bytes bytes(artifact.begin(), artifact.end());
  // Works from the manifest and the bytes, with no source and no key, so the detached signature
  // plays no part here; verify_artifact_bytes covers that.
  auto checked = check_downloaded_artifact(manifest, bytes);
  ASSERT_TRUE(checked);
  EXPECT_EQ(checked->sha256, manifest.artifact.sha256);
  EXPECT_EQ(checked->byte_count, artifact.size());
  EXPECT_FALSE(check_downloaded_artifact(manifest, std::nullopt));
  auto upper = manifest;
  upper.artifact.sha256 = upper_hex(storage::sha256_digest(bytes));
  EXPECT_FALSE(check_downloaded_artifact(upper, bytes));
}

// --- agreement with the minisign tool -----------------------------------------------------

std::string replace_line(const std::string& text, std::size_t index, const std::function<std::string(std::string)>& change) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  lines[index] = change(lines[index]);
  std::string out;
  for (const auto& line : lines) out += line + "\n";
  return out;
}

// Decodes a Base64 line, changes its bytes and encodes it again.
std::function<std::string(std::string)> in_decoded(const std::function<void(std::vector<std::uint8_t>&)>& change) {
  return [change](std::string line) {
    auto bytes = records::base64_decode(line).value();
    change(bytes);
    return records::base64_encode(bytes);
  };
}

class MinisignAgreementTest : public UpdateTest {};

TEST_F(MinisignAgreementTest, OurVerdictIsTheToolsOnGoodAndTamperedFiles) {
  const MinisignTestKey& key = signers.artifact_key;
  const MinisignTestKey stranger;
  const std::string message = "the overlay's bytes\n";
  struct Case {
    const char* what;
    std::string file;
    std::string signature;
  };
  const std::string prehashed = key.sign(message, MinisignAlgorithm::prehashed);
  const std::string legacy = key.sign(message, MinisignAlgorithm::legacy);
  std::vector<Case> cases = {
      {"prehashed", message, prehashed},
      {"legacy", message, legacy},
      {"empty file", "", key.sign("", MinisignAlgorithm::prehashed)},
      {"other trusted comment", message, key.sign(message, MinisignAlgorithm::legacy, "timestamp:1\tfile:x")},
      {"file changed", message + "!", prehashed},
      {"legacy file changed", "The overlay's bytes\n", legacy},
      {"another key", message, stranger.sign(message, MinisignAlgorithm::prehashed)},
      {"trusted comment changed", message, replace_line(prehashed, 2, [](std::string l) { return l + "x"; })},
      {"signature flipped", message, replace_line(prehashed, 1, in_decoded([](auto& b) { b[20] ^= 1; }))},
      {"global signature flipped", message, replace_line(prehashed, 3, in_decoded([](auto& b) { b[5] ^= 1; }))},
      {"key id changed", message, replace_line(prehashed, 1, in_decoded([](auto& b) { b[2] ^= 1; }))},
      {"prehashed marked legacy", message, replace_line(prehashed, 1, in_decoded([](auto& b) { b[1] = 'd'; }))},
      {"legacy marked prehashed", message, replace_line(legacy, 1, in_decoded([](auto& b) { b[1] = 'D'; }))},
      {"unknown algorithm", message, replace_line(prehashed, 1, in_decoded([](auto& b) { b[0] = 'X'; }))},
      {"untrusted comment changed", message, replace_line(prehashed, 0, [](std::string) { return "untrusted comment: other"; })},
  };
  const auto public_key = parse_minisign_public_key(key.public_key_file());
  ASSERT_TRUE(public_key);
  const std::filesystem::path pub = dir / "key.pub", file = dir / "artifact", sig = dir / "artifact.minisig";
  zel::testing::write_file(pub, key.public_key_file());
  for (const auto& c : cases) {
    zel::testing::write_file(file, c.file);
    zel::testing::write_file(sig, c.signature);
    // Output is thrown away, so the exit status alone carries the verdict. The quotes keep a path
    // with spaces in one piece.
    const std::string command =
        "minisign -V -q -p '" + pub.native() + "' -m '" + file.native() + "' -x '" + sig.native() + "' >/dev/null 2>&1";
    const int status = std::system(command.c_str());
    ASSERT_NE(status, -1);
    // 127 is the shell's status for a command it cannot find. Without this check a missing tool
    // would look like a refusal and agree with us on the tampered files.
    ASSERT_NE(WEXITSTATUS(status), 127) << "minisign is not installed";
    const bool tool_accepts = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    auto parsed = parse_minisign_signature(c.signature);
    // A signature that fails to parse counts as refused, since the tool's status does not say at
    // which step it refused.
    const bool we_accept = parsed && minisign_verify(*public_key, *parsed, bytes_of(c.file));
    EXPECT_EQ(we_accept, tool_accepts) << c.what;
  }
}

}  // namespace
}  // namespace zel::update
