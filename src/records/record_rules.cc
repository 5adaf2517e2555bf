/*
 * Carries out the checks shared by acceptance rules and words their errors from the record's name
 * and fixed or given rule text.
 */
#include "records/record_rules.h"

#include <algorithm>
#include <string>

namespace zel::records {

RecordError not_acceptable(std::string_view record, std::string_view rule) {
  std::string message(record);
  message.append(" not acceptable: ").append(rule);
  return {RecordErrorKind::InvalidValue, std::move(message)};
}

RecordResult<std::string> within_size_limit(RecordResult<std::string> text, std::size_t limit,
                                            std::string_view record) {
  // An earlier failure skips the check and is returned unchanged; exactly limit bytes still pass.
  if (text && text->size() > limit) {
    std::string message(record);
    message.append(" text exceeds its size limit");
    return unexpected(RecordError{RecordErrorKind::InvalidLength, std::move(message)});
  }
  return text;
}

bool is_visible_ascii(std::string_view text, std::size_t min, std::size_t max) {
  // Bytes from 0x80 up fail whether char is signed (negative) or unsigned (above 0x7E).
  return text.size() >= min && text.size() <= max &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x21 && c <= 0x7E; });
}

}  // namespace zel::records
