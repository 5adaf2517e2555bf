/*
 * Checks what makes a release manifest acceptable: its signature, the text that is signed, its
 * support by this launcher, and its agreement with builds, catalogs and feed records. The tests
 * start from a correctly signed manifest, copy it, change a field and ask again. A changed copy
 * keeps its old signature, so a variant that has to stay authentic is signed again after its last
 * change. The closing test passes such manifests to admission, which also depends on a managed
 * root that is still open.
 */
#include "update/release_manifest.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/json_values.h"
#include "update/feed_release.h"
#include "update/update_test.h"

namespace zel::update {
namespace {

class ReleaseManifestTest : public ::testing::Test {
 protected:
  bool authentic(const records::ReleaseManifest& m) const {
    return release_manifest_verify_signature(m, signers.trusted_manifest_key());
  }

  TestSigners signers;
  const std::string artifact = "overlay build";
  // Declared after signers and artifact because its initialiser uses both, and members are
  // initialised in the order of declaration.
  const records::ReleaseManifest manifest = signers.manifest(artifact);
};

TEST_F(ReleaseManifestTest, SignatureCoversEverySignedFieldInItsOwnForm) {
  EXPECT_TRUE(authentic(manifest));

  std::string lower = manifest.manifest_signature;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The order n of the P-256 group. ECDSA takes r and s from 1 to n - 1, so s = n is the first
  // value above the range and r = 0 the last one below it.
  const std::string n_hex = "FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551";
  // The signature is 128 digits, r in the first 64 and s in the last 64, which is why the cases
  // cut it at 64. The cases that change another field leave the signature alone, so the signed
  // text rebuilt from the fields no longer fits it.
  struct Case {
    const char* what;
    std::function<void(records::ReleaseManifest&)> change;
  } refused[] = {
      {"lower-case hexadecimal", [&](auto& m) { m.manifest_signature = lower; }},
      {"r = 0", [&](auto& m) { m.manifest_signature = std::string(64, '0') + m.manifest_signature.substr(64); }},
      {"s = n", [&](auto& m) { m.manifest_signature = m.manifest_signature.substr(0, 64) + n_hex; }},
      {"127 digits", [&](auto& m) { m.manifest_signature.pop_back(); }},
      {"priority flipped", [](auto& m) { m.update_priority = records::UpdatePriority::Critical; }},
      {"note changed", [](auto& m) { m.release_notes->en[0] = "Fixed"; }},
      {"artifact signature changed", [](auto& m) { m.detached_signature += "A"; }},
      {"other key id", [](auto& m) { m.signature_key_id = "corvane-test-key-00002"; }},
      {"schema 2 with notes", [](auto& m) { m.schema_version = 2; }},
      {"schema 3 without notes", [](auto& m) { m.release_notes.reset(); }},
  };
  for (const auto& c : refused) {
    auto changed = manifest;
    c.change(changed);
    EXPECT_FALSE(authentic(changed)) << c.what;
  }
  TestSigners others;
  EXPECT_FALSE(release_manifest_verify_signature(manifest, others.trusted_manifest_key()));
}

// The signature is made over a text rebuilt from the parsed fields, not over the bytes received,
// so key order in transit does not matter.
TEST_F(ReleaseManifestTest, ReorderedKeysOfTheReceivedTextStillVerify) {
  auto text = records::serialize_release_manifest(manifest).value();
  // nlohmann keeps keys sorted, which is another order than the record's.
  const std::string reordered = nlohmann::json::parse(text).dump();
  // Without a real change of order the checks below would pass and prove nothing.
  ASSERT_NE(reordered, text);
  auto parsed = records::parse_release_manifest(reordered);
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(authentic(*parsed));
}

TEST_F(ReleaseManifestTest, SignedTextEscapesOnlyWhatJsonRequires) {
  auto m = manifest;
  m.schema_version = 2;
  m.managed_release.reset();
  m.release_notes.reset();
  m.artifact.relative_path = "bin/a.exe";
  m.version = "1.0.0";
  m.detached_signature = "say \"hi\"\x1f\xc3\xa9";
  auto text = release_manifest_signed_text(m);
  ASSERT_TRUE(text);
  // A first line names the schema, and compact JSON follows in a fixed order. The manifest
  // signature is absent because it is made over this text.
  EXPECT_EQ(*text,
            "corvane-release-manifest-v2\n"
            "{\"schemaVersion\":2,\"productId\":\"corvane-overlay\",\"releaseSequence\":7,\"version\":\"1.0.0\","
            "\"channel\":\"stable\",\"updatePriority\":\"ordinary\",\"minimumLauncherVersion\":\"0.2.0\","
            "\"artifact\":{\"relativePath\":\"bin/a.exe\",\"byteLength\":13,\"sha256\":\"" +
                m.artifact.sha256 +
                "\",\"platform\":\"linux\",\"architecture\":\"x86_64\"},"
                "\"signatureKeyId\":\"corvane-test-key-00001\",\"detachedSignature\":\"say \\\"hi\\\"\\u001f\xc3\xa9\"}");
  auto v3 = release_manifest_signed_text(manifest);
  ASSERT_TRUE(v3);
  EXPECT_TRUE(v3->starts_with("corvane-release-manifest-v3\n{\"schemaVersion\":3,"));
  EXPECT_NE(v3->find(",\"managedRelease\":{\"custodyAbi\":1,\"buildProfile\":\"commercial-candidate\",\"overlayGitSha\":"),
            std::string::npos);
  EXPECT_NE(v3->find("\"releaseNotes\":{\"ru\":[\"Исправления\"],\"en\":[\"Fixes\"]},\"artifact\":"), std::string::npos);
  auto unsupported = manifest;
  unsupported.artifact.platform = records::Platform::Unsupported;
  EXPECT_FALSE(release_manifest_signed_text(unsupported));
  EXPECT_FALSE(release_manifest_sha256(unsupported));
}

TEST_F(ReleaseManifestTest, SupportedNeedsSchema3StableAndALauncherNewEnough) {
  // The launcher version compared against is at least 0.2.67 and below 0.2.68, since the one
  // minimum passes and the other does not; once it reaches 0.2.68, that row no longer holds. A
  // minimum that is not a version, such as v1, counts as unsupported and not as no limit.
  struct Case {
    const char* what;
    std::function<void(records::ReleaseManifest&)> change;
    bool supported;
  } cases[] = {
      {"as made", [](auto&) {}, true},
      {"needs 0.2.67", [](auto& m) { m.minimum_launcher_version = "0.2.67"; }, true},
      {"needs 0.1.0", [](auto& m) { m.minimum_launcher_version = "0.1.0"; }, true},
      {"needs 0.2.68", [](auto& m) { m.minimum_launcher_version = "0.2.68"; }, false},
      {"needs no version", [](auto& m) { m.minimum_launcher_version = "v1"; }, false},
      {"beta", [](auto& m) { m.channel = records::ReleaseChannel::Beta; }, false},
      {"schema 2", [](auto& m) { m.schema_version = 2; }, false},
      {"other product", [](auto& m) { m.product_id = "other"; }, false},
  };
  for (const auto& c : cases) {
    auto changed = manifest;
    c.change(changed);
    // The changed copies are not signed again, yet some are supported, so this answer says nothing
    // about authenticity and the signature needs its own check.
    EXPECT_EQ(release_manifest_supported(changed), c.supported) << c.what;
  }
}

TEST_F(ReleaseManifestTest, DigestIsOverTheCanonicalText) {
  auto text = records::serialize_release_manifest(manifest).value();
  // The serialised record includes the manifest signature, unlike the signed text. A release
  // signed twice therefore has two digests, and this value cannot tell whether two manifests
  // describe the same release.
  EXPECT_EQ(release_manifest_sha256(manifest), storage::to_hex(storage::sha256_digest(bytes_of(text))));
}

TEST_F(ReleaseManifestTest, ExpectedBuildComparisonReadsTheDigestInEitherCase) {
  catalog::OfficialBuild official{"corvane-overlay", "1.2.3", storage::sha256_digest(bytes_of(artifact))};
  EXPECT_FALSE(release_identity_differs(official, manifest));
  auto upper = manifest;
  upper.artifact.sha256 = upper_hex(official.executable_sha256);
  EXPECT_FALSE(release_identity_differs(official, upper));
  auto other_version = manifest;
  other_version.version = "1.2.4";
  EXPECT_TRUE(release_identity_differs(official, other_version));
  auto short_digest = manifest;
  // 63 digits are no SHA-256 digest, and what cannot be read counts as different.
  short_digest.artifact.sha256.pop_back();
  EXPECT_TRUE(release_identity_differs(official, short_digest));
}

TEST_F(ReleaseManifestTest, CatalogDigestMustBeLowerCase) {
  const auto digest = storage::sha256_digest(bytes_of(artifact));
  std::vector<catalog::CatalogProduct> products{
      {"corvane-overlay", "Corvane", "corvane-overlay.exe", {{"1.0.0", "p", digest, {}}}}};
  EXPECT_TRUE(catalog_build_digest_matches(products, "corvane-overlay", "1.0.0", storage::to_hex(digest)));
  // Here the digest must be in lower case, unlike in the comparison with an expected build above.
  // An unknown product or version gives a plain false.
  EXPECT_FALSE(catalog_build_digest_matches(products, "corvane-overlay", "1.0.0", upper_hex(digest)));
  EXPECT_FALSE(catalog_build_digest_matches(products, "corvane-overlay", "1.0.1", storage::to_hex(digest)));
  EXPECT_FALSE(catalog_build_digest_matches(products, "other", "1.0.0", storage::to_hex(digest)));
}

// Two manifests are the same release when both are authentic and sign the same text, whatever
// their signatures.
TEST_F(ReleaseManifestTest, TheSameReleaseSignedAgainIsTheSameSignedRelease) {
  auto signed_again = manifest;
  signers.sign(signed_again);
  ASSERT_NE(signed_again.manifest_signature, manifest.manifest_signature);
  auto other_notes = manifest;
  other_notes.release_notes = records::ReleaseNotes{{"Другое"}, {"Other"}};
  signers.sign(other_notes);
  auto forged = signed_again;
  // Picks whichever of A and B is not there already, so the digit always changes and stays valid
  // upper-case hexadecimal; the refusal then comes from verification and not from the form.
  forged.manifest_signature[10] = forged.manifest_signature[10] == 'A' ? 'B' : 'A';
  TestSigners strangers;
  auto by_another_key = manifest;
  strangers.sign(by_another_key);
  struct Case {
    const char* name;
    const records::ReleaseManifest& other;
    bool same;
  };
  const Case cases[] = {
      {"itself", manifest, true},
      {"signed again", signed_again, true},
      {"other notes", other_notes, false},
      {"a signature that does not verify", forged, false},
      {"signed with a key not trusted", by_another_key, false},
  };
  const ManifestKey key = signers.trusted_manifest_key();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both orders are asked because the manifest that fails to verify may stand on either side.
    EXPECT_EQ(release_manifest_same_signed(manifest, c.other, key), c.same);
    EXPECT_EQ(release_manifest_same_signed(c.other, manifest, key), c.same);
  }
}

TEST_F(ReleaseManifestTest, FeedRecordCarriesTheManifestAsAnObject) {
  const auto object = nlohmann::json::parse(records::serialize_release_manifest(manifest).value());
  const records::JsonValue record = testing::value_of({{"version", "1.2.3"}, {"corvaneManifest", object}});
  auto taken = release_manifest_from_feed("1.2.3", manifest.detached_signature, record);
  ASSERT_TRUE(taken);
  EXPECT_EQ(*taken, manifest);
  EXPECT_FALSE(release_manifest_from_feed("1.2.4", manifest.detached_signature, record));
  EXPECT_FALSE(release_manifest_from_feed("1.2.3", "other", record));
  const records::JsonValue as_string = testing::value_of({{"corvaneManifest", object.dump()}});
  EXPECT_FALSE(release_manifest_from_feed("1.2.3", manifest.detached_signature, as_string));

  EXPECT_FALSE(feed_manifest_differs("1.2.3", manifest.detached_signature, record, manifest, "1.2.3"));
  EXPECT_TRUE(feed_manifest_differs("1.2.3", manifest.detached_signature, record, manifest, "1.2.4"));
  auto other = manifest;
  other.update_priority = records::UpdatePriority::Critical;
  EXPECT_TRUE(feed_manifest_differs("1.2.3", manifest.detached_signature, record, other, "1.2.3"));
  // The same release signed again: the download's facts are the same.
  auto signed_again = manifest;
  signers.sign(signed_again);
  ASSERT_NE(signed_again.manifest_signature, manifest.manifest_signature);
  EXPECT_FALSE(feed_manifest_differs("1.2.3", manifest.detached_signature, record, signed_again, "1.2.3"));
}

TEST_F(ReleaseManifestTest, AFeedManifestIsTakenUpToTheManifestLimit) {
  const std::size_t base = records::serialize_release_manifest(manifest).value().size();
  for (const std::size_t size : {records::kMaxManifestBytes, records::kMaxManifestBytes + 1}) {
    auto padded = manifest;
    // Each A adds one byte to the serialised text because it needs no escape, so size - base of
    // them reach the target exactly. The copy is not signed again, so taking a manifest from the
    // feed does not prove it authentic.
    padded.detached_signature.append(size - base, 'A');
    const std::string text = records::serialize_release_manifest(padded).value();
    ASSERT_EQ(text.size(), size);
    const records::JsonValue record =
        testing::value_of({{"version", "1.2.3"}, {"corvaneManifest", nlohmann::json::parse(text)}});
    EXPECT_EQ(release_manifest_from_feed("1.2.3", padded.detached_signature, record).has_value(),
              size <= records::kMaxManifestBytes)
        << size;
  }
}

class ManifestAdmissionTest : public UpdateTest {};

TEST_F(ManifestAdmissionTest, AdmitsAuthenticSupportedManifestsWhileTheRootStands) {
  auto store = make_store(files);
  const std::string artifact = "overlay build";
  auto schema3 = signers.manifest(artifact);
  auto schema2 = schema3;
  schema2.schema_version = 2;
  schema2.managed_release.reset();
  schema2.release_notes.reset();
  signers.sign(schema2);
  catalog::OfficialBuild expected{"corvane-overlay", "1.2.3", storage::sha256_digest(bytes_of(artifact))};
  catalog::OfficialBuild other{"corvane-overlay", "1.2.4", expected.executable_sha256};
  auto plain = make_context(store);
  auto with_expected = make_context(store, expected);
  auto with_other = make_context(store, other);

  EXPECT_TRUE(release_manifest_admit(*plain, schema3));
  EXPECT_TRUE(release_manifest_admit(*plain, schema2));
  EXPECT_TRUE(release_manifest_admit(*with_expected, schema2));
  // An expected build binds schema 2 but not schema 3: both manifests carry 1.2.3 while 1.2.4 is
  // expected, and only the schema 2 one is refused.
  EXPECT_FALSE(release_manifest_admit(*with_other, schema2));
  EXPECT_TRUE(release_manifest_admit(*with_other, schema3));
  auto beta = schema3;
  beta.channel = records::ReleaseChannel::Beta;
  // Signed after the change, so the channel causes the refusal; the next copy is not signed again,
  // so there the signature does.
  signers.sign(beta);
  EXPECT_FALSE(release_manifest_admit(*plain, beta));
  auto altered = schema3;
  altered.update_priority = records::UpdatePriority::Critical;
  EXPECT_FALSE(release_manifest_admit(*plain, altered));
  // Four admissions succeeded and three were refused, and the refused ones too must give back
  // their use of the root.
  EXPECT_EQ(store->lock().lock().value()->active_users, 0u) << "every admission left the root";

  auto claim = managed_root_claim_exit(store, 1);
  ASSERT_TRUE(claim);
  // Closing takes the claim made just before. The manifest refused afterwards is one that was
  // admitted above, so the closed root is the only difference.
  ASSERT_TRUE(managed_root_close(store, *claim));
  EXPECT_FALSE(release_manifest_admit(*plain, schema3)) << "a closed root admits nothing";
}

}  // namespace
}  // namespace zel::update
