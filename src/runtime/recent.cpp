#include "runtime/recent.h"

#include <algorithm>

namespace velmor::runtime {
namespace {

bool in_progress(formats::MeetingStatus status) {
  using formats::MeetingStatus;
  return status == MeetingStatus::recording || status == MeetingStatus::uploading ||
         status == MeetingStatus::processing;
}

bool finished(formats::MeetingStatus status) {
  return status == formats::MeetingStatus::ready || status == formats::MeetingStatus::needs_review;
}

formats::RecentStatus status_of(formats::MeetingStatus status) {
  using formats::MeetingStatus;
  using formats::RecentStatus;
  switch (status) {
    case MeetingStatus::recording:
      return RecentStatus::recording;
    case MeetingStatus::uploading:
      return RecentStatus::uploading;
    case MeetingStatus::processing:
      return RecentStatus::processing;
    case MeetingStatus::ready:
      return RecentStatus::ready;
    case MeetingStatus::needs_review:
      return RecentStatus::needs_review;
    case MeetingStatus::failed:
      return RecentStatus::failed;
  }
  return RecentStatus::processing;
}

}  // namespace

void RecentStore::apply_read(const std::vector<formats::RecentItem>& answer, UtcTime now) {
  const formats::RecentItem* newest = nullptr;
  for (const auto& item : answer) {
    if (!finished(item.status)) continue;
    auto before = seen.find(item.id);
    if (before == seen.end() || !in_progress(before->second)) continue;
    // The latest start wins; among equal starts the one the server lists last.
    if (!newest || item.started_at >= newest->started_at) newest = &item;
  }
  if (newest) {
    NotesReadyNotice raised;
    raised.meeting_id = newest->id;
    raised.title = newest->title;
    raised.url = newest->url;
    for (const auto& to : newest->sent_to) raised.sent_to.push_back({to.type, to.name});
    raised.duration_min = newest->duration_min.value_or(0);
    raised.review = newest->status == formats::MeetingStatus::needs_review;
    raised.raised_at = now;
    notice = std::move(raised);
  }
  for (const auto& item : answer) seen[item.id] = item.status;
  items.assign(answer.begin(),
               answer.begin() + static_cast<std::ptrdiff_t>(std::min(answer.size(), kRecentItems)));
  loaded = true;
}

void RecentState::reset() {
  {
    std::lock_guard lock(store_mutex_);
    store_ = RecentStore{};
  }
  std::lock_guard lock(pending_mutex_);
  pending_.reset();
}

RecentCopy RecentState::note_pending(const std::vector<std::string>& server_ids) {
  std::lock_guard lock(store_mutex_);
  for (const auto& id : server_ids) store_.seen.try_emplace(id, formats::MeetingStatus::processing);
  return {store_.items, store_.notice};
}

std::optional<NotesReadyNotice> RecentState::notice() const {
  std::lock_guard lock(store_mutex_);
  return store_.notice;
}

bool RecentState::clear_notice_of(std::string_view meeting_id) {
  std::lock_guard lock(store_mutex_);
  if (!store_.notice || store_.notice->meeting_id != meeting_id) return false;
  store_.notice.reset();
  return true;
}

void RecentState::forget_notice() {
  std::lock_guard lock(store_mutex_);
  store_.notice.reset();
}

bool RecentState::loaded() const {
  std::lock_guard lock(store_mutex_);
  return store_.loaded;
}

void RecentState::apply_read(const std::vector<formats::RecentItem>& answer, UtcTime now) {
  std::lock_guard lock(store_mutex_);
  store_.apply_read(answer, now);
}

RecentStore RecentState::store() const {
  std::lock_guard lock(store_mutex_);
  return store_;
}

void RecentState::set_pending(std::optional<std::uint64_t> began_ms) {
  std::lock_guard lock(pending_mutex_);
  pending_ = began_ms;
}

std::optional<std::uint64_t> RecentState::pending() const {
  std::lock_guard lock(pending_mutex_);
  return pending_;
}

formats::RecentView recent_view(const formats::RecentItem& item) {
  formats::RecentView view;
  view.id = item.id;
  view.title = item.title;
  view.status = status_of(item.status);
  if (!item.url.empty()) view.url = item.url;
  // Only a meeting that waits its turn in the server's processing queue shows how many are ahead.
  if (item.status == formats::MeetingStatus::processing && item.queue && !item.queue->running) {
    view.waiting_ahead = item.queue->ahead;
  }
  return view;
}

}  // namespace velmor::runtime
