// Reading a release feed: the body of the overlay's feed and of the launcher's own feed, both in
// the updater facility's one layout, becomes the release record that the checks keep, and the
// overlay's feed record yields the manifest it carries. Every failure is silent (none, or true
// for "differs"). Pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "records/json_value.h"
#include "records/release_records.h"
#include "update/release_source.h"

namespace zel::update {

// The platform key of this build's feed entries: the platform word, "-", the architecture.
inline constexpr std::string_view kFeedPlatformKey = "linux-x86_64";

// The release record of one feed document:
// {"version","notes","pub_date","platforms":{"linux-x86_64":{"url","signature"}}, ...}, the
// overlay's feed adding "corvaneManifest". `signature` is the Base64 of the artifact's minisign
// signature file, as the manifest's detached signature carries it.
struct FeedRelease {
  std::string version;
  std::string signature;
  std::string download_url;
  records::JsonValue document;  // the whole feed document
  ReleaseSource source;         // the source the feed was checked against
};

// None unless the text is one JSON object, read by the strict reader, of that layout with
// non-empty strings where they belong.
std::optional<FeedRelease> feed_release_from_document(std::string_view text, const ReleaseSource& source);

// The manifest carried as the object "corvaneManifest" of a feed record, when its version and
// artifact signature are the feed's. Its signature is not checked here.
std::optional<records::ReleaseManifest> release_manifest_from_feed(std::string_view version,
                                                                   std::string_view signature,
                                                                   const records::JsonValue& record);

// False only when the feed still carries the expected manifest of the managed product, or that
// manifest with another signature (the same signed text).
bool feed_manifest_differs(std::string_view version, std::string_view signature, const records::JsonValue& record,
                           const records::ReleaseManifest& expected, std::string_view expected_version);

}  // namespace zel::update
