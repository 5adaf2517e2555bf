#include "update/feed_release.h"

#include "records/json_writer.h"
#include "records/record_rules.h"

namespace zel::update {
namespace {

std::optional<std::string> text_member(const records::JsonValue& object, std::string_view key) {
  const records::JsonValue* found = object.find(key);
  if (found == nullptr || !found->is_string() || found->string().empty()) return std::nullopt;
  return found->string();
}

}  // namespace

std::optional<FeedRelease> feed_release_from_document(std::string_view text, const ReleaseSource& source) {
  // Read strictly, as every text from outside: the nesting is bounded, a key given twice and any
  // byte after the document (a NUL included) refuse the feed.
  auto parsed = records::parse_json_value(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto version = text_member(*parsed, "version");
  const records::JsonValue* platforms = parsed->find("platforms");
  if (!version || platforms == nullptr) return std::nullopt;
  const records::JsonValue* entry = platforms->find(kFeedPlatformKey);
  if (entry == nullptr || !entry->is_object()) return std::nullopt;
  auto url = text_member(*entry, "url");
  auto signature = text_member(*entry, "signature");
  if (!url || !signature) return std::nullopt;
  return FeedRelease{std::move(*version), std::move(*signature), std::move(*url), std::move(*parsed), source};
}

std::optional<records::ReleaseManifest> release_manifest_from_feed(std::string_view version,
                                                                   std::string_view signature,
                                                                   const records::JsonValue& record) {
  const records::JsonValue* found = record.find("corvaneManifest");
  if (found == nullptr || !found->is_object()) return std::nullopt;
  // A manifest text is at most kMaxManifestBytes: the writer stops there rather than write out
  // whatever else the feed put beside the manifest's keys.
  records::JsonWriter writer(records::JsonWriter::Style::Compact, records::kMaxManifestBytes);
  writer.value(*found);
  auto text = std::move(writer).take_text();
  if (!text) return std::nullopt;
  auto manifest = records::parse_release_manifest(*text);
  if (!manifest || manifest->version != version || manifest->detached_signature != signature) return std::nullopt;
  return manifest;
}

bool feed_manifest_differs(std::string_view version, std::string_view signature, const records::JsonValue& record,
                           const records::ReleaseManifest& expected, std::string_view expected_version) {
  auto manifest = release_manifest_from_feed(version, signature, record);
  // The platform may have signed the release again since it was admitted: everything but the
  // manifest's signature must be as admitted. The download goes on with the admitted manifest,
  // whose signature was checked at its admission.
  if (!manifest || manifest->product_id != kManagedProductId || manifest->version != expected_version) return true;
  records::ReleaseManifest unsigned_expected = expected;
  unsigned_expected.manifest_signature = manifest->manifest_signature;
  return *manifest != unsigned_expected;
}

}  // namespace zel::update
