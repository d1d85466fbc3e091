#pragma once
#include <chrono>

namespace velmor::queue {

// The worker's wait after failed attempts: `first`, doubling with each failure up to `longest`.
// Only tests shorten it.
struct BackOff {
  std::chrono::milliseconds first{5'000};
  std::chrono::milliseconds longest{600'000};
};

}  // namespace velmor::queue
