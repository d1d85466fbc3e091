#include "detect/detector.h"

#include <algorithm>
#include <limits>

namespace velmor::detect::rules {
namespace {

std::uint64_t minus_floor(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

std::uint64_t plus_saturating(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max()
                                                           : a + b;
}

// The match that a confirmed call moved to in this poll, if it did: while the process the session
// follows still shows the call, another process of the same app changes nothing; otherwise the
// poll's first match of the call is news when its process or window title differs.
std::optional<session::CallMatch> moved_match(const TrackedCall& entry, const session::CallMatch& first,
                                              const std::vector<session::CallMatch>& matches) {
  if (!entry.reported) return first;
  const session::CallMatch* current = &first;
  for (const auto& m : matches) {
    if (same_call(entry, m) && m.pid == entry.reported->pid) {
      current = &m;
      break;
    }
  }
  if (current->pid == entry.reported->pid && current->window_title == entry.reported->window_title) {
    return std::nullopt;
  }
  return *current;
}

}  // namespace

bool same_call(const TrackedCall& tracked, const session::CallMatch& match) {
  return tracked.app_id == match.app_id && tracked.app == match.app;
}

std::vector<TrackerEvent> expire_unseen(std::vector<TrackedCall>& tracked, std::uint64_t now_ms,
                                        std::uint64_t end_after_ms) {
  std::vector<TrackerEvent> events;
  std::erase_if(tracked, [&](const TrackedCall& t) {
    if (!t.confirmed || minus_floor(now_ms, t.last_seen_ms) < end_after_ms) return false;
    events.emplace_back(tracker::Ended{t.app_id, t.last_seen_ms, false});
    return true;
  });
  return events;
}

std::vector<TrackerEvent> end_same_app(std::vector<TrackedCall>& tracked, const session::CallMatch& match) {
  std::vector<TrackerEvent> events;
  std::erase_if(tracked, [&](const TrackedCall& t) {
    if (!t.confirmed || t.app_id != match.app_id || t.seen) return false;
    events.emplace_back(tracker::Ended{t.app_id, t.last_seen_ms, true});
    return true;
  });
  return events;
}

std::vector<TrackerEvent> track(std::vector<TrackedCall>& tracked, std::vector<session::CallMatch> matches,
                                std::uint64_t now_ms, std::uint64_t end_after_ms) {
  auto events = expire_unseen(tracked, now_ms, end_after_ms);

  std::vector<session::CallMatch> unique;
  for (const auto& m : matches) {
    const bool known = std::any_of(unique.begin(), unique.end(), [&](const session::CallMatch& u) {
      return u.app_id == m.app_id && u.app == m.app;
    });
    if (!known) unique.push_back(m);
  }

  for (auto& t : tracked) t.seen = false;
  for (const auto& m : unique) {
    auto entry =
        std::find_if(tracked.begin(), tracked.end(), [&](const TrackedCall& t) { return same_call(t, m); });
    if (entry != tracked.end()) entry->seen = true;
  }
  // A call seen once and missing from the next poll starts again from nothing.
  std::erase_if(tracked, [](const TrackedCall& t) { return !t.confirmed && !t.seen; });

  for (auto& m : unique) {
    auto entry =
        std::find_if(tracked.begin(), tracked.end(), [&](const TrackedCall& t) { return same_call(t, m); });
    if (entry == tracked.end()) {
      tracked.push_back({m.app_id, m.app, now_ms, 1, true, false, std::nullopt});
      continue;
    }
    entry->sightings += 1;
    entry->last_seen_ms = now_ms;
    if (entry->confirmed) {
      if (auto moved = moved_match(*entry, m, matches)) {
        entry->reported = *moved;
        events.emplace_back(tracker::Moved{std::move(*moved)});
      }
      continue;
    }
    entry->confirmed = entry->sightings >= 2;
    if (entry->confirmed) {
      entry->reported = m;
      for (auto& e : end_same_app(tracked, m)) events.push_back(std::move(e));
      events.emplace_back(tracker::Started{std::move(m)});
    }
  }
  return events;
}

bool may_prompt(const PromptMemory& memory, const session::CallMatch& match, std::uint64_t now_ms) {
  if (!match.ask_first) return false;
  const auto entry = memory.find(match.app_id);
  if (entry == memory.end()) return true;
  return entry->second.tag == PromptState::Tag::RetryAt && now_ms >= entry->second.until_ms;
}

void remember_prompt(PromptMemory& memory, const session::CallMatch& match) {
  memory[match.app_id] = PromptState{PromptState::Tag::Asked, 0};
}

void retry_prompt_later(PromptMemory& memory, const session::CallMatch& match, std::uint64_t now_ms,
                        std::uint64_t retry_ms) {
  auto& entry = memory[match.app_id];
  if (entry.tag == PromptState::Tag::Declined) return;
  entry = PromptState{PromptState::Tag::RetryAt, plus_saturating(now_ms, retry_ms)};
}

Toggles toggles_from_settings(formats::Platform platform, const std::vector<formats::ExtraApp>& extra_apps) {
  constexpr std::string_view kKnown = "known:";
  Toggles toggles = kAllOn;
  for (const auto& app : extra_apps) {
    if (app.platform != platform || app.on || !app.app_id.starts_with(kKnown)) continue;
    if (auto kind = parse_known_app(std::string_view(app.app_id).substr(kKnown.size()))) {
      toggles[static_cast<std::size_t>(*kind)] = false;
    }
  }
  return toggles;
}

CallDetector::CallDetector(formats::Platform platform, DetectorTiming timing)
    : platform_(platform), timing_(timing) {}

void CallDetector::apply_settings(std::vector<formats::ExtraApp> extra_apps) {
  toggles_ = toggles_from_settings(platform_, extra_apps);
  extra_apps_ = std::move(extra_apps);
}

bool CallDetector::active(const session::CallMatch& match) const {
  return std::any_of(active_.begin(), active_.end(),
                     [&](const auto& a) { return a.first == match.app_id && a.second == match.app; });
}

std::uint64_t CallDetector::real_time(std::uint64_t detector_ms) const {
  for (auto pair = time_ring_.rbegin(); pair != time_ring_.rend(); ++pair) {
    if (pair->first == detector_ms) return pair->second;
  }
  return plus_saturating(detector_ms, offset_ms_);
}

void CallDetector::announce(const session::CallMatch& match, std::uint64_t now,
                            std::vector<session::SessionEvent>& out) {
  remember_prompt(prompt_memory_, match);
  current_prompt_ = match;
  prompt_at_ms_ = now;
  out.emplace_back(session::event::CallStarted{match});
}

std::vector<session::SessionEvent> CallDetector::step(const PollReport& report) {
  std::vector<session::SessionEvent> out;
  if (!report.complete) return out;

  if (last_poll_ms_) {
    const auto gap = minus_floor(report.at_ms, *last_poll_ms_);
    // Asleep, the clock moves on by one poll interval, as between two ordinary polls.
    if (gap > timing_.sleep_gap_ms) offset_ms_ = plus_saturating(offset_ms_, gap - timing_.poll_interval_ms);
  }
  last_poll_ms_ = report.at_ms;
  const auto now = minus_floor(report.at_ms, offset_ms_);
  time_ring_.emplace_back(now, report.at_ms);
  if (time_ring_.size() > kTimeRingSize) time_ring_.pop_front();

  auto matches = evaluate(report.observations, platform_, toggles_, extra_apps_, browser_memory_);
  for (auto& event : track(tracked_, matches, now, timing_.end_after_ms)) {
    if (auto* ended = std::get_if<tracker::Ended>(&event)) {
      std::erase_if(active_, [&](const auto& a) { return a.first == ended->app_id; });
      prompt_memory_.erase(ended->app_id);
      if (current_prompt_ && current_prompt_->app_id == ended->app_id) current_prompt_.reset();
      out.emplace_back(
          session::event::CallEnded{ended->app_id, real_time(ended->last_seen_ms), ended->switched});
    } else if (auto* moved = std::get_if<tracker::Moved>(&event)) {
      // The session moves only the calls it heard of (one held back by the prompt memory is not
      // among them); an ask still open answers for the call where it is now.
      if (current_prompt_ && current_prompt_->app_id == moved->match.app_id &&
          current_prompt_->app == moved->match.app) {
        current_prompt_ = moved->match;
      }
      out.emplace_back(session::event::CallMoved{std::move(moved->match)});
    } else {
      auto& match = std::get<tracker::Started>(event).match;
      active_.emplace_back(match.app_id, match.app);
      if (!match.ask_first) {
        out.emplace_back(session::event::CallStarted{std::move(match)});
      } else if (may_prompt(prompt_memory_, match, now)) {
        announce(match, now, out);
      }
    }
  }
  last_matches_ = std::move(matches);

  if (current_prompt_ && minus_floor(now, prompt_at_ms_) >= timing_.prompt_unanswered_ms) {
    retry_prompt_later(prompt_memory_, *current_prompt_, now, timing_.prompt_retry_ms);
    current_prompt_.reset();
  }
  if (!current_prompt_) {
    for (const auto& match : last_matches_) {
      if (match.ask_first && active(match) && may_prompt(prompt_memory_, match, now)) {
        announce(match, now, out);
        break;
      }
    }
  }
  return out;
}

std::optional<session::CallMatch> CallDetector::take_prompt() {
  return std::exchange(current_prompt_, std::nullopt);
}

void CallDetector::decline(const std::string& app_id) {
  prompt_memory_[app_id] = PromptState{PromptState::Tag::Declined, 0};
}

std::vector<session::CallMatch> CallDetector::started_matches() const {
  std::vector<session::CallMatch> started;
  for (const auto& m : last_matches_) {
    if (active(m)) started.push_back(m);
  }
  return started;
}

}  // namespace velmor::detect::rules
