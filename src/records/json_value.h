// The parsed JSON value, for JSON that is built or inspected before it becomes text (support
// reports, runtime history, the accepted-sequence file, the overlay's settings, a feed document).
// Objects hold each key once, ascending by the bytes of the key, and are written in that order.
// Numbers keep their kind: an unsigned integer, a negative integer, or a floating-point number (a
// number written with a fraction or exponent, or an integer past 64 bits), so 1.0 is written back
// as 1.0, never as 1. Text becomes a value only through the strict reader (parse_json_value), so a
// value read from outside never nests deeper than its bound; copies, comparisons, destruction and
// the writer walk a value without recursion, so one built by code may nest as deep as it likes.
//
// Not for secrets: its strings are not wiped. A plain value type: any number of threads may read
// one value, none while another changes it.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "records/record_error.h"

namespace zel::records {

class JsonView;
class JsonWriter;
struct JsonMember;

class JsonValue {
 public:
  // The order of the alternatives of the value's storage.
  enum class Kind : std::uint8_t { Null, Boolean, Unsigned, Negative, Float, String, Array, Object };
  using Array = std::vector<JsonValue>;
  // Ascending by key bytes, each key once.
  using Object = std::vector<JsonMember>;

  JsonValue() = default;
  JsonValue(std::nullptr_t) {}                                    // NOLINT: null stands for itself
  JsonValue(bool value) : data_(value) {}                         // NOLINT: as do the scalars below
  JsonValue(double value) : data_(value) {}                       // NOLINT
  JsonValue(std::string text) : data_(std::move(text)) {}         // NOLINT
  JsonValue(std::string_view text) : data_(std::string(text)) {}  // NOLINT
  JsonValue(const char* text) : data_(std::string(text)) {}       // NOLINT
  // An integer: Negative below zero, Unsigned otherwise.
  template <std::integral I>
    requires(!std::same_as<I, bool> && !std::same_as<I, char>)
  JsonValue(I value) : data_(integer(value)) {}  // NOLINT

  static JsonValue array(Array elements = {});
  // Members in any order; a key given twice keeps its last value.
  static JsonValue object(std::vector<JsonMember> members = {});

  JsonValue(const JsonValue& other);
  JsonValue(JsonValue&& other) noexcept;
  JsonValue& operator=(const JsonValue& other);
  JsonValue& operator=(JsonValue&& other) noexcept;
  ~JsonValue();

  Kind kind() const { return static_cast<Kind>(data_.index()); }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_boolean() const { return kind() == Kind::Boolean; }
  // A number written without fraction or exponent from 0 to 2^64 - 1 ("-0" included).
  bool is_unsigned() const { return kind() == Kind::Unsigned; }
  // Unsigned, or a number written without fraction or exponent from -2^63 to -1.
  bool is_integer() const { return kind() == Kind::Unsigned || kind() == Kind::Negative; }
  bool is_number() const { return is_integer() || kind() == Kind::Float; }
  bool is_string() const { return kind() == Kind::String; }
  bool is_array() const { return kind() == Kind::Array; }
  bool is_object() const { return kind() == Kind::Object; }

  // Each reads its own kind and gives false, 0 or empty for any other.
  bool boolean() const;
  std::uint64_t unsigned_value() const;
  std::int64_t negative_value() const;
  // Any number as the nearest double.
  double number() const;
  const std::string& string() const;
  const Array& elements() const;
  const Object& members() const;
  // Elements of an array or members of an object; 0 for anything else.
  std::size_t size() const;

  // The member with this key, of an object that has one.
  const JsonValue* find(std::string_view key) const;
  JsonValue* find(std::string_view key);
  bool contains(std::string_view key) const { return find(key) != nullptr; }

  // Changes: a value of another kind becomes an empty array or object first.
  void push_back(JsonValue element);
  // Puts the member in its place (replacing one with the same key) and gives its value.
  JsonValue& set(std::string_view key, JsonValue value);
  // Whether there was such a member.
  bool erase(std::string_view key);

  friend bool operator==(const JsonValue& a, const JsonValue& b);

 private:
  // Moves every child into `into` and leaves the array or object empty.
  void release_children(std::vector<JsonValue>& into);

  using Storage = std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string, Array, Object>;

  template <class I>
  static Storage integer(I value) {
    if constexpr (std::is_signed_v<I>) {
      if (value < 0) return Storage(std::in_place_type<std::int64_t>, value);
    }
    return Storage(std::in_place_type<std::uint64_t>, static_cast<std::uint64_t>(value));
  }

  Storage data_;
};

struct JsonMember {
  std::string key;
  JsonValue value;
  friend bool operator==(const JsonMember&, const JsonMember&) = default;
};

// Reads one whole text with the strict reader (records/json_document.h): at most 128 levels of
// nesting, each key once per object, nothing but white space after the value. A number too
// small for a double reads as its zero or subnormal, as ECMAScript reads it.
RecordResult<JsonValue> parse_json_value(std::string_view text);

// A record member that holds whatever JSON value stood there (null included).
RecordResult<void> read_json(JsonView value, JsonValue& out);
void write_json_value_member(JsonWriter& writer, const JsonValue& value);
template <std::same_as<JsonValue> T>
void write_json(JsonWriter& writer, const T& value) {
  write_json_value_member(writer, value);
}

}  // namespace zel::records
