// Which check decided an outcome: its file and function, read from where the outcome says it was
// decided (line numbers are left out: they move with every edit).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "core/origin.h"
#include "update/install_outcome.h"

namespace zel::update {

// Passes when `origin` lies in the file named `file` ("staging.cc") in a function whose name
// ends in `function` (or holds it, for a lambda of that function), and carries `reason` if one is
// given.
inline ::testing::AssertionResult decided_in(const Origin& origin, std::string_view file, std::string_view function,
                                             std::string_view reason = {}) {
  const std::string text = origin_text(origin);
  const std::string file_name = origin.where.file_name();
  const bool in_file = file_name.ends_with("/" + std::string(file));
  const std::string_view name = std::string_view(text).substr(text.find(" in ") + 4);
  const bool in_function = name.find("::" + std::string(function)) != std::string_view::npos ||
                           name.starts_with(function);
  const bool with_reason = reason.empty() || origin.reason == reason;
  if (in_file && in_function && with_reason) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "decided at " << text;
}

inline ::testing::AssertionResult decided_in(const Outcome& outcome, std::string_view file, std::string_view function,
                                             std::string_view reason = {}) {
  return decided_in(outcome.origin(), file, function, reason);
}

}  // namespace zel::update
