#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "formats/snapshot.h"
#include "queue/hold.h"
#include "queue/queue.h"
#include "runtime/account.h"
#include "runtime/commands.h"
#include "runtime/policy.h"
#include "runtime/ports.h"
#include "runtime/recent.h"

// The UI snapshot built from what the runtime knows: the lasting problems in their fixed order,
// and the status shown, first match wins.
namespace velmor::runtime {

// The journal's part of the status view, read at most once per second.
struct QueueSnapshot {
  queue::QueueCounts counts;
  std::optional<queue::QueueHold> hold;
  // The server refused the sign-in the queue worked for (a 401 that a refresh did not mend), as
  // opposed to a queue that waits because nobody is signed in (yet).
  bool sign_in_refused = false;
  // Meetings of another account wait (read only when no hold is in place).
  std::optional<queue::QueueHold> other_account;
  std::vector<queue::PendingMeeting> pending;
  // Server ids of the account's latest meetings that this computer has stopped recording.
  std::vector<std::string> stopped;
  // Local and server ids of the account's meetings with pieces still on this computer only.
  std::vector<std::string> holding;
  bool operator==(const QueueSnapshot&) const = default;
};

class QueueViewCache {
 public:
  explicit QueueViewCache(std::uint64_t reuse_ms = 1'000) : reuse_ms_(reuse_ms) {}
  // The journal is read while this lock is held, so concurrent builds read it once.
  QueueSnapshot get(QueueViews* views, const std::string& user_id, std::uint64_t now_ms);

 private:
  const std::uint64_t reuse_ms_;
  std::mutex mutex_;
  std::optional<QueueSnapshot> view_;
  std::string user_id_;
  std::uint64_t read_at_ms_ = 0;
};

// The notes-ready notice as the status shows it.
struct LatestItem {
  std::string meeting_id;
  std::string title;
  std::string url;
  std::uint32_t duration_min = 0;
  bool review = false;
  std::optional<std::vector<formats::SentToView>> sent_to;
  bool operator==(const LatestItem&) const = default;
};

struct StatusInputs {
  std::optional<account::AccountInfo> account;
  ControllerStatus controller;
  // paused_until already dropped when it is not later than now.
  PolicyState policy;
  QueueSnapshot queue;
  std::vector<formats::RecentView> recent;
  std::optional<LatestItem> latest;
  std::optional<session::CallMatch> call_detected;
  // From the status watch, the sign-in state and the system and version checks.
  std::vector<formats::AttentionCode> contributed;
  bool sign_in_ended = false;
  // The last read of the account's settings failed.
  bool settings_unreadable = false;
  formats::Platform platform = formats::Platform::windows;
  std::string app_version;
  formats::Language ui_language = formats::Language::en;
  formats::UpdateView update;
};

struct Attention {
  std::vector<formats::AttentionCode> codes;
  formats::AttentionDetail detail;
  bool operator==(const Attention&) const = default;
};

Attention attention_codes(const StatusInputs& inputs);
formats::Snapshot status_view(const StatusInputs& inputs, const Attention& attention);

inline constexpr std::size_t kRecentRows = 5;

}  // namespace velmor::runtime
