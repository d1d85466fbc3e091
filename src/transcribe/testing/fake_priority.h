#pragma once
#include <atomic>

#include "transcribe/priority.h"

namespace velmor::transcribe::testing {

// Counts the priority calls; `lowered_now` tells whether a pass holds the process lowered.
class CountingPriority final : public PriorityControl {
 public:
  void lower_this_thread() override { ++thread_lowerings; }
  void lower_process() override {
    ++lowerings;
    lowered_now = true;
  }
  void restore_process() override {
    ++restores;
    lowered_now = false;
  }
  std::atomic<int> thread_lowerings{0};
  std::atomic<int> lowerings{0};
  std::atomic<int> restores{0};
  std::atomic<bool> lowered_now{false};
};

}  // namespace velmor::transcribe::testing
