// The strict JSON reader: text (or an already parsed value) becomes a small read-only
// tree that keeps key order, number kinds and the written form of numbers. Record
// readers walk it through JsonView. A document is immutable once built: any number of
// threads may read it; build and destroy it on one.
//
// Secrets: the reader scans the caller's text in place and decodes every string straight
// into the document's one wiping buffer; it keeps no other copy of any token.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string_view>
#include <vector>

#include "core/secure_buffer.h"
#include "records/json_value.h"
#include "records/record_error.h"

namespace zel::records {

// Nesting of arrays and objects that the reader accepts.
inline constexpr std::size_t kMaxJsonDepth = 128;

// The double a JSON number's text stands for, as ECMAScript reads it: the nearest double,
// so a number below the smallest subnormal is a zero of its sign. None for text that is
// not a number and for a number past the largest double.
std::optional<double> json_number_value(std::string_view written);

enum class JsonKind : std::uint8_t {
  Null,
  Boolean,
  Unsigned,           // an integer from 0 to 2^64 - 1 ("-0" included)
  Negative,           // an integer from -2^63 to -1
  OutOfRangeInteger,  // an integer outside both; only its text is kept
  Float,              // a number with a fraction or an exponent; only its text is kept
  String,
  Array,
  Object,
};

namespace detail {
// Laid out flat in reading order: a node's children follow it, and `end` is the index
// just past its last descendant, so skipping a subtree is one step.
struct JsonNode {
  std::uint64_t number = 0;  // Unsigned and Negative values (two's complement), Boolean 0/1
  std::uint32_t key_offset = 0;
  std::uint32_t key_size = 0;
  std::uint32_t text_offset = 0;
  std::uint32_t text_size = 0;  // for Array and Object: the number of children
  std::uint32_t end = 0;
  JsonKind kind = JsonKind::Null;
};
}  // namespace detail

class JsonDocument;

// A value inside a JsonDocument. Cheap to copy; valid while its document lives.
class JsonView {
 public:
  JsonKind kind() const;
  bool is_null() const { return kind() == JsonKind::Null; }
  // How error texts name this value's type: "null", "boolean", "integer",
  // "floating point", "string", "sequence" or "map".
  std::string_view type_word() const;

  bool boolean() const;
  std::uint64_t unsigned_value() const;
  std::int64_t negative_value() const;
  // The text of a String, or the written form of an OutOfRangeInteger or Float.
  std::string_view text() const;

  // Arrays and objects: the number of elements or members.
  std::size_t size() const;
  // An object member's key (unescaped); empty for anything else.
  std::string_view key() const;
  // The member with this key, if the object has one.
  std::optional<JsonView> find(std::string_view key) const;

  // Elements of an array or members of an object, in the order they were read.
  class Iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = JsonView;
    using difference_type = std::ptrdiff_t;
    Iterator() = default;
    Iterator(const JsonDocument* doc, std::uint32_t index) : doc_(doc), index_(index) {}
    JsonView operator*() const { return JsonView(doc_, index_); }
    Iterator& operator++();
    Iterator operator++(int) {
      Iterator old = *this;
      ++*this;
      return old;
    }
    bool operator==(const Iterator& other) const { return index_ == other.index_; }

   private:
    const JsonDocument* doc_ = nullptr;
    std::uint32_t index_ = 0;
  };
  struct Children {
    Iterator first, last;
    Iterator begin() const { return first; }
    Iterator end() const { return last; }
  };
  Children children() const;

 private:
  friend class JsonDocument;
  JsonView(const JsonDocument* doc, std::uint32_t index) : doc_(doc), index_(index) {}
  const detail::JsonNode& node() const;

  const JsonDocument* doc_;
  std::uint32_t index_;
};

class JsonDocument {
 public:
  // Reads one whole JSON text: RFC 8259 in UTF-8 with no byte order mark, white space
  // only as space, tab, line feed and carriage return, no raw control characters or
  // lone surrogates in strings, at most 128 levels of nesting, no key twice in one
  // object, no number past the range of a double, and nothing but white space after the
  // value: every byte of the text counts, a NUL included.
  static RecordResult<JsonDocument> parse(std::string_view text);
  // Copies a parsed value (its objects already hold each key once, in byte order).
  static RecordResult<JsonDocument> from_value(const JsonValue& value);

  JsonDocument(JsonDocument&&) noexcept = default;
  JsonDocument& operator=(JsonDocument&&) noexcept = default;

  JsonView root() const { return JsonView(this, 0); }

 private:
  friend class JsonView;
  friend class DocumentBuilder;
  JsonDocument() = default;

  std::vector<detail::JsonNode> nodes_;
  SecureBuffer strings_;  // keys, strings and number texts, back to back
};

inline const detail::JsonNode& JsonView::node() const { return doc_->nodes_[index_]; }
inline JsonKind JsonView::kind() const { return node().kind; }
inline bool JsonView::boolean() const { return node().number != 0; }
inline std::uint64_t JsonView::unsigned_value() const { return node().number; }
inline std::int64_t JsonView::negative_value() const {
  return static_cast<std::int64_t>(node().number);
}
inline std::size_t JsonView::size() const { return node().text_size; }

inline JsonView::Iterator& JsonView::Iterator::operator++() {
  index_ = doc_->nodes_[index_].end;
  return *this;
}

}  // namespace zel::records
