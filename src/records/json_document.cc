#include "records/json_document.h"

#include <algorithm>
#include <limits>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

namespace zel::records {
namespace {

// How a secret read from JSON text is kept out of memory that is not wiped:
// - The caller holds the text (a response body, a command argument) in a SecureBuffer;
//   parsing reads it in place.
// - The parser decodes each string into one reused buffer of this string type. Its
//   allocator wipes a block before the heap gets it back, so a buffer outgrown by a long
//   string leaves nothing behind, and the builder wipes the decoded bytes as soon as it
//   has copied them into the document.
// - The document keeps every string in one SecureBuffer; record readers copy secret
//   fields from there straight into SecureString.
// What we cannot reach: the library's lexer also copies the raw bytes of the token it is
// scanning into a private std::vector<char>, kept for its own error messages. That copy
// is overwritten from its start by every later token and freed without wiping when the
// parse ends; on a syntax error the library's exception text quotes the same token
// (describe() below never passes it on). Closing that gap would mean a lexer of our own.
using WipingString = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;
using StrictJson = nlohmann::basic_json<std::map, std::vector, WipingString>;

std::string position_text(std::string_view text, std::size_t position) {
  position = std::min(position, text.size());
  const std::string_view before = text.substr(0, position);
  const std::size_t line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
  const std::size_t line_start = before.rfind('\n');
  const std::size_t column = line_start == std::string_view::npos ? position : position - line_start - 1;
  return " at line " + std::to_string(line) + ", column " + std::to_string(column);
}

}  // namespace

// Builds a JsonDocument from the parser's events, refusing what the parser itself lets
// through: nesting deeper than kMaxJsonDepth and a key given twice in one object.
class DocumentBuilder {
 public:
  using number_integer_t = StrictJson::number_integer_t;
  using number_unsigned_t = StrictJson::number_unsigned_t;
  using number_float_t = StrictJson::number_float_t;
  using string_t = StrictJson::string_t;
  using binary_t = StrictJson::binary_t;

  explicit DocumentBuilder(std::string_view input) : input_(input) {
    // Unescaped strings are never longer than their text, so the string store never
    // reallocates while reading text.
    doc_.strings_.reserve(input.size());
    doc_.nodes_.reserve(input.size() / 16 + 1);
  }

  bool null() { return add(JsonKind::Null); }
  bool boolean(bool value) { return add(JsonKind::Boolean, value ? 1 : 0); }
  bool number_unsigned(number_unsigned_t value) { return add(JsonKind::Unsigned, value); }
  bool number_integer(number_integer_t value) {
    // Only "-0" and negative integers arrive here; "-0" reads as 0.
    if (value == 0) return add(JsonKind::Unsigned, 0);
    return add(JsonKind::Negative, static_cast<std::uint64_t>(value));
  }
  bool number_float(number_float_t, const string_t& written) {
    // An integer beyond 64 bits also arrives here; it is still an integer, only out of
    // range, which readers report differently from a fraction or an exponent.
    const bool integral = written.find_first_of(".eE") == string_t::npos;
    if (!add(integral ? JsonKind::OutOfRangeInteger : JsonKind::Float)) return false;
    set_text(doc_.nodes_.back(), written);
    return true;
  }
  // Only the binary formats call this overload; it exists so they compile.
  template <class S>
    requires std::same_as<S, std::string>
  bool number_float(number_float_t, const S&) {
    return false;
  }
  bool string(string_t& value) {
    add_string(value);
    wipe(value);
    return true;
  }
  bool binary(binary_t&) { return false; }

  bool start_object(std::size_t) { return open(JsonKind::Object); }
  bool key(string_t& key) {
    add_key(key);
    wipe(key);
    return true;
  }
  bool end_object() {
    const std::uint32_t index = open_.back();
    if (auto duplicate = find_duplicate_key(index)) {
      error_ = duplicate_field(*duplicate);
      return false;
    }
    return close();
  }
  bool start_array(std::size_t) { return open(JsonKind::Array); }
  bool end_array() { return close(); }

  bool parse_error(std::size_t position, const std::string& last_token, const nlohmann::detail::exception& ex) {
    if (complete_) {
      error_ = RecordError{RecordErrorKind::TrailingCharacters, "trailing characters"};
    } else {
      error_ = RecordError{RecordErrorKind::Syntax, describe(ex, last_token) + position_text(input_, position)};
    }
    return false;
  }

  // Copies a parsed value, depth first, through the same checks as text.
  bool walk(const JsonValue& value) {
    switch (value.type()) {
      case JsonValue::value_t::null:
        return null();
      case JsonValue::value_t::boolean:
        return boolean(value.get<bool>());
      case JsonValue::value_t::number_unsigned:
        return add(JsonKind::Unsigned, value.get<std::uint64_t>());
      case JsonValue::value_t::number_integer: {
        const auto number = value.get<std::int64_t>();
        return add(number < 0 ? JsonKind::Negative : JsonKind::Unsigned, static_cast<std::uint64_t>(number));
      }
      case JsonValue::value_t::number_float:
        add(JsonKind::Float);
        set_text(doc_.nodes_.back(), value.dump());
        return true;
      case JsonValue::value_t::string:
        add_string(value.get_ref<const std::string&>());
        return true;
      case JsonValue::value_t::array:
        if (!open(JsonKind::Array)) return false;
        for (const JsonValue& element : value.get_ref<const JsonValue::array_t&>())
          if (!walk(element)) return false;
        return close();
      case JsonValue::value_t::object:
        if (!open(JsonKind::Object)) return false;
        for (const auto& [key, member] : value.get_ref<const JsonValue::object_t&>()) {
          add_key(key);
          if (!walk(member)) return false;
        }
        return close();
      case JsonValue::value_t::binary:
      case JsonValue::value_t::discarded:
        break;
    }
    error_ = RecordError{RecordErrorKind::InvalidType, "invalid type: bytes, expected a JSON value"};
    return false;
  }

  RecordResult<JsonDocument> finish(bool parsed) && {
    if (error_) return unexpected(std::move(*error_));
    if (!parsed) return unexpected(RecordError{RecordErrorKind::Syntax, "syntax error"});
    return std::move(doc_);
  }

 private:
  static void wipe(string_t& value) { secure_wipe(value.data(), value.size()); }

  // The library's text names the line and column, says what went wrong and quotes the
  // token it stopped at, which may be part of a secret. Keep the description, never the
  // quote (the position is added by the caller).
  static std::string describe(const nlohmann::detail::exception& ex, std::string_view last_token) {
    if (ex.id == 406) return "number out of range";
    std::string_view what = ex.what();
    if (auto p = what.find("] "); p != std::string_view::npos) what.remove_prefix(p + 2);
    if (what.starts_with("parse error")) {
      if (auto p = what.find(": "); p != std::string_view::npos) what.remove_prefix(p + 2);
    }
    constexpr std::string_view kQuoteStart = "; last read: '";
    const std::size_t quote = what.find(kQuoteStart);
    if (quote == std::string_view::npos) return std::string(what);
    std::string message(what.substr(0, quote));
    const std::size_t after = quote + kQuoteStart.size() + last_token.size() + 1;
    if (after <= what.size()) message += what.substr(after);
    return message;
  }

  std::uint32_t store(std::string_view bytes) {
    const auto offset = static_cast<std::uint32_t>(doc_.strings_.size());
    doc_.strings_.append(bytes);
    return offset;
  }
  void add_string(std::string_view text) {
    add(JsonKind::String);
    set_text(doc_.nodes_.back(), text);
  }
  void add_key(std::string_view key) {
    pending_key_offset_ = store(key);
    pending_key_size_ = static_cast<std::uint32_t>(key.size());
  }
  void set_text(detail::JsonNode& node, std::string_view bytes) {
    node.text_offset = store(bytes);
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
    } else if (kind != JsonKind::Array && kind != JsonKind::Object) {
      complete_ = true;
    }
    return true;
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
    doc_.nodes_[open_.back()].end = static_cast<std::uint32_t>(doc_.nodes_.size());
    open_.pop_back();
    if (open_.empty()) complete_ = true;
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

  std::string_view input_;
  std::optional<RecordError> error_;
  JsonDocument doc_;
  std::vector<std::uint32_t> open_;
  std::vector<std::string_view> keys_;
  std::uint32_t pending_key_offset_ = 0;
  std::uint32_t pending_key_size_ = 0;
  bool complete_ = false;
};

RecordResult<JsonDocument> JsonDocument::parse(std::string_view text) {
  if (text.size() >= std::numeric_limits<std::uint32_t>::max())
    return unexpected(RecordError{RecordErrorKind::Syntax, "syntax error - input too large"});
  // The library would skip a byte order mark; JSON text has none.
  if (text.starts_with("\xEF\xBB\xBF"))
    return unexpected(RecordError{RecordErrorKind::Syntax,
                                  "syntax error while parsing value - byte order mark" + position_text(text, 1)});
  DocumentBuilder builder(text);
  const bool parsed = StrictJson::sax_parse(text.data(), text.data() + text.size(), &builder,
                                            nlohmann::json::input_format_t::json, /*strict=*/true,
                                            /*ignore_comments=*/false);
  return std::move(builder).finish(parsed);
}

RecordResult<JsonDocument> JsonDocument::from_value(const JsonValue& value) {
  DocumentBuilder builder({});
  const bool copied = builder.walk(value);
  return std::move(builder).finish(copied);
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
