/*
 * Turns a request path into the plain bytes, content type and policy of a stored file. serve_asset
 * builds candidate keys, and each goes through lookup, which finds the table slot and decompresses
 * its stream; the type is then judged from the decoded bytes, and HTML gains its script hashes.
 * document_with_policy_element serves the case with no response header by writing the policy into
 * the markup. StoredAssets holds just a reference to the table, so the table must outlive it and
 * every view it returns.
 */
#include "shell/stored_assets.h"

#include <brotli/decode.h>

#include <array>
#include <cstring>

#include "config/app_config.h"
#include "shell/asset_hash.h"

namespace zel::shell {

std::optional<std::vector<std::uint8_t>> brotli_decode(std::span<const std::uint8_t> stream) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (state == nullptr) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(stream.size());
  std::size_t available_in = stream.size();
  const std::uint8_t* next_in = stream.data();
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  // Each pass drains up to 64 KiB, so a 150 KiB file takes three: 64, 64 and 22. A truncated
  // stream asks for more input instead, which ends the loop and fails the check below.
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    std::array<std::uint8_t, 64 * 1024> chunk;
    std::size_t available_out = chunk.size();
    std::uint8_t* next_out = chunk.data();
    result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out, nullptr);
    // The decoder has moved next_out past its last written byte, so exactly this pass's output is
    // appended.
    out.insert(out.end(), chunk.data(), next_out);
  }
  BrotliDecoderDestroyInstance(state);
  // Bytes after the end of the stream also make it damaged.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || available_in != 0) return std::nullopt;
  return out;
}

const AssetEntry* StoredAssets::find(std::string_view key) const {
  const std::size_t n = table_.slots.size();
  // Both sizes are divisors in the slot computation, so an empty table has to leave here.
  if (n == 0 || table_.displacements.empty()) return nullptr;
  const AssetKeyHash hash = asset_key_hash(key, table_.seed);
  // The lookup has two steps: the bucket picks a displacement pair, and that pair with the hash
  // gives the slot.
  const AssetDisplacement& d = table_.displacements[hash.bucket_hash % table_.displacements.size()];
  const AssetEntry& entry = table_.slots[asset_slot(hash, d.d0, d.d1, n)];
  // A key that was never stored still lands on some slot, so only this comparison tells a hit from
  // a miss.
  return entry.key == key ? &entry : nullptr;
}

std::optional<std::vector<std::uint8_t>> StoredAssets::lookup(std::string_view key) const {
  const AssetEntry* entry = find(key);
  if (entry == nullptr) return std::nullopt;
  return brotli_decode({entry->data, entry->size});
}

std::vector<std::string_view> StoredAssets::script_hashes(std::string_view page) const {
  std::vector<std::string_view> out(table_.global_script_hashes.begin(), table_.global_script_hashes.end());
  for (const PageScriptHashes& own : table_.page_script_hashes)
    if (own.page == page) out.insert(out.end(), own.hashes.begin(), own.hashes.end());
  return out;
}

std::vector<std::pair<std::string_view, std::vector<std::uint8_t>>> StoredAssets::entries() const {
  std::vector<std::pair<std::string_view, std::vector<std::uint8_t>>> out;
  // The result follows slot order, which the hash decides, and its keys are views into the table.
  for (const AssetEntry& entry : table_.slots)
    if (auto bytes = brotli_decode({entry.data, entry.size})) out.emplace_back(entry.key, std::move(*bytes));
  return out;
}

namespace {

bool starts_with(std::span<const std::uint8_t> bytes, std::string_view magic, std::size_t at = 0) {
  // The length test comes first so that memcmp stays inside the buffer: "WEBP" at 8 needs at least
  // 12 bytes.
  return bytes.size() >= at + magic.size() && std::memcmp(bytes.data() + at, magic.data(), magic.size()) == 0;
}

std::string_view extension_of(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  // Cutting to the last path component first keeps a dot in a folder name from counting:
  // "/v1.2/readme" has no extension.
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
}

}  // namespace

std::string_view asset_content_type(std::span<const std::uint8_t> bytes, std::string_view path) {
  using namespace std::string_view_literals;
  // Binary formats by their bytes first.
  if (starts_with(bytes, "\x89PNG\r\n\x1a\n"sv)) return "image/png";
  if (starts_with(bytes, "\xff\xd8\xff"sv)) return "image/jpeg";
  if (starts_with(bytes, "GIF87a"sv) || starts_with(bytes, "GIF89a"sv)) return "image/gif";
  // RIFF is a container for other formats too, so the form name after the four length bytes must
  // match as well.
  if (starts_with(bytes, "RIFF"sv) && starts_with(bytes, "WEBP"sv, 8)) return "image/webp";
  if (starts_with(bytes, "wOF2"sv)) return "font/woff2";
  if (starts_with(bytes, "wOFF"sv)) return "font/woff";
  // The sv suffix keeps the zero bytes; a plain C string would end at the first one, and the empty
  // magic would match every file.
  if (starts_with(bytes, "\x00\x01\x00\x00"sv) || starts_with(bytes, "true"sv)) return "font/ttf";
  if (starts_with(bytes, "OTTO"sv)) return "font/otf";
  if (starts_with(bytes, "\x1a\x45\xdf\xa3"sv)) return "video/webm";
  if (starts_with(bytes, "ftyp"sv, 4)) return "video/mp4";

  struct Known {
    std::string_view extension;
    std::string_view type;
  };
  static constexpr Known kKnown[] = {
      {"js", "text/javascript"},  {"mjs", "text/javascript"}, {"css", "text/css"},
      {"html", "text/html"},      {"htm", "text/html"},       {"json", "application/json"},
      {"svg", "image/svg+xml"},   {"ico", "image/x-icon"},    {"txt", "text/plain"},
      {"vtt", "text/vtt"},        {"woff2", "font/woff2"},    {"woff", "font/woff"},
      {"ttf", "font/ttf"},        {"wasm", "application/wasm"}, {"webmanifest", "application/manifest+json"},
  };
  const std::string_view extension = extension_of(path);
  for (const Known& known : kKnown)
    if (known.extension == extension) return known.type;
  // Since serve_asset goes by this type, a file of unknown kind is also given the policy.
  return "text/html";
}

std::optional<AssetResponse> serve_asset(const StoredAssets& assets, std::string_view request_path,
                                         std::string_view policy) {
  std::string_view path = request_path;
  // For "/" this step already empties the path, and the next one finds nothing to remove.
  if (path.ends_with('/')) path.remove_suffix(1);
  if (path.starts_with('/')) path.remove_prefix(1);
  const std::string key = path.empty() ? std::string("/index.html") : "/" + std::string(path);
  // "/docs/" gives "/docs", "/docs.html", "/docs/index.html" and "/index.html".
  const std::string tries[] = {key, key + ".html", key + "/index.html", "/index.html"};
  for (const std::string& candidate : tries) {
    auto bytes = assets.lookup(candidate);
    // A stored file that fails to decode is passed over like a missing one, so a later candidate
    // may answer.
    if (!bytes) continue;
    AssetResponse response;
    response.content_type = asset_content_type(*bytes, candidate);
    if (response.content_type == "text/html") {
      // The hash lists are matched by stored key, so the candidate is passed here, not the path
      // requested.
      const auto hashes = assets.script_hashes(candidate);
      response.content_security_policy = config::policy_with_script_hashes(policy, hashes);
    }
    response.found_key = candidate;
    response.body = std::move(*bytes);
    return response;
  }
  return std::nullopt;
}

std::optional<std::vector<std::uint8_t>> document_with_policy_element(std::span<const std::uint8_t> html,
                                                                      std::string_view policy) {
  const std::string_view text(reinterpret_cast<const char*>(html.data()), html.size());
  // Tests whether the tag opening at `at` has this lower-case name. The 2 counts the "<" and the
  // character after the name.
  const auto named = [&text](std::size_t at, std::string_view name) {
    if (text.size() - at < name.size() + 2) return false;
    // Setting bit 0x20 lower-cases ASCII letters and leaves "!" as it is, so "<!DOCTYPE" matches
    // too.
    for (std::size_t i = 0; i < name.size(); ++i)
      if ((text[at + 1 + i] | 0x20) != name[i]) return false;
    // The name must end here, or "<header>" would pass for "head".
    const char next = text[at + 1 + name.size()];
    return next == '>' || next == ' ' || next == '\t' || next == '\n' || next == '\r' || next == '\f';
  };
  // The head start tag, with nothing before it but the doctype, the html start tag and white
  // space: the element then comes before anything the policy governs, and never into a comment.
  std::size_t after_head = std::string_view::npos;
  // Steps over one tag per round; text, a comment or any other tag before the head gives none.
  for (std::size_t at = 0; after_head == std::string_view::npos;) {
    at = text.find_first_not_of(" \t\n\r\f", at);
    if (at == std::string_view::npos || text[at] != '<') return std::nullopt;
    const std::size_t close = text.find('>', at);
    if (close == std::string_view::npos) return std::nullopt;
    if (named(at, "head")) after_head = close + 1;
    else if (!named(at, "!doctype") && !named(at, "html")) return std::nullopt;
    at = close + 1;
  }
  std::string element = "<meta http-equiv=\"Content-Security-Policy\" content=\"";
  // The value sits in double quotes, so single quotes, as in 'self', can stay unescaped.
  for (const char c : policy) {
    switch (c) {
      case '&': element += "&amp;"; break;
      case '"': element += "&quot;"; break;
      case '<': element += "&lt;"; break;
      case '>': element += "&gt;"; break;
      default: element += c;
    }
  }
  element += "\">";
  std::vector<std::uint8_t> out;
  out.reserve(html.size() + element.size());
  // `text` views the same bytes as `html`, so the offset found in one holds in the other.
  out.insert(out.end(), html.begin(), html.begin() + static_cast<std::ptrdiff_t>(after_head));
  out.insert(out.end(), element.begin(), element.end());
  out.insert(out.end(), html.begin() + static_cast<std::ptrdiff_t>(after_head), html.end());
  return out;
}

}  // namespace zel::shell
