// Enumerations in JSON. A unit variant is read from its name as a string ("stable") or
// from a map with that name as its single key and null as its value ({"stable": null});
// it is written as its name. One constexpr word table per enumeration (core/enum_table.h)
// and one `json_enum` description next to it make an enumeration readable and writable:
//   constexpr auto json_enum(std::type_identity<ReleaseChannel>) {
//     return JsonEnum{"ReleaseChannel", &kReleaseChannelWords};
//   }
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <type_traits>

#include "core/enum_table.h"
#include "records/json_document.h"
#include "records/json_writer.h"

namespace zel::records {

template <class E, std::size_t N>
struct JsonEnum {
  std::string_view type_name;
  const EnumTable<E, N>* words;
  // The name of the one value that has no word and must never be written, if any.
  std::string_view unwritable = {};
};

template <class E>
concept JsonEnumeration = requires { json_enum(std::type_identity<E>{}); };

// The name a unit variant is given by, and the value that stood under it in the map
// form (checked only once the name is known, so an unknown name is reported first).
struct VariantName {
  std::string_view name;
  std::optional<JsonView> payload;
};
RecordResult<VariantName> read_variant_name(JsonView value);

RecordError unserializable_variant(std::string_view type_name, std::string_view variant);

template <class E, std::size_t N>
constexpr std::array<std::string_view, N> words_of(const EnumTable<E, N>& table) {
  std::array<std::string_view, N> words{};
  for (std::size_t i = 0; i < N; ++i) words[i] = table.entries[i].second;
  return words;
}

template <JsonEnumeration E>
RecordResult<E> read_enum(JsonView value) {
  static constexpr auto kInfo = json_enum(std::type_identity<E>{});
  auto name = read_variant_name(value);
  if (!name) return unexpected(std::move(name).error());
  const std::optional<E> parsed = kInfo.words->parse(name->name);
  if (!parsed) {
    static constexpr auto kWords = words_of(*kInfo.words);
    return unexpected(unknown_variant(kWords));
  }
  if (name->payload && !name->payload->is_null()) return unexpected(invalid_type(*name->payload, "unit variant"));
  return *parsed;
}

template <JsonEnumeration E>
void write_enum(JsonWriter& writer, E value) {
  static constexpr auto kInfo = json_enum(std::type_identity<E>{});
  const std::string_view word = kInfo.words->to_string(value);
  if (word.empty()) {
    writer.fail(unserializable_variant(kInfo.type_name, kInfo.unwritable));
    writer.null();
    return;
  }
  writer.string(word);
}

}  // namespace zel::records
