/*
 * Tests the verdict on a release manifest, the rule for relative paths and the manifest's
 * serialized text. Two helpers build a manifest and an expectation that agree in every respect;
 * each verdict test changes a few fields and names the one verdict that must result. Some cases
 * break two rules at once, which fixes the order of the checks as well as their outcome, so
 * reordering them can fail these tests even if each check still works alone.
 */
#include "catalog/release_checks.h"

#include <gtest/gtest.h>

#include <functional>

namespace zel::catalog {
namespace {

using records::ReleaseManifest;

// Lower-case on purpose: the same length in upper case is refused below, even when both sides
// agree on it.
const std::string kDigest(64, 'a');

// The accepted baseline. It passes narrowly where a limit matters: sequence 5 against a floor of
// 4, and a minimum launcher of 0.2.60 against a launcher at 0.2.67. It has schema 2 and therefore
// carries no release notes.
ReleaseManifest good_manifest() {
  ReleaseManifest m;
  m.schema_version = 2;
  m.product_id = "corvane-overlay";
  m.release_sequence = 5;
  m.version = "0.2.16";
  m.minimum_launcher_version = "0.2.60";
  m.artifact = {"releases/corvane-overlay.exe", 1000, kDigest, records::Platform::Host, records::Architecture::X86_64};
  m.signature_key_id = "key-1";
  // The verdict does not depend on this text being a real signature; whether the signature holds
  // is told to it through signature_accepted in the expectation. What it does judge here is the
  // length, as the 16,385-byte case shows.
  m.detached_signature = "untrusted-signature";
  m.manifest_signature = "c2ln";
  return m;
}

// Filled by position, so the values must follow the order in which the struct declares its
// members. The manifest's key-1 is second in the list of allowed keys, which shows that any place
// in it will do.
ReleaseExpectation good_expectation() {
  return ReleaseExpectation{"corvane-overlay", "0.2.67", kDigest, {"key-0", "key-1"}, 4, 1000,
                            records::Platform::Host, records::Architecture::X86_64, true, true};
}

TEST(ReleaseVerdict, AcceptsAManifestThatMeetsEveryExpectation) {
  // With nullopt there is no installed version to exceed; the second call passes 0.2.15, which
  // 0.2.16 exceeds.
  EXPECT_EQ(release_manifest_verdict(good_manifest(), good_expectation(), std::nullopt, false),
            ReleaseVerdict::Accepted);
  EXPECT_EQ(release_manifest_verdict(good_manifest(), good_expectation(), "0.2.15", false), ReleaseVerdict::Accepted);
}

TEST(ReleaseVerdict, TheFirstFailingCheckInOrderDecides) {
  using Change = std::function<void(ReleaseManifest&, ReleaseExpectation&)>;
  struct Case {
    const char* name;
    Change change;
    ReleaseVerdict verdict;
  };
  // Cases with two faults fix the order: metadata before product, product before digest, path
  // before digest, sequence before launcher. The cases marked "alike" change both sides equally,
  // to show that agreement is not enough: a 65-byte product, an upper-case digest, a zero length
  // or a key with a blank is refused for its own form.
  const Case cases[] = {
      {"schema 4", [](auto& m, auto&) { m.schema_version = 4; }, ReleaseVerdict::InvalidMetadata},
      {"notes on schema 2 and a wrong product",
       [](auto& m, auto&) {
         // Release notes are not allowed on schema 2, so this fails as metadata before the wrong
         // product is looked at.
         m.release_notes = records::ReleaseNotes{{"a"}, {"b"}};
         m.product_id = "other";
       },
       ReleaseVerdict::InvalidMetadata},
      {"wrong product and bad digest",
       [](auto& m, auto&) {
         m.product_id = "other";
         m.artifact.sha256 = std::string(64, 'b');
       },
       ReleaseVerdict::ProductMismatch},
      {"a 65-byte product expected alike",
       [](auto& m, auto& e) { m.product_id = e.product_id = std::string(65, 'p'); }, ReleaseVerdict::ProductMismatch},
      {"another platform", [](auto& m, auto&) { m.artifact.platform = records::Platform::Unsupported; },
       ReleaseVerdict::PlatformMismatch},
      {"bad relative path and bad digest",
       [](auto& m, auto&) {
         m.artifact.relative_path = "../corvane-overlay.exe";
         m.artifact.sha256 = "x";
       },
       ReleaseVerdict::InvalidRelativePath},
      {"another digest", [](auto& m, auto&) { m.artifact.sha256 = std::string(64, 'b'); },
       ReleaseVerdict::DigestMismatch},
      {"upper-case digests", [](auto& m, auto& e) { m.artifact.sha256 = e.expected_sha256 = std::string(64, 'A'); },
       ReleaseVerdict::DigestMismatch},
      {"zero length expected alike", [](auto& m, auto& e) { m.artifact.byte_length = e.expected_byte_length = 0; },
       ReleaseVerdict::LengthMismatch},
      {"another length", [](auto&, auto& e) { e.expected_byte_length = 999; }, ReleaseVerdict::LengthMismatch},
      {"size refused", [](auto&, auto& e) { e.size_accepted = false; }, ReleaseVerdict::LengthMismatch},
      {"unknown key", [](auto& m, auto&) { m.signature_key_id = "key-2"; }, ReleaseVerdict::UnknownSignatureKey},
      {"key with a blank, allowed alike",
       [](auto& m, auto& e) { m.signature_key_id = e.allowed_signature_key_ids[0] = "key 1"; },
       ReleaseVerdict::UnknownSignatureKey},
      {"signature refused", [](auto&, auto& e) { e.signature_accepted = false; }, ReleaseVerdict::SignatureRejected},
      {"signature too long", [](auto& m, auto&) { m.detached_signature = std::string(16'385, 's'); },
       ReleaseVerdict::SignatureRejected},
      {"sequence equal to the floor", [](auto& m, auto&) { m.release_sequence = 4; },
       ReleaseVerdict::SequenceRejected},
      {"floor at 2^53", [](auto&, auto& e) { e.sequence_floor = std::uint64_t{1} << 53; },
       ReleaseVerdict::SequenceRejected},
      {"minimum launcher 0.2.68 and too low a sequence",
       [](auto& m, auto&) {
         // Both values fail: 0.2.68 is newer than the launcher's 0.2.67, and sequence 1 is below
         // the floor of 4. The sequence is judged first and gives the verdict.
         m.minimum_launcher_version = "0.2.68";
         m.release_sequence = 1;
       },
       ReleaseVerdict::SequenceRejected},
      {"minimum launcher 0.2.68", [](auto& m, auto&) { m.minimum_launcher_version = "0.2.68"; },
       ReleaseVerdict::LauncherTooOld},
      {"launcher version unreadable", [](auto&, auto& e) { e.launcher_version = "v0.2.67"; },
       ReleaseVerdict::LauncherTooOld},
      {"minimum launcher equal", [](auto& m, auto&) { m.minimum_launcher_version = "0.2.67"; },
       ReleaseVerdict::Accepted},
  };
  for (const auto& c : cases) {
    // Built anew for each case, since the change edits both objects in place and would otherwise
    // leak into the cases after it.
    ReleaseManifest manifest = good_manifest();
    ReleaseExpectation expected = good_expectation();
    c.change(manifest, expected);
    EXPECT_EQ(release_manifest_verdict(manifest, expected, std::nullopt, false), c.verdict) << c.name;
  }
}

TEST(ReleaseVerdict, SequenceModesAndTheVersionToExceed) {
  ReleaseManifest manifest = good_manifest();
  ReleaseExpectation expected = good_expectation();
  // The last argument switches how the sequence is compared with the floor. With false, sequence 5
  // must be above it, so a floor of 5 fails; with true, a floor of 5 passes and a floor of 4
  // fails, because an equal sequence is wanted.
  expected.sequence_floor = 5;
  EXPECT_EQ(release_manifest_verdict(manifest, expected, std::nullopt, false), ReleaseVerdict::SequenceRejected);
  EXPECT_EQ(release_manifest_verdict(manifest, expected, std::nullopt, true), ReleaseVerdict::Accepted);
  expected.sequence_floor = 4;
  EXPECT_EQ(release_manifest_verdict(manifest, expected, std::nullopt, true), ReleaseVerdict::SequenceRejected);
  // The manifest's 0.2.16 does not exceed itself, but it does exceed 0.2.16-rc.1, as a release
  // ranks above its own pre-release. A version that cannot be read rejects the manifest instead of
  // being ignored.
  EXPECT_EQ(release_manifest_verdict(manifest, expected, "0.2.16", false), ReleaseVerdict::SequenceRejected);
  EXPECT_EQ(release_manifest_verdict(manifest, expected, "0.2.16-rc.1", false), ReleaseVerdict::Accepted);
  EXPECT_EQ(release_manifest_verdict(manifest, expected, "not a version", false), ReleaseVerdict::SequenceRejected);
}

TEST(ReleaseVerdict, RelativePathsArePlainNamesOnly) {
  // Both slashes separate segments. Empty segments and a "." after the first are tolerated, but a
  // leading "." or a ".." in any place is not. A colon is refused where it forms a drive prefix,
  // as in "C:a", and accepted in "ab:c". The longest path allowed is 260 bytes.
  for (std::string_view ok : {"corvane-overlay.exe", "a/b", "a\\b", "a//b/", "a/./b", "ab:c", "x"})
    EXPECT_TRUE(is_plain_relative_path(ok)) << ok;
  EXPECT_TRUE(is_plain_relative_path(std::string(260, 'a')));
  for (std::string_view bad : {"", "../a", "a/../b", "a/..", "/a", "\\a", "\\\\server\\share\\a", "C:a", "c:\\a",
                               "./a", ".", ".\\a"})
    EXPECT_FALSE(is_plain_relative_path(bad)) << bad;
  EXPECT_FALSE(is_plain_relative_path(std::string(261, 'a')));
}

TEST(ReleaseManifestText, IsTheSameBytesEveryTimeWithOnlyTheMandatoryEscapes) {
  ReleaseManifest manifest = good_manifest();
  // Schema 3 is needed for the two optional parts set below, which schema 2 does not carry.
  manifest.schema_version = 3;
  manifest.managed_release = records::ManagedRelease{1, "commercial-candidate", std::string(40, 'f')};
  manifest.release_notes = records::ReleaseNotes{{"\xD0\x9D\xD0\xBE\xD0\xB2\xD0\xBE\xD0\xB5"}, {"new\x1F"}};
  const auto first = records::serialize_release_manifest(manifest);
  const auto second = records::serialize_release_manifest(manifest);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, *second);
  EXPECT_NE(first->find("\"ru\":[\"\xD0\x9D\xD0\xBE\xD0\xB2\xD0\xBE\xD0\xB5\"]"), std::string::npos);
  EXPECT_NE(first->find("\"en\":[\"new\\u001f\"]"), std::string::npos);
  // None of the values holds a blank or a line break, so finding one would mean that the writer
  // had added layout.
  EXPECT_EQ(first->find_first_of(" \n"), std::string::npos);

  const auto schema2 = records::serialize_release_manifest(good_manifest());
  ASSERT_TRUE(schema2);
  // Absent optional parts leave out their keys altogether; they are not written as null.
  EXPECT_EQ(schema2->find("managedRelease"), std::string::npos);
  EXPECT_EQ(schema2->find("releaseNotes"), std::string::npos);
}

}  // namespace
}  // namespace zel::catalog
