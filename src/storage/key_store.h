// The launcher's typed key store: named keys holding named values, each value kept with
// its type and raw bytes so that readers can apply exact type and size checks. One
// owner-only file per key under "<config>/zel-launcher/registry/", replaced atomically on
// every change. Callers serialise writers of one key (the settings commands all run on
// the window thread); reads may come from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/enum_table.h"
#include "core/result.h"
#include "os/file_system.h"

namespace zel::storage {

enum class KeyValueType : std::uint8_t { Sz, ExpandSz, Binary, Dword, Qword };
inline constexpr EnumTable<KeyValueType, 5> kKeyValueTypeWords{{{
    {KeyValueType::Sz, "sz"},
    {KeyValueType::ExpandSz, "expand_sz"},
    {KeyValueType::Binary, "binary"},
    {KeyValueType::Dword, "dword"},
    {KeyValueType::Qword, "qword"},
}}};

struct KeyValue {
  KeyValueType type = KeyValueType::Binary;
  std::vector<std::uint8_t> data;
  friend bool operator==(const KeyValue&, const KeyValue&) = default;
};

enum class KeyStoreError {
  NotFound,  // the key or the value does not exist
  Failed,    // the store could not be read or written, or a key file is damaged
};

class KeyStore {
 public:
  // Keys live in "zel-launcher/registry" below the configuration folder `config`; none when it
  // cannot be named, and then every operation fails. Those two folders are reached as the
  // launcher's own (os::open_own_folder): one that another user owns or may change fails the
  // operation as a damaged store does.
  KeyStore(os::FileSystem& fs, const Clock& clock, std::optional<std::filesystem::path> config);

  Result<KeyValue, KeyStoreError> read_value(std::string_view key, std::string_view name) const;
  // Creates the key when it is missing.
  Result<void, KeyStoreError> write_value(std::string_view key, std::string_view name, const KeyValue& value);
  // NotFound when the key or the value is missing; the key itself stays.
  Result<void, KeyStoreError> delete_value(std::string_view key, std::string_view name);

  // The file that holds a key: every byte outside [A-Za-z0-9._-] written as %XX, so a key
  // path such as "Software\Zel\Launcher" stays one file name.
  static std::string file_name_of(std::string_view key);

 private:
  struct Entry {
    std::string name;
    KeyValue value;
  };
  Result<std::vector<Entry>, KeyStoreError> read_key(std::string_view key) const;
  Result<void, KeyStoreError> write_key(std::string_view key, const std::vector<Entry>& entries);

  os::FileSystem& fs_;
  const Clock& clock_;
  std::optional<std::filesystem::path> config_;
};

inline constexpr std::string_view kKeyStoreFolder = "zel-launcher/registry";

}  // namespace zel::storage
