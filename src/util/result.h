#pragma once
#include <tl/expected.hpp>

namespace velmor {

// Every operation that can fail answers a Result; no exception crosses a module boundary.
template <class T, class E>
using Result = tl::expected<T, E>;

using tl::unexpected;

}  // namespace velmor
