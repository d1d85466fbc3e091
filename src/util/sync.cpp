#include "util/sync.h"

#include <algorithm>
#include <numeric>
#include <random>

namespace velmor::detail {

std::vector<std::size_t> random_order(std::size_t count) {
  thread_local std::minstd_rand random{std::random_device{}()};
  std::vector<std::size_t> order(count);
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::shuffle(order.begin(), order.end(), random);
  return order;
}

}  // namespace velmor::detail
