/*
 * Non-template helpers for the record templates: length-error wording and the member order for
 * KeyOrder::ByteOrder.
 */
#include "records/json_record.h"

#include <algorithm>


namespace zel::records {

namespace detail {

std::string with_elements(std::string_view expected, std::size_t count) {
  std::string text(expected);
  text.append(" with ").append(std::to_string(count)).append(count == 1 ? " element" : " elements");
  return text;
}

std::vector<JsonView> members_in_byte_order(JsonView object) {
  std::vector<JsonView> members(object.children().begin(), object.children().end());
  // Characters compare as unsigned bytes, so non-ASCII keys follow ASCII ones; unique keys leave
  // no ties.
  std::sort(members.begin(), members.end(), [](const JsonView& a, const JsonView& b) { return a.key() < b.key(); });
  return members;
}

}  // namespace detail

}  // namespace zel::records
