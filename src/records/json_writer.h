// The JSON writer. Its bytes are what signatures and digests are taken over, so the
// form is fixed: no white space (or the two-space indented form), keys in the order
// they are written, strings escaped only where JSON requires it (\" \\ \b \t \n \f \r
// and \u00xx in lower case for other control characters), everything else raw UTF-8.
// One writer per text; not shared between threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/secure_buffer.h"
#include "records/json_value.h"
#include "records/record_error.h"

namespace zel::records {

class JsonWriter {
 public:
  enum class Style {
    Compact,
    // Each member and element on its own line, two spaces per level, ": " after a key;
    // an empty object or array stays "{}" or "[]".
    Indented,
  };

  explicit JsonWriter(Style style = Style::Compact) : style_(style) {}
  // A text of at most max_bytes, written into storage reserved for it up front; a write
  // that would pass the limit writes nothing and fails the text.
  JsonWriter(Style style, std::size_t max_bytes);

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  void key(std::string_view key);
  void string(std::string_view text);
  void unsigned_integer(std::uint64_t value);
  void boolean(bool value);
  void null();
  // A parsed value; its objects come out with their keys in ascending byte order.
  void value(const JsonValue& value);

  // Records the first failure; the text is then never handed out.
  void fail(RecordError error);
  bool failed() const { return error_.has_value(); }

  RecordResult<std::string> take_text() &&;
  // For texts that carry secrets: the bytes never leave wiping storage.
  RecordResult<SecureBuffer> take_secure() &&;

 private:
  void open(char bracket);
  void close(char bracket);
  void before_value();
  void new_line();
  void raw(std::string_view bytes);
  void escaped(std::string_view text);

  SecureBuffer out_;
  Style style_;
  std::vector<bool> has_items_;  // one entry per open array or object
  bool after_key_ = false;
  std::optional<RecordError> error_;
  std::size_t max_bytes_ = SIZE_MAX;
};

}  // namespace zel::records
