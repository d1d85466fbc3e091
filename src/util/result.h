#pragma once
#include <tl/expected.hpp>
#include <type_traits>
#include <utility>

namespace velmor {

// Every operation that can fail answers a Result; no exception crosses a module boundary.
template <class T, class E>
using Result = tl::expected<T, E>;

using tl::unexpected;

namespace detail {
// What TRY yields on success: the value, or nothing for a Result that carries none.
template <class T, class E>
T try_value(Result<T, E>&& result) {
  if constexpr (!std::is_void_v<T>) return std::move(*result);
}
}  // namespace detail

}  // namespace velmor

// TRY(expr) evaluates a Result. On failure it returns that failure from the enclosing function
// (whose Result must take the same error type, or one built from it); on success it yields the
// value, or nothing for Result<void, E>. It lets a function that only passes failures on read as
// its main path:
//
//   auto row = TRY(read_row(statement));
//   TRY(write_row(other, row));
//
// GCC and Clang both take the statement expression; __extension__ keeps -Wpedantic quiet.
#define TRY(expr)                                                                                \
  __extension__({                                                                                \
    auto&& velmor_try_result_ = (expr);                                                          \
    if (!velmor_try_result_) return ::velmor::unexpected(std::move(velmor_try_result_).error()); \
    ::velmor::detail::try_value(std::move(velmor_try_result_));                                  \
  })
