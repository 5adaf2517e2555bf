// A whole feed body through the feed check's own reader, as each of the two feeds is read at every
// start, then each feed's own checks: for the overlay's feed the manifest the record carries
// (written back out and read as a manifest) and the artifact address it names; for the launcher's
// own feed its version and installer address. What must hold for any body that reads: the record
// still carries the managed product's manifest taken out of it, and the manifest's own text reads
// back as the same manifest.
#include <cstdlib>
#include <string_view>

#include "fuzz_target.h"
#include "records/record_rules.h"
#include "records/release_records.h"
#include "self_update/launcher_release.h"
#include "update/feed_release.h"
#include "update/release_source.h"
#include "update/web_url.h"

namespace {

namespace u = zel::update;

// The public key of the minisign seeds (its secret was discarded), as a source carries it.
constexpr std::string_view kPublicKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgQjA1RDg4NDQwNEY0OTU5OApSV1NZbGZRRVJJaGRzTEtXUGJB"
    "OXQrbzV4Wk9UWnl1M0hCUktTUXRzTVBSTDJZNmFhQWtIR2R1bQo=";
constexpr std::string_view kEndpoint = "https://downloads.test";

const u::ReleaseSource& overlay_source() {
  static const u::ReleaseSource source = *u::build_release_source(
      "https://downloads.test/downloads/corvane-overlay/stable-v3.json",
      "https://downloads.test/downloads/corvane-overlay/", std::string(kPublicKey), u::kMaxArtifactBytes);
  return source;
}

const u::ReleaseSource& launcher_source() {
  static const u::ReleaseSource source =
      *u::build_release_source(zel::self_update::launcher_feed_url(kEndpoint),
                               std::string(kEndpoint) + std::string(zel::self_update::kInstallerFolderPath),
                               std::string(kPublicKey), zel::self_update::kMaxInstallerBytes);
  return source;
}

// The overlay's checks on what the reader gave: the manifest the record carries and the address.
bool overlay_release_usable(const u::FeedRelease& release) {
  const auto manifest = u::release_manifest_from_feed(release.version, release.signature, release.document);
  if (!manifest) return false;
  // The record still carries the manifest just taken out of it (for the managed product, the only
  // one the comparison admits).
  if (manifest->product_id == zel::records::kManagedProductId &&
      u::feed_manifest_differs(release.version, release.signature, release.document, *manifest, manifest->version))
    std::abort();
  // Its canonical text may outgrow the manifest limit (a record given in its array form); within
  // it, the text reads back as the same manifest.
  const auto text = zel::records::serialize_release_manifest(*manifest);
  if (!text) std::abort();
  if (text->size() <= zel::records::kMaxManifestBytes && zel::records::parse_release_manifest(*text) != manifest)
    std::abort();
  const auto address = u::parse_web_url(release.download_url);
  return address && u::artifact_url_matches(release.source, *manifest, *address);
}

// The launcher's checks: a newer version at its own installer address.
bool launcher_release_usable(const u::FeedRelease& release) {
  const auto verdict = zel::self_update::judge_release_version(release.version, "0.2.67");
  return verdict == zel::self_update::ReleaseVerdict::Newer &&
         !zel::self_update::launcher_download_url_differs(kEndpoint, release.version, release.download_url);
}

}  // namespace

// Both feeds' bodies are read with a cap of 1 MiB, by the one reader; each feed's own checks follow.
// The search builds bodies of up to 256 KiB: a reader that compared every key with every other
// would run far past the time limit there already, while a whole MiB of distinct keys costs close
// to the limit under the sanitizers even when read in linear time.
ZEL_FUZZ_TARGET("feed", 262'144) {
  const std::string_view body(reinterpret_cast<const char*>(input.data()), input.size());
  auto release = u::feed_release_from_document(body, overlay_source());
  if (!release) return zel::fuzz::Verdict::Refused;
  const bool overlay = overlay_release_usable(*release);
  release->source = launcher_source();
  const bool launcher = launcher_release_usable(*release);
  return overlay || launcher ? zel::fuzz::Verdict::Accepted : zel::fuzz::Verdict::Refused;
}
