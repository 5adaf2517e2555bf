// Failures are values: every fallible operation returns Result<T, E>, where E is the
// subsystem's closed error enumeration (or a small struct carrying one).
#pragma once

#include <expected>
#include <utility>

namespace zel {

template <class T, class E>
using Result = std::expected<T, E>;

using std::unexpected;

}  // namespace zel

// Evaluates a Result; on error returns it from the enclosing function, otherwise yields
// the value (or nothing, for Result<void, E>). The error converts to the caller's E.
#define ZEL_TRY(expr)                                                  \
  ({                                                                   \
    auto&& zel_try_result_ = (expr);                                   \
    if (!zel_try_result_)                                              \
      return ::std::unexpected(std::move(zel_try_result_).error());    \
    std::move(zel_try_result_).value();                                \
  })
