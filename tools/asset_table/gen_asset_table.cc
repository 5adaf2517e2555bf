// Build-time generator of the stored interface table: every file of the interface's build
// output becomes one Brotli stream (22-bit window) under its "/"-rooted path, placed in a
// perfect-hash map, with the SHA-256 script hashes of the ".js" files and of each HTML page's
// inline scripts. Writes one C++ source that defines the table under the given function name.
//
//   zel-gen-asset-table INPUT_DIR OUTPUT_CC FUNCTION_NAME
#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <numeric>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "shell/asset_hash.h"

namespace fs = std::filesystem;
using zel::shell::asset_key_hash;
using zel::shell::asset_slot;
using Bytes = std::vector<std::uint8_t>;

namespace {

struct File {
  std::string key;
  Bytes plain;
  Bytes packed;
};

std::optional<Bytes> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

std::optional<Bytes> compress(const Bytes& plain) {
  Bytes out(BrotliEncoderMaxCompressedSize(plain.size()) + 1024);
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, 22, BROTLI_MODE_GENERIC, plain.size(), plain.data(), &size,
                             out.data()))
    return std::nullopt;
  out.resize(size);
  return out;
}

std::string script_hash(std::string_view bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  unsigned char text[45];
  EVP_EncodeBlock(text, digest, sizeof digest);
  return "'sha256-" + std::string(reinterpret_cast<char*>(text)) + "'";
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// The hash of every inline script of a page: a <script> element without a src attribute.
std::vector<std::string> inline_script_hashes(const Bytes& page) {
  const std::string text(page.begin(), page.end());
  const std::string folded = lower(text);
  std::vector<std::string> out;
  std::size_t at = 0;
  while ((at = folded.find("<script", at)) != std::string::npos) {
    const std::size_t tag_end = folded.find('>', at);
    if (tag_end == std::string::npos) break;
    const std::size_t close = folded.find("</script", tag_end);
    if (close == std::string::npos) break;
    const std::string tag = folded.substr(at, tag_end - at);
    if (tag.find(" src=") == std::string::npos && tag.find("\tsrc=") == std::string::npos &&
        tag.find("\nsrc=") == std::string::npos)
      out.push_back(script_hash(std::string_view(text).substr(tag_end + 1, close - tag_end - 1)));
    at = close;
  }
  return out;
}

struct Placement {
  std::uint32_t seed = 0;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> displacements;
  std::vector<std::size_t> slot_of;  // file index -> slot
};

// Hash and displace: the largest buckets are placed first, each with the first pair that sends
// all its keys to free slots. A seed for which some bucket cannot be placed is replaced.
std::optional<Placement> place(const std::vector<File>& files) {
  const std::size_t n = files.size();
  const std::size_t buckets = std::max<std::size_t>(1, (n + 1) / 2);
  for (std::uint32_t seed = 1; seed < 10000; ++seed) {
    std::vector<std::vector<std::size_t>> members(buckets);
    for (std::size_t i = 0; i < n; ++i) members[asset_key_hash(files[i].key, seed).bucket_hash % buckets].push_back(i);
    std::vector<std::size_t> order(buckets);
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return members[a].size() > members[b].size(); });
    Placement placement{seed, std::vector<std::pair<std::uint32_t, std::uint32_t>>(buckets, {0, 0}),
                        std::vector<std::size_t>(n)};
    std::vector<bool> taken(n, false);
    bool placed_all = true;
    for (const std::size_t bucket : order) {
      if (members[bucket].empty()) continue;
      bool placed = false;
      for (std::uint32_t d0 = 1; d0 <= n && !placed; ++d0) {
        for (std::uint32_t d1 = 0; d1 < n && !placed; ++d1) {
          std::vector<std::size_t> slots;
          for (const std::size_t i : members[bucket]) {
            const std::size_t slot = asset_slot(asset_key_hash(files[i].key, seed), d0, d1, n);
            if (taken[slot] || std::find(slots.begin(), slots.end(), slot) != slots.end()) break;
            slots.push_back(slot);
          }
          if (slots.size() != members[bucket].size()) continue;
          for (std::size_t k = 0; k < slots.size(); ++k) {
            taken[slots[k]] = true;
            placement.slot_of[members[bucket][k]] = slots[k];
          }
          placement.displacements[bucket] = {d0, d1};
          placed = true;
        }
      }
      if (!placed) {
        placed_all = false;
        break;
      }
    }
    if (placed_all) return placement;
  }
  return std::nullopt;
}

std::string literal(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

void write_bytes(std::ostream& out, const Bytes& bytes) {
  // Octal escapes are always three digits, so no following character can extend one.
  static constexpr char kDigits[] = "01234567";
  out << "    \"";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const std::uint8_t b = bytes[i];
    out << '\\' << kDigits[b >> 6] << kDigits[(b >> 3) & 7] << kDigits[b & 7];
    if (i % 40 == 39 && i + 1 < bytes.size()) out << "\"\n    \"";
  }
  out << "\"";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: zel-gen-asset-table INPUT_DIR OUTPUT_CC FUNCTION_NAME\n");
    return 2;
  }
  const fs::path input = argv[1];
  const std::string function = argv[3];
  std::vector<File> files;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(input, error); !error && it != fs::recursive_directory_iterator();
       it.increment(error)) {
    if (!it->is_regular_file()) continue;
    File file;
    file.key = "/" + it->path().lexically_relative(input).generic_string();
    auto plain = read_file(it->path());
    if (!plain) {
      std::fprintf(stderr, "zel-gen-asset-table: cannot read %s\n", it->path().c_str());
      return 1;
    }
    file.plain = std::move(*plain);
    files.push_back(std::move(file));
  }
  if (error || files.empty()) {
    std::fprintf(stderr, "zel-gen-asset-table: no interface files in %s\n", input.c_str());
    return 1;
  }
  // A fixed order, so that the list of script hashes and the output do not depend on the
  // order the directory lists its files in.
  std::sort(files.begin(), files.end(), [](const File& a, const File& b) { return a.key < b.key; });
  for (File& file : files) {
    auto packed = compress(file.plain);
    if (!packed) {
      std::fprintf(stderr, "zel-gen-asset-table: cannot compress %s\n", file.key.c_str());
      return 1;
    }
    file.packed = std::move(*packed);
  }
  const auto placement = place(files);
  if (!placement) {
    std::fprintf(stderr, "zel-gen-asset-table: no perfect hash found\n");
    return 1;
  }

  std::ostringstream out;
  out << "// Generated by zel-gen-asset-table from the interface's build output. Do not edit.\n"
      << "#include \"shell/stored_assets.h\"\n\nnamespace {\n\n";
  for (std::size_t i = 0; i < files.size(); ++i) {
    out << "// " << files[i].key << ": " << files[i].plain.size() << " bytes plain\n"
        << "constexpr char kData" << i << "[] =\n";
    write_bytes(out, files[i].packed);
    out << ";\n";
  }
  std::vector<std::size_t> file_in_slot(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) file_in_slot[placement->slot_of[i]] = i;
  out << "\nconst zel::shell::AssetEntry kSlots[] = {\n";
  for (const std::size_t i : file_in_slot)
    out << "    {" << literal(files[i].key) << ", reinterpret_cast<const std::uint8_t*>(kData" << i << "), "
        << files[i].packed.size() << "},\n";
  out << "};\n\nconstexpr zel::shell::AssetDisplacement kDisplacements[] = {\n";
  for (const auto& [d0, d1] : placement->displacements) out << "    {" << d0 << "u, " << d1 << "u},\n";
  out << "};\n\nconstexpr std::string_view kGlobalHashes[] = {\n";
  for (const File& file : files)
    if (file.key.ends_with(".js"))
      out << "    " << literal(script_hash({reinterpret_cast<const char*>(file.plain.data()), file.plain.size()}))
          << ",\n";
  out << "    \"\"};\n\n";
  std::size_t pages = 0;
  for (const File& file : files) {
    if (!file.key.ends_with(".html")) continue;
    out << "constexpr std::string_view kPage" << pages << "[] = {";
    for (const std::string& hash : inline_script_hashes(file.plain)) out << literal(hash) << ", ";
    out << "\"\"};\n";
    ++pages;
  }
  out << "\nconst zel::shell::PageScriptHashes kPages[] = {\n";
  pages = 0;
  for (const File& file : files) {
    if (!file.key.ends_with(".html")) continue;
    out << "    {" << literal(file.key) << ", std::span<const std::string_view>(kPage" << pages
        << ", std::size(kPage" << pages << ") - 1)},\n";
    ++pages;
  }
  out << "    {\"\", {}}};\n\n}  // namespace\n\n"
      << "namespace zel::shell {\n\nconst StoredAssetTable& " << function << "() {\n"
      << "  static const StoredAssetTable table{kSlots, kDisplacements, " << placement->seed << "u,\n"
      << "      std::span<const std::string_view>(kGlobalHashes, std::size(kGlobalHashes) - 1),\n"
      << "      std::span<const PageScriptHashes>(kPages, std::size(kPages) - 1)};\n"
      << "  return table;\n}\n\n}  // namespace zel::shell\n";

  const fs::path output = argv[2];
  const fs::path temporary = output.string() + ".tmp";
  {
    std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
    file << out.str();
    if (!file) {
      std::fprintf(stderr, "zel-gen-asset-table: cannot write %s\n", temporary.c_str());
      return 1;
    }
  }
  fs::rename(temporary, output);
  return 0;
}
