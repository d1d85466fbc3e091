#pragma once
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "formats/device_api.h"
#include "formats/snapshot.h"
#include "util/clock.h"
#include "util/sync.h"

// The account's recent meetings as the tray's reader last read them from the server, and the
// one meeting whose notes have just become ready.
namespace velmor::runtime {

// A meeting the server has finished since a read saw it in progress.
struct NotesReadyNotice {
  std::string meeting_id;
  std::string title;
  std::string url;
  std::vector<formats::SentToView> sent_to;
  std::uint32_t duration_min = 0;
  bool review = false;
  UtcTime raised_at{};
  bool operator==(const NotesReadyNotice&) const = default;
};

inline constexpr std::size_t kRecentItems = 5;

struct RecentStore {
  // The last successful read, in the server's order.
  std::vector<formats::RecentItem> items;
  std::optional<NotesReadyNotice> notice;
  // Every meeting's status as last read (or as the journal says it went to the server); emptied
  // only by a reset, so a meeting seen in progress once raises its notice when it finishes.
  std::map<std::string, formats::MeetingStatus, std::less<>> seen;
  bool loaded = false;

  // One answer of the server, read at `now`.
  void apply_read(const std::vector<formats::RecentItem>& answer, UtcTime now);
};

// What the status view needs of the store at one moment.
struct RecentCopy {
  std::vector<formats::RecentItem> items;
  std::optional<NotesReadyNotice> notice;
};

class RecentState {
 public:
  explicit RecentState(std::shared_ptr<const Clock> clock) : clock_(std::move(clock)) {}

  const Clock& clock() const { return *clock_; }

  // Empties the store and forgets when the last read began; the caller wakes the reader.
  void reset();
  // The meetings the journal has already handed to the server count as in progress from now on,
  // so their first "ready" raises a notice even when no read saw them processing. Answers a copy
  // of what the status shows.
  RecentCopy note_pending(const std::vector<std::string>& server_ids);
  std::optional<NotesReadyNotice> notice() const;
  // Clears the notice when it is the one of `meeting_id`; answers whether it did.
  bool clear_notice_of(std::string_view meeting_id);
  // A new recording: the last meeting's notes are no longer the news.
  void forget_notice();
  bool loaded() const;
  // The reader's step under the store's lock.
  void apply_read(const std::vector<formats::RecentItem>& answer, UtcTime now);
  RecentStore store() const;

  // When the last read began (Clock::mono_ms), also a failed one; none after a reset, so the
  // reader's next check reads at once.
  void set_pending(std::optional<std::uint64_t> began_ms);
  std::optional<std::uint64_t> pending() const;
  // Rung after a reset and whenever the popover opens; keeps one permit for the reader's next wait.
  Notify& wake() { return wake_; }

 private:
  const std::shared_ptr<const Clock> clock_;
  mutable std::mutex store_mutex_;
  RecentStore store_;
  mutable std::mutex pending_mutex_;
  std::optional<std::uint64_t> pending_;
  Notify wake_;
};

// How long a notice stays in the status after it was raised.
inline constexpr std::chrono::seconds kNoticeLife{7200};

// The server's meetings as the status lists them.
formats::RecentView recent_view(const formats::RecentItem& item);

}  // namespace velmor::runtime
