// A channel argument as the page sends it: the text "__CHANNEL__:<id>", where the id names the
// page's callback that receives the channel's pushes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"
#include "records/json_document.h"

namespace zel::lib {

inline constexpr std::string_view kChannelPrefix = "__CHANNEL__:";

// The callback id; the argument error text when the value is no channel.
Result<std::uint64_t, std::string> channel_id_of(records::JsonView value);

}  // namespace zel::lib
