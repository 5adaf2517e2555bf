#include "records/json_document.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>

#include "core/utf8.h"
#include "records/ascii.h"
#include "records/json_writer.h"

namespace zel::records {
namespace {

// How a secret read from JSON text is kept out of memory that is not wiped:
// - The caller holds the text (a response body, a command argument) in a SecureBuffer;
//   the reader below scans it in place and never copies a token anywhere else.
// - Strings and keys are decoded straight into the document's one SecureBuffer, which is
//   reserved at the size of the text up front (a decoded string is never longer than its
//   text), so it never reallocates and leaves no old copy behind.
// - Record readers copy secret fields from there straight into SecureString.
// The only other memory the reader fills is the node table, which holds offsets, sizes
// and integers, never text.

// " at line L, column C" for the byte at `position` (0-based; the text's size for its end).
std::string position_text(std::string_view text, std::size_t position) {
  position = std::min(position, text.size());
  const std::string_view before = text.substr(0, position);
  const std::size_t line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
  const std::size_t line_start = before.rfind('\n');
  const std::size_t column = line_start == std::string_view::npos ? position + 1 : position - line_start;
  return " at line " + std::to_string(line) + ", column " + std::to_string(column);
}

bool is_white_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Whether a number text that does not fit a double lies below the smallest one rather than
// above the largest: the power of ten of its first significant digit decides.
bool is_below_double_range(std::string_view written) {
  if (written.starts_with('-')) written.remove_prefix(1);
  const std::size_t exponent_at = written.find_first_of("eE");
  const std::string_view mantissa = written.substr(0, exponent_at);
  const std::size_t point = std::min(mantissa.find('.'), mantissa.size());
  // The position of the first significant digit relative to the decimal point: 1 for
  // "5", 0 for "0.5", -2 for "0.005".
  std::int64_t magnitude = 0;
  bool significant = false;
  for (std::size_t i = 0; i < mantissa.size() && !significant; ++i) {
    if (mantissa[i] == '.' || mantissa[i] == '0') continue;
    significant = true;
    magnitude = i < point ? static_cast<std::int64_t>(point - i) : -static_cast<std::int64_t>(i - point - 1);
  }
  if (!significant) return true;  // zero is never out of range; kept for completeness
  std::int64_t exponent = 0;
  if (exponent_at != std::string_view::npos) {
    std::string_view digits = written.substr(exponent_at + 1);
    const bool negative = digits.starts_with('-');
    if (digits.starts_with('-') || digits.starts_with('+')) digits.remove_prefix(1);
    // Saturates: an exponent of a million digits is as far out as one of twenty.
    constexpr std::int64_t kFar = std::int64_t{1} << 40;
    for (char c : digits) exponent = std::min(kFar, exponent * 10 + (c - '0'));
    if (negative) exponent = -exponent;
  }
  return magnitude + exponent <= 0;
}

}  // namespace

std::optional<double> json_number_value(std::string_view written) {
  const char* first = written.data();
  const char* last = first + written.size();
  double value = 0;
  const auto [end, error] = std::from_chars(first, last, value);
  if (end != last || (error != std::errc() && error != std::errc::result_out_of_range)) return std::nullopt;
  if (error == std::errc()) return value;
  // Rounded to the nearest double as ECMAScript reads numbers: below the smallest
  // subnormal that is zero, of the number's sign; above the largest it would be an
  // infinity, which JSON cannot hold.
  if (!is_below_double_range(written)) return std::nullopt;
  return written.starts_with('-') ? -0.0 : 0.0;
}

// Builds a JsonDocument from the reader's events, refusing what
// the grammar alone lets through: nesting deeper than kMaxJsonDepth and a key given
// twice in one object.
class DocumentBuilder {
 public:
  explicit DocumentBuilder(std::size_t text_size) {
    // Unescaped strings are never longer than their text, so the string store never
    // reallocates while reading text.
    doc_.strings_.reserve(text_size);
    doc_.nodes_.reserve(text_size / 16 + 1);
  }

  bool null() { return add(JsonKind::Null); }
  bool boolean(bool value) { return add(JsonKind::Boolean, value ? 1 : 0); }
  bool number(JsonKind kind, std::uint64_t value, std::string_view written) {
    if (!add(kind, value)) return false;
    if (kind == JsonKind::OutOfRangeInteger || kind == JsonKind::Float) set_text(doc_.nodes_.back(), written);
    return true;
  }

  // Strings and keys are appended to the store in pieces as they are decoded; the
  // piece appended last is the one closed by end_string or end_key.
  std::uint32_t begin_piece() const { return static_cast<std::uint32_t>(doc_.strings_.size()); }
  void append(std::string_view bytes) { doc_.strings_.append(bytes); }
  void append_code_point(char32_t code) {
    char bytes[4];
    std::size_t size = 0;
    if (code < 0x80) {
      bytes[size++] = static_cast<char>(code);
    } else if (code < 0x800) {
      bytes[size++] = static_cast<char>(0xC0 | (code >> 6));
      bytes[size++] = static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      bytes[size++] = static_cast<char>(0xE0 | (code >> 12));
      bytes[size++] = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      bytes[size++] = static_cast<char>(0x80 | (code & 0x3F));
    } else {
      bytes[size++] = static_cast<char>(0xF0 | (code >> 18));
      bytes[size++] = static_cast<char>(0x80 | ((code >> 12) & 0x3F));
      bytes[size++] = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      bytes[size++] = static_cast<char>(0x80 | (code & 0x3F));
    }
    append(std::string_view(bytes, size));
    secure_wipe(bytes, sizeof bytes);
  }
  bool end_string(std::uint32_t offset) {
    if (!add(JsonKind::String)) return false;
    doc_.nodes_.back().text_offset = offset;
    doc_.nodes_.back().text_size = begin_piece() - offset;
    return true;
  }
  void end_key(std::uint32_t offset) {
    pending_key_offset_ = offset;
    pending_key_size_ = begin_piece() - offset;
  }

  bool open(JsonKind kind) {
    if (open_.size() == kMaxJsonDepth) {
      error_ = RecordError{RecordErrorKind::RecursionLimitExceeded, "recursion limit exceeded"};
      return false;
    }
    add(kind);
    open_.push_back(static_cast<std::uint32_t>(doc_.nodes_.size() - 1));
    return true;
  }
  bool close() {
    const std::uint32_t index = open_.back();
    if (doc_.nodes_[index].kind == JsonKind::Object) {
      if (auto duplicate = find_duplicate_key(index)) {
        error_ = duplicate_field(*duplicate);
        return false;
      }
    }
    doc_.nodes_[index].end = static_cast<std::uint32_t>(doc_.nodes_.size());
    open_.pop_back();
    return true;
  }

  void fail(RecordError error) {
    if (!error_) error_ = std::move(error);
  }

  RecordResult<JsonDocument> finish(bool complete) && {
    if (error_) return unexpected(std::move(*error_));
    if (!complete) return unexpected(RecordError{RecordErrorKind::Syntax, "syntax error"});
    return std::move(doc_);
  }

 private:
  void set_text(detail::JsonNode& node, std::string_view bytes) {
    node.text_offset = begin_piece();
    append(bytes);
    node.text_size = static_cast<std::uint32_t>(bytes.size());
  }

  bool add(JsonKind kind, std::uint64_t number = 0) {
    const auto index = static_cast<std::uint32_t>(doc_.nodes_.size());
    detail::JsonNode& node = doc_.nodes_.emplace_back();
    node.kind = kind;
    node.number = number;
    node.end = index + 1;
    if (!open_.empty()) {
      detail::JsonNode& parent = doc_.nodes_[open_.back()];
      ++parent.text_size;
      if (parent.kind == JsonKind::Object) {
        node.key_offset = pending_key_offset_;
        node.key_size = pending_key_size_;
      }
    }
    return true;
  }

  std::optional<std::string> find_duplicate_key(std::uint32_t object) {
    const detail::JsonNode& node = doc_.nodes_[object];
    if (node.text_size < 2) return std::nullopt;
    keys_.clear();
    for (std::uint32_t i = object + 1; i < doc_.nodes_.size(); i = doc_.nodes_[i].end)
      keys_.push_back(doc_.strings_.view().substr(doc_.nodes_[i].key_offset, doc_.nodes_[i].key_size));
    if (keys_.size() <= 8) {
      for (std::size_t i = 0; i < keys_.size(); ++i)
        for (std::size_t j = i + 1; j < keys_.size(); ++j)
          if (keys_[i] == keys_[j]) return std::string(keys_[j]);
      return std::nullopt;
    }
    std::sort(keys_.begin(), keys_.end());
    if (auto it = std::adjacent_find(keys_.begin(), keys_.end()); it != keys_.end()) return std::string(*it);
    return std::nullopt;
  }

  std::optional<RecordError> error_;
  JsonDocument doc_;
  std::vector<std::uint32_t> open_;
  std::vector<std::string_view> keys_;
  std::uint32_t pending_key_offset_ = 0;
  std::uint32_t pending_key_size_ = 0;
};

namespace {

// The strict reader: RFC 8259 grammar over the caller's bytes, read in place. It stops
// at the first fault with a text that says what was wrong and where, never what stood
// there. Every byte of the text counts: the end is the text's size, not a NUL.
class TextReader {
 public:
  TextReader(std::string_view text, DocumentBuilder& builder) : text_(text), builder_(builder) {}

  bool read() {
    skip_white_space();
    if (!value()) return false;
    skip_white_space();
    if (pos_ != text_.size()) {
      builder_.fail(RecordError{RecordErrorKind::TrailingCharacters, "trailing characters"});
      return false;
    }
    return true;
  }

 private:
  bool fail(std::string_view what, std::size_t at) {
    builder_.fail(RecordError{RecordErrorKind::Syntax, std::string(what) + position_text(text_, at)});
    return false;
  }
  bool at_end() const { return pos_ == text_.size(); }
  char peek() const { return text_[pos_]; }
  void skip_white_space() {
    while (!at_end() && is_white_space(peek())) ++pos_;
  }

  bool value() {
    if (at_end()) return fail("EOF while parsing a value", pos_);
    switch (peek()) {
      case '{':
        return object();
      case '[':
        return array();
      case '"': {
        ++pos_;
        const std::uint32_t offset = builder_.begin_piece();
        return string() && builder_.end_string(offset);
      }
      case 't':
        return literal("true") && builder_.boolean(true);
      case 'f':
        return literal("false") && builder_.boolean(false);
      case 'n':
        return literal("null") && builder_.null();
      default:
        if (peek() == '-' || is_digit(peek())) return number();
        return fail("expected value", pos_);
    }
  }

  bool literal(std::string_view word) {
    for (char c : word) {
      if (at_end()) return fail("EOF while parsing a value", pos_);
      if (peek() != c) return fail("expected ident", pos_);
      ++pos_;
    }
    return true;
  }

  bool array() {
    if (!builder_.open(JsonKind::Array)) return false;
    ++pos_;
    skip_white_space();
    if (!at_end() && peek() == ']') {
      ++pos_;
      return builder_.close();
    }
    for (;;) {
      if (!value()) return false;
      skip_white_space();
      if (at_end()) return fail("EOF while parsing a list", pos_);
      if (peek() == ']') {
        ++pos_;
        return builder_.close();
      }
      if (peek() != ',') return fail("expected `,` or `]`", pos_);
      ++pos_;
      skip_white_space();
    }
  }

  bool object() {
    if (!builder_.open(JsonKind::Object)) return false;
    ++pos_;
    skip_white_space();
    if (!at_end() && peek() == '}') {
      ++pos_;
      return builder_.close();
    }
    for (;;) {
      if (at_end()) return fail("EOF while parsing an object", pos_);
      if (peek() != '"') return fail("key must be a string", pos_);
      ++pos_;
      const std::uint32_t offset = builder_.begin_piece();
      if (!string()) return false;
      builder_.end_key(offset);
      skip_white_space();
      if (at_end()) return fail("EOF while parsing an object", pos_);
      if (peek() != ':') return fail("expected `:`", pos_);
      ++pos_;
      skip_white_space();
      if (!value()) return false;
      skip_white_space();
      if (at_end()) return fail("EOF while parsing an object", pos_);
      if (peek() == '}') {
        ++pos_;
        return builder_.close();
      }
      if (peek() != ',') return fail("expected `,` or `}`", pos_);
      ++pos_;
      skip_white_space();
    }
  }

  // The rest of a string after its opening quotation mark, decoded into the store.
  bool string() {
    for (;;) {
      const std::size_t run = pos_;
      while (!at_end()) {
        const auto c = static_cast<unsigned char>(peek());
        if (c == '"' || c == '\\' || c < 0x20) break;
        if (c < 0x80) {
          ++pos_;
        } else if (!next_code_point(text_, pos_)) {
          return fail("invalid UTF-8 in a string", pos_);
        }
      }
      builder_.append(text_.substr(run, pos_ - run));
      if (at_end()) return fail("EOF while parsing a string", pos_);
      const char c = peek();
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c != '\\') return fail("control character (\\u0000-\\u001F) found while parsing a string", pos_);
      if (!escape()) return false;
    }
  }

  bool escape() {
    const std::size_t start = pos_;
    ++pos_;
    if (at_end()) return fail("EOF while parsing a string", pos_);
    const char c = peek();
    ++pos_;
    switch (c) {
      case '"':
      case '\\':
      case '/':
        builder_.append(std::string_view(&c, 1));
        return true;
      case 'b':
        builder_.append("\b");
        return true;
      case 'f':
        builder_.append("\f");
        return true;
      case 'n':
        builder_.append("\n");
        return true;
      case 'r':
        builder_.append("\r");
        return true;
      case 't':
        builder_.append("\t");
        return true;
      case 'u':
        break;
      default:
        return fail("invalid escape", start);
    }
    auto unit = hex_unit();
    if (!unit) return false;
    char32_t code = *unit;
    if (code >= 0xDC00 && code <= 0xDFFF) return fail("lone trailing surrogate in hex escape", start);
    if (code >= 0xD800 && code <= 0xDBFF) {
      if (text_.substr(pos_, 2) != "\\u") return fail("lone leading surrogate in hex escape", start);
      pos_ += 2;
      auto low = hex_unit();
      if (!low) return false;
      if (*low < 0xDC00 || *low > 0xDFFF) return fail("lone leading surrogate in hex escape", start);
      code = 0x10000 + ((code - 0xD800) << 10) + (*low - 0xDC00);
    }
    builder_.append_code_point(code);
    return true;
  }

  std::optional<char32_t> hex_unit() {
    char32_t unit = 0;
    for (int i = 0; i < 4; ++i) {
      if (at_end()) {
        fail("EOF while parsing a string", pos_);
        return std::nullopt;
      }
      const char c = peek();
      unit <<= 4;
      if (c >= '0' && c <= '9') {
        unit |= static_cast<char32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        unit |= static_cast<char32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        unit |= static_cast<char32_t>(c - 'A' + 10);
      } else {
        fail("invalid escape", pos_);
        return std::nullopt;
      }
      ++pos_;
    }
    return unit;
  }

  bool digits() {
    if (at_end() || !is_digit(peek())) return fail(at_end() ? "EOF while parsing a value" : "invalid number", pos_);
    while (!at_end() && is_digit(peek())) ++pos_;
    return true;
  }

  bool number() {
    const std::size_t start = pos_;
    const bool negative = peek() == '-';
    if (negative) ++pos_;
    if (at_end()) return fail("EOF while parsing a value", pos_);
    if (peek() == '0') {
      ++pos_;
      if (!at_end() && is_digit(peek())) return fail("invalid number", pos_);
    } else if (!digits()) {
      return false;
    }
    bool integral = true;
    if (!at_end() && peek() == '.') {
      integral = false;
      ++pos_;
      if (!digits()) return false;
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      integral = false;
      ++pos_;
      if (!at_end() && (peek() == '+' || peek() == '-')) ++pos_;
      if (!digits()) return false;
    }
    const std::string_view written = text_.substr(start, pos_ - start);
    if (integral) {
      // Up to 2^64 - 1, or down to -2^63; "-0" is 0.
      const std::string_view magnitude_text = written.substr(negative ? 1 : 0);
      std::uint64_t magnitude = 0;
      const auto [end, error] =
          std::from_chars(magnitude_text.data(), magnitude_text.data() + magnitude_text.size(), magnitude);
      const bool fits = error == std::errc() && (!negative || magnitude <= (std::uint64_t{1} << 63));
      if (fits) {
        if (!negative || magnitude == 0) return builder_.number(JsonKind::Unsigned, magnitude, written);
        return builder_.number(JsonKind::Negative, std::uint64_t{0} - magnitude, written);
      }
    }
    // Held as its text; it must still name a number a double can hold.
    if (!json_number_value(written)) return fail("number out of range", pos_ - 1);
    return builder_.number(integral ? JsonKind::OutOfRangeInteger : JsonKind::Float, 0, written);
  }

  std::string_view text_;
  DocumentBuilder& builder_;
  std::size_t pos_ = 0;
};

}  // namespace

RecordResult<JsonDocument> JsonDocument::parse(std::string_view text) {
  if (text.size() >= std::numeric_limits<std::uint32_t>::max())
    return unexpected(RecordError{RecordErrorKind::Syntax, "syntax error - input too large"});
  DocumentBuilder builder(text.size());
  const bool read = TextReader(text, builder).read();
  return std::move(builder).finish(read);
}

RecordResult<JsonDocument> JsonDocument::from_value(const JsonValue& value) {
  // Through text: the writer walks the value without recursion and the reader applies every
  // rule of text to it, the nesting bound included.
  JsonWriter writer;
  writer.value(value);
  auto text = std::move(writer).take_text();
  if (!text) return unexpected(std::move(text).error());
  return parse(*text);
}

std::string_view JsonView::type_word() const {
  switch (kind()) {
    case JsonKind::Null:
      return "null";
    case JsonKind::Boolean:
      return "boolean";
    case JsonKind::Unsigned:
    case JsonKind::Negative:
    case JsonKind::OutOfRangeInteger:
      return "integer";
    case JsonKind::Float:
      return "floating point";
    case JsonKind::String:
      return "string";
    case JsonKind::Array:
      return "sequence";
    case JsonKind::Object:
      return "map";
  }
  return "value";
}

std::string_view JsonView::text() const {
  const detail::JsonNode& n = node();
  if (n.kind != JsonKind::String && n.kind != JsonKind::Float && n.kind != JsonKind::OutOfRangeInteger) return {};
  return doc_->strings_.view().substr(n.text_offset, n.text_size);
}

std::string_view JsonView::key() const {
  const detail::JsonNode& n = node();
  return doc_->strings_.view().substr(n.key_offset, n.key_size);
}

JsonView::Children JsonView::children() const {
  const detail::JsonNode& n = node();
  if (n.kind != JsonKind::Array && n.kind != JsonKind::Object) return {Iterator(doc_, n.end), Iterator(doc_, n.end)};
  return {Iterator(doc_, index_ + 1), Iterator(doc_, n.end)};
}

std::optional<JsonView> JsonView::find(std::string_view wanted) const {
  if (kind() != JsonKind::Object) return std::nullopt;
  for (JsonView member : children())
    if (member.key() == wanted) return member;
  return std::nullopt;
}

}  // namespace zel::records
