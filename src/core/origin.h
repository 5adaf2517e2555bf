// Where a failure was decided. Error values carry it so that a refusal seen in the field can be
// traced to the check that made it: the check's place in the source and, where that place is a
// helper many checks share, a fixed reason. Values only; any thread.
#pragma once

#include <source_location>
#include <string>
#include <string_view>

namespace zel {

struct Origin {
  std::source_location where;
  std::string_view reason;  // static text; empty where the place says it all
};

// "update/staging.cc:123 in zel::update::managed_install_stage (reason)": the file from the source
// tree's top folder on (never the build machine's own folders), the function without its return
// type and parameters.
std::string origin_text(const Origin& origin);

// The one line a host writes on standard error when `what` (an install, a repair, ...) ended in a
// failure: "zel: <what> failed: <word> at <origin>".
std::string failure_line(std::string_view what, std::string_view word, const Origin& origin);
void failure_report(std::string_view what, std::string_view word, const Origin& origin);

}  // namespace zel
