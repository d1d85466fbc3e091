#pragma once

namespace velmor {

// One visitor for std::visit out of several lambdas, one for each alternative of a variant.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace velmor
