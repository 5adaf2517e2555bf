/*
 * Checks that a JSON value is the channel prefix followed by a decimal number and returns that
 * number, or else an error text.
 */
#include "lib/channel_argument.h"

#include <charconv>

#include "records/json_record.h"

namespace zel::lib {

Result<std::uint64_t, std::string> channel_id_of(records::JsonView value) {
  if (value.kind() != records::JsonKind::String) return unexpected(records::invalid_type(value, "a channel").message);
  const std::string_view text = value.text();
  std::uint64_t id = 0;
  const char* digits = text.data() + kChannelPrefix.size();
  const char* end = text.data() + text.size();
  // Parsing must stop exactly at the end: "__CHANNEL__:42" gives 42, while "__CHANNEL__:42x" stops
  // at the x and is refused.
  if (!text.starts_with(kChannelPrefix) || digits == end || std::from_chars(digits, end, id).ptr != end)
    return unexpected(records::invalid_value(value, "a channel").message);
  return id;
}

}  // namespace zel::lib
