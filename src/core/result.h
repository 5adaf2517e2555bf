// Failures are values: every fallible operation returns Result<T, E>, where E is the
// subsystem's closed error enumeration (or a small struct carrying one). A Result is
// [[nodiscard]]: a failure nobody looked at does not compile. Where one is dropped on purpose,
// discard_failure says so and why.
#pragma once

#include <expected>
#include <type_traits>
#include <utility>

namespace zel {

// std::expected with the attribute the standard type cannot carry, and nothing else: every
// constructor, accessor and comparison is std::expected's own, and a Result passes wherever a
// std::expected is taken.
template <class T, class E>
class [[nodiscard]] Result : public std::expected<T, E> {
  using Base = std::expected<T, E>;

 public:
  using Base::Base;
  // User-provided rather than defaulted or inherited: with a defaulted one, GCC 12 has taken
  // values the base's constructor sets for maybe-uninitialized at -O2 in a thin class over
  // std::expected; this form keeps its flow analysis on the base's own constructor.
  constexpr Result() requires std::is_default_constructible_v<Base> : Base() {}
  // What std::expected's own operations (and their callers' code) answer.
  constexpr Result(const Base& other) : Base(other) {}
  constexpr Result(Base&& other) : Base(std::move(other)) {}
};

using std::unexpected;

// Comparisons as std::expected's own. They are spelled out for Result because the standard
// library's comparison with a plain value takes any right-hand side, a Result or an unexpected
// among them, and would otherwise tie with (or win over) the comparison meant.
template <class T1, class E1, class T2, class E2>
constexpr bool operator==(const Result<T1, E1>& a, const Result<T2, E2>& b) {
  return static_cast<const std::expected<T1, E1>&>(a) == static_cast<const std::expected<T2, E2>&>(b);
}
template <class T, class E, class G>
constexpr bool operator==(const Result<T, E>& a, const std::unexpected<G>& b) {
  return !a.has_value() && a.error() == b.error();
}

// Drops a result whose failure changes nothing where it happens; `reason` says why, for the
// reader (a string literal, one line).
template <class R, std::size_t N>
constexpr void discard_failure(R&& /*result*/, const char (&/*reason*/)[N]) noexcept {}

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
