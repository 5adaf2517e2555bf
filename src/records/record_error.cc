/*
 * Builds record errors, pairing a kind with a message put together from fixed words, key names and
 * the reader's description of what it wanted. Type and value errors describe the input by its type
 * word alone. The helpers quote names, list the expected ones and join the pieces.
 */
#include "records/record_error.h"

#include "records/json_document.h"

namespace zel::records {
namespace {

std::string quoted(std::string_view name) {
  std::string text;
  text.reserve(name.size() + 2);
  text += '`';
  text += name;
  text += '`';
  return text;
}

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string name_list(std::span<const std::string_view> names) {
  if (names.size() == 1) return quoted(names[0]);
  if (names.size() == 2) return quoted(names[0]) + " or " + quoted(names[1]);
  std::string text = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    // The separator goes before every name but the first, so none trails.
    if (i != 0) text += ", ";
    text += quoted(names[i]);
  }
  return text;
}

// The views may point into temporaries, such as the results of quoted or std::to_string, because
// those live until the call's full expression ends; the returned string owns its bytes.
std::string joined(std::string_view a, std::string_view b, std::string_view c, std::string_view d) {
  std::string text;
  text.reserve(a.size() + b.size() + c.size() + d.size());
  text.append(a).append(b).append(c).append(d);
  return text;
}

}  // namespace

RecordError invalid_type(const JsonView& got, std::string_view expected) {
  return {RecordErrorKind::InvalidType, joined("invalid type: ", got.type_word(), ", expected ", expected)};
}

RecordError invalid_value(const JsonView& got, std::string_view expected) {
  return {RecordErrorKind::InvalidValue, joined("invalid value: ", got.type_word(), ", expected ", expected)};
}

RecordError invalid_length(std::size_t length, std::string_view expected) {
  // Length 2 with "map with a single key" gives "invalid length 2, expected map with a single
  // key".
  return {RecordErrorKind::InvalidLength, joined("invalid length ", std::to_string(length), ", expected ", expected)};
}

RecordError unknown_field(std::string_view key, std::span<const std::string_view> expected) {
  // An empty list is handled here because name_list would return a bare "one of ". Key `x` against
  // `a` and `b` gives "unknown field `x`, expected `a` or `b`".
  return {RecordErrorKind::UnknownField,
          joined("unknown field ", quoted(key), ", ",
                 expected.empty() ? std::string("there are no fields") : "expected " + name_list(expected))};
}

RecordError unknown_variant(std::span<const std::string_view> expected) {
  // The variant that was given is not repeated: it is text from outside.
  return {RecordErrorKind::UnknownVariant, "unknown variant, expected " + name_list(expected)};
}

RecordError missing_field(std::string_view key) {
  return {RecordErrorKind::MissingField, "missing field " + quoted(key)};
}

RecordError duplicate_field(std::string_view key) {
  return {RecordErrorKind::DuplicateField, "duplicate field " + quoted(key)};
}

}  // namespace zel::records
