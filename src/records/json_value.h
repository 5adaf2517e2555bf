// The parsed JSON value type, without the weight of the library header: objects are
// maps ordered by the bytes of their keys, and a key given twice keeps its last value.
// Used where JSON is built or inspected before it becomes text (support reports,
// runtime history, the accepted-sequence file). Not for secrets: its strings are not
// wiped.
#pragma once

#include <nlohmann/json_fwd.hpp>

namespace zel::records {

using JsonValue = nlohmann::json;

}  // namespace zel::records
