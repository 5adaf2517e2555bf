#include "records/json_writer.h"

#include <charconv>
#include <cmath>
#include <string>

namespace zel::records {
namespace {

// Length of the well-formed UTF-8 sequence at p (lead byte 0x80 or above), or 0.
std::size_t utf8_sequence_length(const unsigned char* p, std::size_t available) {
  const unsigned char lead = p[0];
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // range of the first continuation byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;  // no UTF-16 surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  if (available < length) return 0;
  if (p[1] < low || p[1] > high) return 0;
  for (std::size_t i = 2; i < length; ++i)
    if (p[i] < 0x80 || p[i] > 0xBF) return 0;
  return length;
}

// A double as ECMAScript prints a number: the shortest digits that read back to it, in
// plain notation from 1e-6 up to below 1e21 and in exponent form ("1e-7", "1.5e+21")
// outside; a whole number in plain notation gains ".0" so that it still reads as a
// floating-point number.
std::string floating_point_text(double value) {
  if (value == 0) return "0.0";
  std::string text = value < 0 ? "-" : "";
  char scientific[32];
  const auto end =
      std::to_chars(scientific, scientific + sizeof scientific, std::abs(value), std::chars_format::scientific).ptr;
  const std::string_view written(scientific, static_cast<std::size_t>(end - scientific));
  const std::size_t e = written.find('e');
  std::string digits(1, written[0]);
  if (written[1] == '.') digits.append(written.substr(2, e - 2));
  int exponent = 0;
  const std::string_view exponent_text = written.substr(e + 1);
  std::from_chars(exponent_text.data() + (exponent_text[0] == '+' ? 1 : 0), exponent_text.data() + exponent_text.size(),
                  exponent);
  const int k = static_cast<int>(digits.size());
  const int n = exponent + 1;  // the position of the decimal point after the first digit
  if (k <= n && n <= 21) {
    text.append(digits).append(static_cast<std::size_t>(n - k), '0').append(".0");
  } else if (0 < n && n <= 21) {
    text.append(digits, 0, static_cast<std::size_t>(n)).append(".").append(digits, static_cast<std::size_t>(n));
  } else if (-6 < n && n <= 0) {
    text.append("0.").append(static_cast<std::size_t>(-n), '0').append(digits);
  } else {
    text += digits[0];
    if (k > 1) text.append(".").append(digits, 1);
    text.append(n - 1 < 0 ? "e-" : "e+").append(std::to_string(std::abs(n - 1)));
  }
  return text;
}

}  // namespace

JsonWriter::JsonWriter(Style style, std::size_t max_bytes) : out_(max_bytes), style_(style), max_bytes_(max_bytes) {
  // Allocated once, zero-filled, at its final capacity: the text never moves, so no copy of
  // it is left behind in memory that was given back.
  out_.resize(0);
}

void JsonWriter::raw(std::string_view bytes) {
  if (bytes.size() > max_bytes_ - out_.size()) {
    return fail({RecordErrorKind::InvalidLength, "text longer than its limit"});
  }
  out_.append(bytes);
}

void JsonWriter::begin_object() { open('{'); }
void JsonWriter::end_object() { close('}'); }
void JsonWriter::begin_array() { open('['); }
void JsonWriter::end_array() { close(']'); }

void JsonWriter::open(char bracket) {
  before_value();
  raw(std::string_view(&bracket, 1));
  has_items_.push_back(false);
}

void JsonWriter::close(char bracket) {
  const bool had_items = has_items_.back();
  has_items_.pop_back();
  if (had_items) new_line();
  raw(std::string_view(&bracket, 1));
}

void JsonWriter::key(std::string_view key) {
  if (has_items_.back()) raw(",");
  has_items_.back() = true;
  new_line();
  escaped(key);
  raw(style_ == Style::Indented ? ": " : ":");
  after_key_ = true;
}

void JsonWriter::string(std::string_view text) {
  before_value();
  escaped(text);
}

void JsonWriter::unsigned_integer(std::uint64_t value) {
  before_value();
  char digits[20];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  raw(std::string_view(digits, static_cast<std::size_t>(end - digits)));
}

void JsonWriter::boolean(bool value) {
  before_value();
  raw(value ? "true" : "false");
}

void JsonWriter::null() {
  before_value();
  raw("null");
}

void JsonWriter::value(const JsonValue& root) {
  // Walked with a list of the open arrays and objects instead of recursion: the value may have
  // been built by code and nest deeper than any text we read.
  struct Open {
    const JsonValue* container;
    std::size_t next = 0;
  };
  std::vector<Open> open;
  const auto write = [&](const JsonValue& value) {
    switch (value.kind()) {
      case JsonValue::Kind::Null:
        return null();
      case JsonValue::Kind::Boolean:
        return boolean(value.boolean());
      case JsonValue::Kind::Unsigned:
        return unsigned_integer(value.unsigned_value());
      case JsonValue::Kind::Negative:
        // Negative integers only occur in parsed values that came from elsewhere (settings files).
        before_value();
        return raw(std::to_string(value.negative_value()));
      case JsonValue::Kind::Float:
        // So do floating-point numbers; digests are taken over their text, so its form is fixed.
        before_value();
        return raw(floating_point_text(value.number()));
      case JsonValue::Kind::String:
        return string(value.string());
      case JsonValue::Kind::Array:
        begin_array();
        open.push_back({&value});
        return;
      case JsonValue::Kind::Object:
        begin_object();
        open.push_back({&value});
        return;
    }
  };
  write(root);
  while (!open.empty() && !failed()) {
    Open& top = open.back();
    const JsonValue& container = *top.container;
    if (top.next == container.size()) {
      if (container.is_array()) {
        end_array();
      } else {
        end_object();
      }
      open.pop_back();
    } else if (container.is_array()) {
      write(container.elements()[top.next++]);  // may open another level; `top` is not used after
    } else {
      const JsonMember& member = container.members()[top.next++];
      key(member.key);
      write(member.value);
    }
  }
}

void JsonWriter::fail(RecordError error) {
  if (!error_) error_ = std::move(error);
}

RecordResult<std::string> JsonWriter::take_text() && {
  if (error_) return unexpected(std::move(*error_));
  return std::string(out_.view());
}

RecordResult<SecureBuffer> JsonWriter::take_secure() && {
  if (error_) return unexpected(std::move(*error_));
  return std::move(out_);
}

void JsonWriter::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (has_items_.empty()) return;
  if (has_items_.back()) raw(",");
  has_items_.back() = true;
  new_line();
}

void JsonWriter::new_line() {
  if (style_ != Style::Indented) return;
  raw("\n");
  for (std::size_t i = 0; i < has_items_.size(); ++i) raw("  ");
}

void JsonWriter::escaped(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  raw("\"");
  std::size_t plain_start = 0;
  std::size_t i = 0;
  while (i < size) {
    const unsigned char c = bytes[i];
    if (c >= 0x80) {
      // Our reader refuses ill-formed UTF-8, so the writer must never produce it.
      const std::size_t length = utf8_sequence_length(bytes + i, size - i);
      if (length == 0) return fail({RecordErrorKind::Unserializable, "a string is not valid UTF-8"});
      i += length;
      continue;
    }
    if (c >= 0x20 && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    raw(text.substr(plain_start, i - plain_start));
    switch (c) {
      case '"':
        raw("\\\"");
        break;
      case '\\':
        raw("\\\\");
        break;
      case '\b':
        raw("\\b");
        break;
      case '\t':
        raw("\\t");
        break;
      case '\n':
        raw("\\n");
        break;
      case '\f':
        raw("\\f");
        break;
      case '\r':
        raw("\\r");
        break;
      default: {
        const char escape[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        raw(std::string_view(escape, sizeof escape));
      }
    }
    plain_start = ++i;
  }
  raw(text.substr(plain_start));
  raw("\"");
}

}  // namespace zel::records
