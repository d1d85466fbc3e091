#include "runtime/recent.h"

namespace velmor::runtime {

void RecentState::reset() {
  {
    std::lock_guard lock(mutex_);
    list_.clear();
    index_.clear();
    in_queue_.clear();
    latest_.reset();
    counter_ = 0;
  }
  std::lock_guard lock(pending_mutex_);
  pending_.reset();
}

void RecentState::set_pending(std::optional<std::uint64_t> began_ms) {
  std::lock_guard lock(pending_mutex_);
  pending_ = began_ms;
}

std::optional<std::uint64_t> RecentState::pending() const {
  std::lock_guard lock(pending_mutex_);
  return pending_;
}

std::optional<LatestItem> RecentState::latest() const {
  std::lock_guard lock(mutex_);
  if (!latest_) return std::nullopt;
  if (clock_->now() - latest_stored_at_ >= kLatestItemLife) return std::nullopt;
  return latest_;
}

void RecentState::forget_latest() {
  std::lock_guard lock(mutex_);
  latest_.reset();
}

void RecentState::store_latest(LatestItem item) {
  std::lock_guard lock(mutex_);
  latest_ = std::move(item);
  latest_stored_at_ = clock_->now();
}

void RecentState::set_list(std::vector<formats::RecentView> list) {
  std::lock_guard lock(mutex_);
  list_ = std::move(list);
  for (const auto& entry : list_) index_.insert(entry.id);
  ++counter_;
}

std::vector<formats::RecentView> RecentState::list() const {
  std::lock_guard lock(mutex_);
  return list_;
}

std::vector<formats::RecentView> RecentState::note_pending(const std::vector<std::string>& local_ids) {
  std::lock_guard lock(mutex_);
  for (const auto& id : local_ids) {
    if (index_.insert(id).second) in_queue_.insert(id);
  }
  return list_;
}

std::uint64_t RecentState::counter() const {
  std::lock_guard lock(mutex_);
  return counter_;
}

}  // namespace velmor::runtime
