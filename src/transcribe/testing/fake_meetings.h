#pragma once
// The upload journal as transcription sees it, answered from a table the test fills.
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "queue/queue.h"

namespace velmor::transcribe::testing {

class FakeMeetings final : public queue::MeetingLookup {
 public:
  struct Meeting {
    queue::MeetingKnown known = queue::MeetingKnown::yes;
    std::optional<std::string> server_id{};
    bool finish_sent = false;
  };

  std::optional<std::string> server_id(const std::string& local_id) override {
    std::lock_guard lock(mutex_);
    return meetings_[local_id].server_id;
  }
  bool finish_sent(const std::string& local_id) override {
    std::lock_guard lock(mutex_);
    return meetings_[local_id].finish_sent;
  }
  std::vector<std::string> recording_meeting_ids() override { return {}; }
  queue::MeetingKnown knows_meeting(const std::string& local_id) override {
    std::lock_guard lock(mutex_);
    return meetings_[local_id].known;
  }

  void set(const std::string& local_id, Meeting meeting) {
    std::lock_guard lock(mutex_);
    meetings_[local_id] = std::move(meeting);
  }

 private:
  std::mutex mutex_;
  std::map<std::string, Meeting> meetings_;
};

}  // namespace velmor::transcribe::testing
