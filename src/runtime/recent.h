#pragma once
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "formats/snapshot.h"
#include "util/clock.h"
#include "util/sync.h"

// The recent meetings shown in the status view, filled by the tray's recent-meetings reader,
// and the one finished meeting whose notes the status shows as ready.
namespace velmor::runtime {

struct LatestItem {
  std::string meeting_id;
  std::string title;
  std::string url;
  std::uint32_t duration_min = 0;
  bool review = false;
  std::optional<std::vector<formats::SentToView>> sent_to;
  bool operator==(const LatestItem&) const = default;
};

inline constexpr std::chrono::seconds kLatestItemLife{7200};

class RecentState {
 public:
  explicit RecentState(std::shared_ptr<const Clock> clock) : clock_(std::move(clock)) {}

  // Empties the list and the index, forgets the item and the counter, then the pending request;
  // the caller wakes the reader.
  void reset();
  // Present only while it was stored less than 7200 s ago.
  std::optional<LatestItem> latest() const;
  void forget_latest();
  void store_latest(LatestItem item);
  void set_list(std::vector<formats::RecentView> list);
  std::vector<formats::RecentView> list() const;
  // Adds the meetings still in the upload queue to the index; answers the list.
  std::vector<formats::RecentView> note_pending(const std::vector<std::string>& local_ids);
  std::uint64_t counter() const;

  // The reader's one pending request: when the read in flight (or the last one) began, in the
  // clock's monotonic ms. A reset forgets it, so the reader's next wake reads at once.
  void set_pending(std::optional<std::uint64_t> began_ms);
  std::optional<std::uint64_t> pending() const;
  // Rung after a reset and when the popover opens; keeps one permit for the reader's next wait.
  Notify& wake() { return wake_; }

 private:
  const std::shared_ptr<const Clock> clock_;
  mutable std::mutex mutex_;
  std::vector<formats::RecentView> list_;
  // Local ids known to the list, and whether each is still in the queue.
  std::set<std::string> index_;
  std::set<std::string> in_queue_;
  std::optional<LatestItem> latest_;
  UtcTime latest_stored_at_{};
  std::uint64_t counter_ = 0;

  mutable std::mutex pending_mutex_;
  std::optional<std::uint64_t> pending_;
  Notify wake_;
};

}  // namespace velmor::runtime
