#include "runtime/ports.h"

namespace velmor::runtime {
namespace {

class JournalViews final : public QueueViews {
 public:
  explicit JournalViews(std::shared_ptr<queue::Queue> queue) : queue_(std::move(queue)) {}
  queue::QueueCounts counts() override { return queue_->counts(); }
  std::optional<queue::QueueHold> hold() override { return queue_->hold(); }
  std::optional<queue::QueueHold> stored_hold() override { return queue_->stored_hold(); }
  std::optional<queue::QueueHold> waiting_for_other_account() override {
    return queue_->waiting_for_other_account();
  }
  std::vector<queue::PendingMeeting> pending_meetings(const std::string& user_id) override {
    return queue_->pending_meetings(user_id);
  }
  std::vector<std::string> stopped_meetings(const std::string& user_id) override {
    return queue_->stopped_meetings(user_id);
  }
  std::vector<std::string> meetings_holding_pieces(const std::string& user_id) override {
    return queue_->meetings_holding_pieces(user_id);
  }

 private:
  std::shared_ptr<queue::Queue> queue_;
};

}  // namespace

std::shared_ptr<QueueViews> queue_views(std::shared_ptr<queue::Queue> queue) {
  return std::make_shared<JournalViews>(std::move(queue));
}

}  // namespace velmor::runtime
