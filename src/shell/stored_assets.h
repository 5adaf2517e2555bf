// The interface's files stored inside the program: each a Brotli stream under the path the page
// requests it by, in a perfect-hash map generated at build time, with the script hashes that the
// shell adds to the page's content security policy. Read-only static data: any thread may look
// up at the same time; every lookup decompresses into a buffer of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zel::shell {

struct AssetEntry {
  std::string_view key;  // "/assets/index-….js"
  const std::uint8_t* data;
  std::size_t size;  // compressed
};

struct AssetDisplacement {
  std::uint32_t d0;
  std::uint32_t d1;
};

struct PageScriptHashes {
  std::string_view page;
  std::span<const std::string_view> hashes;
};

// What the generator emits.
struct StoredAssetTable {
  std::span<const AssetEntry> slots;  // one per key, placed by the perfect hash
  std::span<const AssetDisplacement> displacements;
  std::uint32_t seed;
  std::span<const std::string_view> global_script_hashes;  // one per stored ".js" file, in file order
  std::span<const PageScriptHashes> page_script_hashes;
};

class StoredAssets {
 public:
  explicit StoredAssets(const StoredAssetTable& table) : table_(table) {}

  // The file's plain bytes; none for a key not stored or a stream that does not decode whole.
  std::optional<std::vector<std::uint8_t>> lookup(std::string_view key) const;
  // The hash texts to add for a page: the global list, then the page's own list.
  std::vector<std::string_view> script_hashes(std::string_view page) const;
  // Every stored file with its plain bytes (an entry that does not decode is left out).
  std::vector<std::pair<std::string_view, std::vector<std::uint8_t>>> entries() const;

 private:
  const AssetEntry* find(std::string_view key) const;

  const StoredAssetTable& table_;
};

// The decoded Brotli stream; none unless it decodes completely.
std::optional<std::vector<std::uint8_t>> brotli_decode(std::span<const std::uint8_t> stream);

// The content type for a file's bytes found under `path`: a recognised binary format (pictures,
// fonts) gives its own type; else the extension decides, and an unknown one gives "text/html".
std::string_view asset_content_type(std::span<const std::uint8_t> bytes, std::string_view path);

struct AssetResponse {
  std::string found_key;
  std::vector<std::uint8_t> body;
  std::string_view content_type;
  std::optional<std::string> content_security_policy;  // for an HTML page
};

// Answers a request of the page's origin: the path loses one trailing "/" and its leading "/"
// (empty is "index.html"); then the key, key + ".html", key + "/index.html" and "/index.html"
// are tried in that order. An HTML file carries `policy` with the page's script hashes added.
// None only when not even "/index.html" is stored.
std::optional<AssetResponse> serve_asset(const StoredAssets& assets, std::string_view request_path,
                                         std::string_view policy);

// The page document as the window's first load hands it to the engine, with no response around
// it to carry a header: `html` with `policy` as a "Content-Security-Policy" meta element placed
// first in its head, so that it is in force before any script or style of the document. None
// when the document has no head start tag.
std::optional<std::vector<std::uint8_t>> document_with_policy_element(std::span<const std::uint8_t> html,
                                                                      std::string_view policy);

}  // namespace zel::shell
