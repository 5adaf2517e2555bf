/*
 * Stores typed values in one small file per key and rewrites that whole file for each change.
 * read_key parses a file into entries and write_key serialises them back; the public operations on
 * values are built on this pair, so writing or deleting one value is a read, an edit in memory and
 * a full write. Nothing is cached between calls, and two unserialised writers of one key can lose
 * a change.
 */
#include "storage/key_store.h"

#include <errno.h>
#include <fcntl.h>

#include <algorithm>
#include <cstring>
#include <span>

#include "os/file_access.h"
#include "storage/atomic_file.h"

namespace zel::storage {
namespace {

// A key file: the magic, then each value as name length (u16), name, type (u8), data
// length (u32) and data, little-endian. Small by nature; anything larger is damage.
constexpr std::string_view kMagic = "ZELKEYS1";
constexpr std::uint64_t kKeyFileCap = 65536;

// A cursor over the file's bytes. at_ never passes the end, so the subtraction in take cannot
// wrap, and a failed take leaves the cursor where it was.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  bool done() const { return at_ == bytes_.size(); }
  std::optional<std::span<const std::uint8_t>> take(std::size_t n) {
    if (bytes_.size() - at_ < n) return std::nullopt;
    auto piece = bytes_.subspan(at_, n);
    at_ += n;
    return piece;
  }
  std::optional<std::uint64_t> little_endian(std::size_t width) {
    const auto piece = take(width);
    if (!piece) return std::nullopt;
    std::uint64_t value = 0;
    // Runs from the last byte down: the bytes 34 12 with width 2 give 0x12, then 0x1234.
    for (std::size_t i = width; i > 0; --i) value = (value << 8) | (*piece)[i - 1];
    return value;
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t at_ = 0;
};

void put_little_endian(std::vector<std::uint8_t>& out, std::uint64_t value, std::size_t width) {
  for (std::size_t i = 0; i < width; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

}  // namespace

KeyStore::KeyStore(os::FileSystem& fs, const Clock& clock, std::optional<std::filesystem::path> config)
    : fs_(fs), clock_(clock), config_(std::move(config)) {}

// Distinct keys get distinct names because '%' is itself escaped. A leading dot is escaped too, so
// ".." becomes "%2E." and cannot name the parent folder.
std::string KeyStore::file_name_of(std::string_view key) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string name;
  for (const char c : key) {
    const auto byte = static_cast<unsigned char>(c);
    const bool plain = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') ||
                       byte == '_' || byte == '-' || (byte == '.' && !name.empty());
    if (plain) {
      name.push_back(c);
    } else {
      name.push_back('%');
      name.push_back(kHex[byte >> 4]);
      name.push_back(kHex[byte & 0xF]);
    }
  }
  return name;
}

Result<std::vector<KeyStore::Entry>, KeyStoreError> KeyStore::read_key(std::string_view key) const {
  if (!config_ || key.empty()) return unexpected(KeyStoreError::Failed);
  auto folder = os::open_own_folder(fs_, *config_, kKeyStoreFolder, os::MissingFolder::Fail);
  if (!folder) return unexpected(folder.error().code == ENOENT ? KeyStoreError::NotFound : KeyStoreError::Failed);
  auto read = read_owner_only_file_at(fs_, folder->get(), file_name_of(key), kKeyFileCap);
  if (!read) return unexpected(KeyStoreError::Failed);
  // The outer result covers a failed read, the inner optional a file that is not there.
  if (!*read) return unexpected(KeyStoreError::NotFound);

  Reader reader(**read);
  const auto magic = reader.take(kMagic.size());
  if (!magic || std::memcmp(magic->data(), kMagic.data(), kMagic.size()) != 0) return unexpected(KeyStoreError::Failed);
  std::vector<Entry> entries;
  while (!reader.done()) {
    const auto name_size = reader.little_endian(2);
    const auto name = name_size ? reader.take(*name_size) : std::nullopt;
    const auto type = reader.little_endian(1);
    const auto data_size = reader.little_endian(4);
    const auto data = data_size ? reader.take(*data_size) : std::nullopt;
    // One check covers the whole entry: a missing length leaves its name or data unset, and pieces
    // read after a failure are discarded with it. The type is range-checked before the cast to the
    // enum.
    if (!name || !type || *type >= kKeyValueTypeWords.size() || !data) return unexpected(KeyStoreError::Failed);
    entries.push_back({std::string(name->begin(), name->end()),
                       KeyValue{static_cast<KeyValueType>(*type), std::vector<std::uint8_t>(data->begin(), data->end())}});
  }
  return entries;
}

Result<void, KeyStoreError> KeyStore::write_key(std::string_view key, const std::vector<Entry>& entries) {
  if (!config_ || key.empty()) return unexpected(KeyStoreError::Failed);
  // An entry costs 7 bytes plus its name and data: "ab" with 4 data bytes takes 13, so a file
  // holding just that entry is 21 bytes long.
  std::vector<std::uint8_t> bytes(kMagic.begin(), kMagic.end());
  for (const Entry& entry : entries) {
    if (entry.name.size() > 0xFFFF || entry.value.data.size() > kKeyFileCap) return unexpected(KeyStoreError::Failed);
    put_little_endian(bytes, entry.name.size(), 2);
    bytes.insert(bytes.end(), entry.name.begin(), entry.name.end());
    // The enumerator's number goes on disk, so reordering KeyValueType would change the meaning of
    // existing files.
    put_little_endian(bytes, static_cast<std::uint8_t>(entry.value.type), 1);
    put_little_endian(bytes, entry.value.data.size(), 4);
    bytes.insert(bytes.end(), entry.value.data.begin(), entry.value.data.end());
  }
  // Checked before the folder is opened, so an oversized key leaves its old file in place.
  if (bytes.size() > kKeyFileCap) return unexpected(KeyStoreError::Failed);
  auto folder = os::open_own_folder(fs_, *config_, kKeyStoreFolder, os::MissingFolder::Create);
  if (!folder || !write_file_atomic_at(fs_, clock_, folder->get(), file_name_of(key), bytes))
    return unexpected(KeyStoreError::Failed);
  return {};
}

Result<KeyValue, KeyStoreError> KeyStore::read_value(std::string_view key, std::string_view name) const {
  auto entries = ZEL_TRY(read_key(key));
  for (Entry& entry : entries)
    if (entry.name == name) return std::move(entry.value);
  return unexpected(KeyStoreError::NotFound);
}

Result<void, KeyStoreError> KeyStore::write_value(std::string_view key, std::string_view name, const KeyValue& value) {
  auto entries = read_key(key);
  // Only a missing key starts from an empty list; a damaged one fails here instead of being
  // overwritten with a single value.
  if (!entries && entries.error() != KeyStoreError::NotFound) return unexpected(entries.error());
  std::vector<Entry> updated = entries ? std::move(*entries) : std::vector<Entry>{};
  const auto found = std::ranges::find(updated, name, &Entry::name);
  if (found != updated.end()) {
    found->value = value;
  } else {
    updated.push_back({std::string(name), value});
  }
  return write_key(key, updated);
}

Result<void, KeyStoreError> KeyStore::delete_value(std::string_view key, std::string_view name) {
  auto entries = ZEL_TRY(read_key(key));
  const auto removed = std::erase_if(entries, [&](const Entry& entry) { return entry.name == name; });
  if (removed == 0) return unexpected(KeyStoreError::NotFound);
  // Removing the last value writes a file of just the 8-byte magic, which read_key accepts as a
  // key without values.
  return write_key(key, entries);
}

}  // namespace zel::storage
