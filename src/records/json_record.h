// Records in JSON, declared once and read and written from that one declaration.
//
// A record type gets a layout, found by argument-dependent lookup next to the type:
//
//   constexpr auto json_layout(std::type_identity<NativeFileIdentity>) {
//     return record_layout<NativeFileIdentity>("struct NativeFileIdentity",
//         field("volumeSerialNumber", &NativeFileIdentity::volume_serial_number),
//         field("fileIndex", &NativeFileIdentity::file_index));
//   }
//
// The order of the fields is the declaration order: the order the writer puts the keys
// in and the order of the array form. Reading accepts an object whose keys come in any
// order (unknown, repeated and missing keys refused) or an array of the values in
// declaration order; it returns the whole record or an error, never part of one.
// Member types read and write themselves: unsigned integers of 8 to 64 bits, signed ones
// that are never negative (records/json_scalars.h), bool,
// std::string, SecureString, std::optional, std::vector, enumerations with a
// `json_enum`, records with a `json_layout`, parsed values (records/json_value.h), and
// any type with its own `read_json(JsonView, T&)` and `write_json(JsonWriter&, const T&)`.
// A field may carry a check that the value must pass as soon as it is read.
//
// Everything here is a pure function of its input; any thread.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/secure_buffer.h"
#include "records/json_document.h"
#include "records/json_enum.h"
#include "records/json_scalars.h"
#include "records/json_writer.h"

namespace zel::records {

enum class FieldRule : std::uint8_t {
  Required,
  // Absent or null: none. In the array form it must stand in its place, as null.
  Optional,
  // Absent: none; null is refused (read with the plain reader of its type). May be left
  // off the end of the array form.
  OptionalNotNull,
  // Absent: the value the record's member is initialised with. May be left off the end
  // of the array form.
  Defaulted,
};

// How an optional field that holds none is written.
enum class WhenNone : std::uint8_t { Omit, WriteNull };

enum class UnknownKeys : std::uint8_t { Refuse, Skip };

// Records that arrive from the platform are objects only; the array form is refused.
enum class RecordForms : std::uint8_t { ObjectOrArray, ObjectOnly };

// The order an object's keys are visited in, which decides which of several faults is
// reported: as they stand in the text, or ascending by their bytes.
enum class KeyOrder : std::uint8_t { AsWritten, ByteOrder };

template <class R, class M, FieldRule Rule>
struct Field {
  using Record = R;
  using Member = M;
  static constexpr FieldRule rule = Rule;
  std::string_view key;
  M R::*member;
  WhenNone when_none = WhenNone::Omit;
  // Run on the value as soon as it is read; its error ends the read.
  RecordResult<void> (*check)(const M&) = nullptr;
};

template <class R, class M>
constexpr Field<R, M, FieldRule::Required> field(std::string_view key, M R::*member) {
  return {key, member};
}
template <class R, class M>
constexpr Field<R, M, FieldRule::Required> checked_field(std::string_view key, M R::*member,
                                                        RecordResult<void> (*check)(const M&)) {
  return {key, member, WhenNone::Omit, check};
}
template <class R, class M>
constexpr Field<R, M, FieldRule::Defaulted> defaulted_field(std::string_view key, M R::*member) {
  return {key, member, WhenNone::WriteNull};
}
// Absent or null: none; may be left off the end of the array form.
template <class R, class T>
constexpr Field<R, std::optional<T>, FieldRule::Defaulted> trailing_optional_field(
    std::string_view key, std::optional<T> R::*member, WhenNone when_none = WhenNone::Omit) {
  return {key, member, when_none};
}
template <class R, class T>
constexpr Field<R, std::optional<T>, FieldRule::Optional> optional_field(std::string_view key,
                                                                         std::optional<T> R::*member,
                                                                         WhenNone when_none = WhenNone::Omit) {
  return {key, member, when_none};
}
template <class R, class T>
constexpr Field<R, std::optional<T>, FieldRule::OptionalNotNull> non_null_optional_field(
    std::string_view key, std::optional<T> R::*member) {
  return {key, member};
}
// A flag stored only while set: absent reads as false, and false is left out. May be
// left off the end of the array form.
template <class R>
constexpr Field<R, bool, FieldRule::Defaulted> flag_field(std::string_view key, bool R::*member) {
  return {key, member, WhenNone::Omit};
}

template <class R, class... F>
struct RecordLayout {
  // What the record is called in invalid-type and invalid-length errors
  // ("struct RootFence", "struct variant RecoveryAction::Backup").
  std::string_view expected;
  std::tuple<F...> fields;
  std::array<std::string_view, sizeof...(F)> keys;
  std::array<FieldRule, sizeof...(F)> rules;
  UnknownKeys unknown_keys = UnknownKeys::Refuse;
  RecordForms forms = RecordForms::ObjectOrArray;
  KeyOrder key_order = KeyOrder::AsWritten;
};

template <class R, class... F>
  requires(std::same_as<typename F::Record, R> && ...)
constexpr RecordLayout<R, F...> record_layout(std::string_view expected, F... fields) {
  return {expected, std::tuple<F...>{fields...}, {fields.key...}, {F::rule...}, UnknownKeys::Refuse};
}

// For the one kind of record that is read past keys it does not know.
template <class R, class... F>
  requires(std::same_as<typename F::Record, R> && ...)
constexpr RecordLayout<R, F...> record_layout_skipping_unknown_keys(std::string_view expected, F... fields) {
  return {expected, std::tuple<F...>{fields...}, {fields.key...}, {F::rule...}, UnknownKeys::Skip};
}

template <class Layout>
constexpr Layout objects_only(Layout layout) {
  layout.forms = RecordForms::ObjectOnly;
  return layout;
}

template <class Layout>
constexpr Layout keys_in_byte_order(Layout layout) {
  layout.key_order = KeyOrder::ByteOrder;
  return layout;
}

template <class T>
concept JsonRecord = requires { json_layout(std::type_identity<T>{}); };

template <class T>
concept CustomJson = requires(JsonView view, T& out, JsonWriter& writer, const T& in) {
  { read_json(view, out) } -> std::same_as<RecordResult<void>>;
  write_json(writer, in);
};

namespace detail {
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
inline constexpr bool kUnsupported = false;

template <class T, class U>
RecordResult<void> assign(T& out, RecordResult<U> read) {
  if (!read) return unexpected(std::move(read).error());
  out = std::move(*read);
  return {};
}
}  // namespace detail

template <class R, class... F>
RecordResult<void> read_record_into(JsonView value, const RecordLayout<R, F...>& layout, R& out,
                                    std::string_view tag_key = {});
template <class R, class... F>
void write_record(JsonWriter& writer, const R& value, const RecordLayout<R, F...>& layout);

template <class T>
RecordResult<void> read_value(JsonView value, T& out) {
  if constexpr (CustomJson<T>) {
    return read_json(value, out);
  } else if constexpr (std::same_as<T, bool>) {
    return detail::assign(out, read_bool(value));
  } else if constexpr (UnsignedWidth<T>) {
    return detail::assign(out, read_unsigned<T>(value));
  } else if constexpr (NonNegativeSigned<T>) {
    return detail::assign(out, read_non_negative<T>(value));
  } else if constexpr (std::same_as<T, std::string>) {
    return detail::assign(out, read_string(value));
  } else if constexpr (std::same_as<T, SecureString>) {
    return detail::assign(out, read_secret(value));
  } else if constexpr (detail::IsOptional<T>::value) {
    if (value.is_null()) {
      out.reset();
    } else {
      typename T::value_type inner{};
      auto read = read_value(value, inner);
      if (!read) return read;
      out = std::move(inner);
    }
  } else if constexpr (detail::IsVector<T>::value) {
    if (value.kind() != JsonKind::Array) return unexpected(invalid_type(value, "a sequence"));
    out.clear();
    out.reserve(value.size());
    for (JsonView element : value.children()) {
      auto read = read_value(element, out.emplace_back());
      if (!read) return read;
    }
  } else if constexpr (JsonEnumeration<T>) {
    return detail::assign(out, read_enum<T>(value));
  } else if constexpr (JsonRecord<T>) {
    return read_record_into(value, json_layout(std::type_identity<T>{}), out);
  } else {
    static_assert(detail::kUnsupported<T>, "no JSON reader for this type");
  }
  return {};
}

template <class T>
void write_value(JsonWriter& writer, const T& value) {
  if constexpr (CustomJson<T>) {
    write_json(writer, value);
  } else if constexpr (std::same_as<T, bool>) {
    writer.boolean(value);
  } else if constexpr (UnsignedWidth<T>) {
    writer.unsigned_integer(value);
  } else if constexpr (NonNegativeSigned<T>) {
    if (value < 0) return writer.fail({RecordErrorKind::Unserializable, "a negative integer"});
    writer.unsigned_integer(static_cast<std::uint64_t>(value));
  } else if constexpr (std::same_as<T, std::string>) {
    writer.string(value);
  } else if constexpr (std::same_as<T, SecureString>) {
    writer.string(value.view());
  } else if constexpr (detail::IsOptional<T>::value) {
    if (value) {
      write_value(writer, *value);
    } else {
      writer.null();
    }
  } else if constexpr (detail::IsVector<T>::value) {
    writer.begin_array();
    for (const auto& element : value) write_value(writer, element);
    writer.end_array();
  } else if constexpr (JsonEnumeration<T>) {
    write_enum(writer, value);
  } else if constexpr (JsonRecord<T>) {
    write_record(writer, value, json_layout(std::type_identity<T>{}));
  } else {
    static_assert(detail::kUnsupported<T>, "no JSON writer for this type");
  }
}

namespace detail {

template <class R, class M, FieldRule Rule>
RecordResult<void> read_field(JsonView value, const Field<R, M, Rule>& field, R& out) {
  if constexpr (Rule == FieldRule::OptionalNotNull) {
    typename M::value_type inner{};
    auto read = read_value(value, inner);
    if (!read) return read;
    out.*field.member = std::move(inner);
  } else {
    auto read = read_value(value, out.*field.member);
    if (!read) return read;
  }
  if (field.check) return field.check(out.*field.member);
  return {};
}

template <class R, class M, FieldRule Rule>
void write_field(JsonWriter& writer, const Field<R, M, Rule>& field, const R& value) {
  if constexpr (Rule == FieldRule::Optional || Rule == FieldRule::OptionalNotNull ||
                (Rule == FieldRule::Defaulted && IsOptional<M>::value)) {
    const auto& optional = value.*field.member;
    if (optional) {
      writer.key(field.key);
      write_value(writer, *optional);
    } else if (field.when_none == WhenNone::WriteNull) {
      writer.key(field.key);
      writer.null();
    }
  } else {
    if constexpr (Rule == FieldRule::Defaulted && std::same_as<M, bool>) {
      if (field.when_none == WhenNone::Omit && !(value.*field.member)) return;  // a flag_field
    }
    writer.key(field.key);
    write_value(writer, value.*field.member);
  }
}

// Runs fn on the field with this index (a runtime index into a tuple of field types).
template <class Tuple, class Fn>
RecordResult<void> with_field(const Tuple& fields, std::size_t index, Fn&& fn) {
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    RecordResult<void> result;
    (void)((I == index ? (result = fn(std::get<I>(fields)), true) : false) || ...);
    return result;
  }(std::make_index_sequence<std::tuple_size_v<Tuple>>{});
}

std::string with_elements(std::string_view expected, std::size_t count);

std::vector<JsonView> members_in_byte_order(JsonView object);

template <class R, class... F>
RecordResult<void> read_members(JsonView object, const RecordLayout<R, F...>& layout, R& out,
                                std::string_view tag_key) {
  constexpr std::size_t kCount = sizeof...(F);
  std::array<bool, kCount> seen{};
  auto read_member = [&](JsonView member) -> RecordResult<void> {
    const std::string_view key = member.key();
    if (!tag_key.empty() && key == tag_key) return {};
    std::size_t index = 0;
    while (index < kCount && layout.keys[index] != key) ++index;
    if (index == kCount) {
      if (layout.unknown_keys == UnknownKeys::Skip) return {};
      return unexpected(unknown_field(key, layout.keys));
    }
    seen[index] = true;  // a document never holds a key twice in one object
    return with_field(layout.fields, index, [&](const auto& f) { return read_field(member, f, out); });
  };
  if (layout.key_order == KeyOrder::ByteOrder) {
    for (JsonView member : members_in_byte_order(object))
      if (auto read = read_member(member); !read) return read;
  } else {
    for (JsonView member : object.children())
      if (auto read = read_member(member); !read) return read;
  }
  for (std::size_t index = 0; index < kCount; ++index)
    if (!seen[index] && layout.rules[index] == FieldRule::Required)
      return unexpected(missing_field(layout.keys[index]));
  return {};
}

template <class R, class... F>
RecordResult<void> read_elements(JsonView array, const RecordLayout<R, F...>& layout, R& out, std::size_t skip) {
  constexpr std::size_t kCount = sizeof...(F);
  const std::size_t given = array.size() - skip;
  auto element = array.children().begin();
  for (std::size_t i = 0; i < skip; ++i) ++element;
  std::size_t index = 0;
  RecordResult<void> result;
  auto step = [&](const auto& f) {
    constexpr FieldRule kRule = std::remove_cvref_t<decltype(f)>::rule;
    if (index < given) {
      result = read_field(*element, f, out);
      ++element;
      ++index;
      return result.has_value();
    }
    if constexpr (kRule == FieldRule::Required || kRule == FieldRule::Optional) {
      result = unexpected(invalid_length(given, with_elements(layout.expected, kCount)));
      return false;
    }
    return true;
  };
  std::apply([&](const auto&... f) { (void)(step(f) && ...); }, layout.fields);
  if (!result) return result;
  if (given > kCount) return unexpected(invalid_length(given, "fewer elements in array"));
  return {};
}

template <class R, class... F>
void write_members(JsonWriter& writer, const R& value, const RecordLayout<R, F...>& layout) {
  std::apply([&](const auto&... f) { (write_field(writer, f, value), ...); }, layout.fields);
}

}  // namespace detail

// Reads a record into `out`, which holds the defaults of defaulted fields. With a tag
// key (a variant of an internally tagged record), that key of the object form, or the
// first element of the array form, is the tag and not one of the fields.
template <class R, class... F>
RecordResult<void> read_record_into(JsonView value, const RecordLayout<R, F...>& layout, R& out,
                                    std::string_view tag_key) {
  if (value.kind() == JsonKind::Object) return detail::read_members(value, layout, out, tag_key);
  if (value.kind() == JsonKind::Array && layout.forms == RecordForms::ObjectOrArray &&
      (tag_key.empty() || value.size() != 0))
    return detail::read_elements(value, layout, out, tag_key.empty() ? 0 : 1);
  return unexpected(invalid_type(value, layout.expected));
}

template <class R, class... F>
void write_record(JsonWriter& writer, const R& value, const RecordLayout<R, F...>& layout) {
  writer.begin_object();
  detail::write_members(writer, value, layout);
  writer.end_object();
}

// Internally tagged records ("status", "operation", "action"): the tag is looked up
// first, wherever it stands among the keys; then the caller reads the variant it names
// with read_variant. The writer puts the tag first.
template <JsonEnumeration E>
RecordResult<E> read_tag(JsonView value, std::string_view tag_key, std::string_view expected) {
  if (value.kind() == JsonKind::Object) {
    const std::optional<JsonView> tag = value.find(tag_key);
    if (!tag) return unexpected(missing_field(tag_key));
    return read_enum<E>(*tag);
  }
  if (value.kind() == JsonKind::Array) {
    if (value.size() == 0) return unexpected(invalid_length(0, expected));
    return read_enum<E>(*value.children().begin());
  }
  return unexpected(invalid_type(value, expected));
}

template <class R, class... F>
RecordResult<R> read_variant(JsonView value, std::string_view tag_key, const RecordLayout<R, F...>& layout) {
  R out{};
  auto read = read_record_into(value, layout, out, tag_key);
  if (!read) return unexpected(std::move(read).error());
  return out;
}

template <JsonEnumeration E, class R, class... F>
void write_variant(JsonWriter& writer, std::string_view tag_key, E tag, const R& value,
                   const RecordLayout<R, F...>& layout) {
  writer.begin_object();
  writer.key(tag_key);
  write_enum(writer, tag);
  detail::write_members(writer, value, layout);
  writer.end_object();
}

// Whole documents.

namespace detail {
template <class T>
RecordResult<T> read_root(RecordResult<JsonDocument> document) {
  if (!document) return unexpected(std::move(document).error());
  T out{};
  auto read = read_value(document->root(), out);
  if (!read) return unexpected(std::move(read).error());
  return out;
}
}  // namespace detail

template <class T>
RecordResult<T> read_json_text(std::string_view text) {
  return detail::read_root<T>(JsonDocument::parse(text));
}

template <class T>
RecordResult<std::string> write_json_text(const T& value, JsonWriter::Style style = JsonWriter::Style::Compact) {
  JsonWriter writer(style);
  write_value(writer, value);
  return std::move(writer).take_text();
}

// For records that carry secrets: the text stays in wiping storage.
template <class T>
RecordResult<SecureBuffer> write_json_secure(const T& value) {
  JsonWriter writer;
  write_value(writer, value);
  return std::move(writer).take_secure();
}

}  // namespace zel::records
