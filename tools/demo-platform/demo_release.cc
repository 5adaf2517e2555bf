/*
 * Builds one complete demo release in memory from the overlay's bytes, the demo's two keys and the
 * server's address. The overlay is hashed and signed first, then the digest and that signature go
 * into the manifest, which is signed in turn and embedded in the feed. The catalog repeats the
 * manifest's version, digest and revision, so the two describe the same build. Disk is touched
 * only to keep or reuse the manifest's signature, and only when a folder is given for it. A
 * manifest that cannot be signed or written ends in an exception, not in a partial release.
 */
#include "demo_release.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "os/platform.h"
#include "records/base64.h"
#include "records/release_records.h"
#include "storage/digest.h"
#include "update/release_manifest.h"

namespace zel::demo {

namespace {

using json = nlohmann::ordered_json;

// The span borrows the text's memory without copying it, so a temporary passed here must be used
// up within the same full expression.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Only the letters a to f are shifted, digits pass through: "0a9f" becomes "0A9F". The manifest's
// signature takes this form, while digests stay as to_hex writes them.
std::string upper_hex(std::span<const std::uint8_t> bytes) {
  std::string hex = storage::to_hex(bytes);
  for (char& c : hex)
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  return hex;
}

// The manifest key's signatures are not deterministic: a manifest signed again at every start of
// the platform would be another release under the same sequence, and a launcher that published
// the first but was ended before its health check decided would find the feed naming a release
// it never installed, and take its own build for one that needs repair. The signature is kept in
// `folder` with the digest of the text it signs, and used again while that text stays the same.
std::string manifest_signature(const DemoState& state, const std::string& signed_text,
                               const std::filesystem::path& folder) {
  const std::string digest = storage::to_hex(storage::sha256_digest(bytes_of(signed_text)));
  const std::filesystem::path file = folder / "manifest-signature.json";
  if (!folder.empty()) {
    std::ifstream in(file, std::ios::binary);
    // With exceptions off, a missing, empty or malformed file gives a discarded value, which is no
    // object, so control falls through to signing again.
    const json kept = json::parse(in, nullptr, false);
    // `kept` is const, and operator[] on a const object needs the key to exist, hence contains()
    // before the type check and the read.
    if (kept.is_object() && kept.value("signedTextSha256", "") == digest && kept.contains("signature") &&
        kept["signature"].is_string())
      return kept["signature"].get<std::string>();
  }
  std::string signature = upper_hex(state.manifest_key.sign(signed_text));
  if (!folder.empty()) {
    // The new text goes to a sibling name and is renamed over the old file, so a reader finds
    // either the earlier record or the whole new one. Being in the same folder keeps the rename
    // within one file system.
    const std::filesystem::path temporary = file.string() + ".new";
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << json{{"signedTextSha256", digest}, {"signature", signature}}.dump() << "\n";
    // A failed open also shows up here, since the stream stays in its failed state. So a folder
    // that does not exist throws at this point: nothing here creates it.
    if (!out.flush()) throw std::runtime_error("demo release: cannot keep the manifest signature");
    out.close();
    std::filesystem::rename(temporary, file);
  }
  return signature;
}

}  // namespace

DemoRelease make_demo_release(const DemoState& state, const std::string& overlay, const std::string& base_url,
                              const std::filesystem::path& signatures) {
  DemoRelease release;
  release.artifact = overlay;
  // The folder constant starts and ends with "/", giving
  // "/downloads/corvane-overlay/corvane-overlay.exe"; appended to a base_url without a trailing
  // slash, it forms the download address.
  release.artifact_path = std::string(kDemoArtifactFolder) + "corvane-overlay.exe";
  const std::string sha256 = storage::to_hex(storage::sha256_digest(bytes_of(overlay)));
  // The demo build has no source revision of its own; its digest stands in, so each demo
  // overlay program names a different build.
  const std::string revision = sha256.substr(0, 40);

  records::ReleaseManifest m;
  m.schema_version = 3;
  m.product_id = "corvane-overlay";
  m.release_sequence = 1;
  m.version = std::string(kDemoReleaseVersion);
  m.minimum_launcher_version = "0.2.0";
  // The revision is the first 40 of the digest's 64 hex digits, the length of a git SHA-1. Profile
  // and revision must match buildProfile and overlayGitSha in the catalog below.
  m.managed_release = records::ManagedRelease{1, "commercial-candidate", revision};
  m.release_notes = records::ReleaseNotes{{"Демонстрационная сборка"}, {"Demo build"}};
  m.artifact.relative_path = "corvane-overlay.exe";
  m.artifact.byte_length = overlay.size();
  m.artifact.sha256 = sha256;
  m.signature_key_id = std::string(kDemoManifestKeyId);
  // The timestamp in this text is a constant, not the clock, so it brings no difference between
  // one start and the next.
  const std::string signature = state.artifact_key.sign(overlay, testing::MinisignAlgorithm::prehashed,
                                                        "timestamp:1700000000\tfile:corvane-overlay.exe",
                                                        "signature from the zel demo key");
  m.detached_signature = records::base64_encode(bytes_of(signature));
  m.manifest_signature = "00";  // not part of the signed text
  // Fields that belong to the signed text must be set before this call; changing one afterwards
  // would leave the signature covering other contents.
  const auto signed_text = update::release_manifest_signed_text(m);
  if (!signed_text) throw std::runtime_error("demo release: the manifest cannot be signed");
  // Replaces the "00" set above, and so has to come before the manifest is serialized.
  m.manifest_signature = manifest_signature(state, *signed_text, signatures);
  const auto manifest_text = records::serialize_release_manifest(m);
  if (!manifest_text) throw std::runtime_error("demo release: the manifest cannot be written");

  // The manifest text is parsed back so that it nests as an object and not as a quoted string.
  // pub_date comes from the clock, so the feed's text differs between starts even when the kept
  // signature is reused.
  release.feed = json{{"version", m.version},
                      {"notes", "Demo build"},
                      {"pub_date", rfc3339_utc(std::chrono::system_clock::now())},
                      {"platforms", {{"linux-x86_64", {{"url", base_url + release.artifact_path},
                                                       {"signature", m.detached_signature}}}}},
                      {"corvaneManifest", json::parse(*manifest_text)}}
                     .dump();

  // json::array is spelled out because a braced list made up only of pairs that begin with a
  // string would turn into an object.
  release.catalog = json{{"catalogVersion", 1},
                         {"products", json::array({json{{"builds", json::array({json{
                                                                       {"buildProfile", "commercial-candidate"},
                                                                       {"buildVersion", m.version},
                                                                       {"executableName", "corvane-overlay.exe"},
                                                                       {"executableSha256", sha256},
                                                                       {"overlayGitSha", revision}}})},
                                                        {"displayName", "Corvane Overlay"},
                                                        {"executableName", "corvane-overlay.exe"},
                                                        {"productKey", "corvane-overlay"}}})}}
                        .dump(2);
  const std::string launcher_version(os::kLauncherVersion);
  // A short text stands in for the installer; the feed carries its signature, and the text itself
  // is not kept in the release.
  const std::string installer = "demo launcher installer " + launcher_version;
  const std::string installer_signature = state.artifact_key.sign(
      installer, testing::MinisignAlgorithm::prehashed, "timestamp:1700000000\tfile:zel-launcher-setup.exe",
      "signature from the zel demo key");
  release.launcher_feed =
      json{{"version", launcher_version},
           {"notes", "Demo launcher"},
           {"pub_date", rfc3339_utc(std::chrono::system_clock::now())},
           {"platforms",
            {{"linux-x86_64",
              {{"url", base_url + "/downloads/corvane-launcher/" + launcher_version + "/zel-launcher-setup.exe"},
               {"signature", records::base64_encode(bytes_of(installer_signature))}}}}}}
          .dump();
  // Only the public halves of the two keys go into the release.
  release.artifact_public_key = records::base64_encode(bytes_of(state.artifact_key.public_key_file()));
  release.manifest_key_point = storage::to_hex(state.manifest_key.public_point());
  return release;
}

}  // namespace zel::demo
