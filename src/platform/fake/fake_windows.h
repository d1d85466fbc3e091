#pragma once
#include <mutex>
#include <vector>

#include "platform/window_list.h"

namespace velmor::platform {

// A desktop whose windows the test lists, top first.
class FakeWindowList final : public WindowList {
 public:
  void set(std::vector<TopWindow> windows) {
    std::lock_guard lock(mutex_);
    windows_ = std::move(windows);
  }
  std::vector<TopWindow> top_windows(const std::unordered_set<std::uint32_t>& pids) override {
    std::lock_guard lock(mutex_);
    ++reads_;
    std::vector<TopWindow> out;
    for (const auto& w : windows_) {
      if (pids.contains(w.pid) && !w.title.empty()) out.push_back(w);
    }
    return out;
  }
  int reads() {
    std::lock_guard lock(mutex_);
    return reads_;
  }
  void idle() override {
    std::lock_guard lock(mutex_);
    ++idles_;
  }
  int idles() {
    std::lock_guard lock(mutex_);
    return idles_;
  }

 private:
  std::mutex mutex_;
  std::vector<TopWindow> windows_;
  int reads_ = 0;
  int idles_ = 0;
};

}  // namespace velmor::platform
