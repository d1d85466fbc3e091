#include "runtime/status.h"

#include <algorithm>

namespace velmor::runtime {
namespace {
using formats::AttentionCode;
using HoldKind = queue::QueueHold::Kind;

bool contains(const std::vector<AttentionCode>& codes, AttentionCode code) {
  return std::find(codes.begin(), codes.end(), code) != codes.end();
}

bool hold_is(const std::optional<queue::QueueHold>& hold, HoldKind kind) {
  return hold && hold->kind == kind;
}
}  // namespace

QueueSnapshot QueueViewCache::get(QueueViews* views, const std::string& user_id, std::uint64_t now_ms) {
  std::lock_guard lock(mutex_);
  if (view_ && user_id_ == user_id && now_ms - read_at_ms_ < reuse_ms_) return *view_;
  QueueSnapshot view;
  if (views) {
    view.counts = views->counts();
    view.hold = views->hold();
    if (auto stored = views->stored_hold()) view.sign_in_refused = stored->kind == HoldKind::SignedOut;
    if (!view.hold) view.other_account = views->waiting_for_other_account();
    if (!user_id.empty()) view.pending = views->pending_meetings(user_id);
    if (!user_id.empty()) view.stopped = views->stopped_meetings(user_id);
    if (!user_id.empty()) view.holding = views->meetings_holding_pieces(user_id);
  }
  view_ = view;
  user_id_ = user_id;
  read_at_ms_ = now_ms;
  return view;
}

Attention attention_codes(const StatusInputs& in) {
  Attention out;
  const auto& c = in.controller;
  const bool recording = c.recording.has_value();
  auto add = [&](AttentionCode code) {
    if (!contains(out.codes, code)) out.codes.push_back(code);
  };
  auto contributed = [&](AttentionCode code) { return contains(in.contributed, code); };

  if (c.controller_stopped) add(AttentionCode::recorder_down);
  if (c.recording_failed) add(AttentionCode::recording_failed);
  if (c.low_disk) add(AttentionCode::low_disk);
  if ((recording && c.capture_stalled) || contributed(AttentionCode::call_audio_denied)) {
    add(AttentionCode::call_audio_denied);
  }
  if (recording) {
    if (c.mic_channel_lost || c.call_channel_lost) {
      add(AttentionCode::channel_gave_up);
      if (c.mic_channel_lost) out.detail.gave_up.push_back(formats::Track::mic);
      if (c.call_channel_lost) out.detail.gave_up.push_back(formats::Track::call);
    }
    if (c.mic_on_fallback) add(AttentionCode::mic_fallback);
  }
  for (auto code :
       {AttentionCode::mic_denied, AttentionCode::first_run_pending, AttentionCode::accessibility_missing}) {
    if (contributed(code)) add(code);
  }
  // Asking for accessibility once is enough: the missing right already says it.
  if (c.mute_needs_accessibility) {
    if (!contributed(AttentionCode::accessibility_missing)) add(AttentionCode::mute_needs_accessibility);
  } else if (c.mute_unreadable) {
    add(AttentionCode::mute_unreadable);
  }
  if (contributed(AttentionCode::windows_too_old)) add(AttentionCode::windows_too_old);
  // Why nobody is signed in while the account is still remembered and calls are recorded for it.
  const bool keychain_unreadable = contributed(AttentionCode::keychain_unreadable);
  if (keychain_unreadable) add(AttentionCode::keychain_unreadable);
  // Without the account's settings no call is recorded by itself: the user has to know why.
  if (in.settings_unreadable && !in.policy.settings_known && in.account)
    add(AttentionCode::settings_unreadable);
  // A queue held because the server no longer takes this sign-in says so like an ended session:
  // the recordings wait on this computer until the user signs in again, and the status offers it.
  // One that waits only because nobody is signed in yet (the sign-in is being resumed, or cannot be
  // read from the keychain) is not told to sign in: that is not what it needs.
  if (in.sign_in_ended || (!in.account && recording) || in.queue.sign_in_refused) {
    add(AttentionCode::signed_out_remote);
  }
  if (hold_is(in.queue.hold, HoldKind::AppOutdated) || contributed(AttentionCode::app_outdated)) {
    add(AttentionCode::app_outdated);
  }
  if (hold_is(in.queue.hold, HoldKind::WorkspaceInactive) || contributed(AttentionCode::workspace_inactive)) {
    add(AttentionCode::workspace_inactive);
  }
  std::optional<std::string> other;
  if (in.queue.other_account && !in.queue.other_account->text.empty()) other = in.queue.other_account->text;
  if (hold_is(in.queue.hold, HoldKind::OtherAccount)) other = in.queue.hold->text;
  if (other) {
    add(AttentionCode::held_for_other_account);
    out.detail.other_account = other;
  }
  if (in.queue.counts.full) {
    add(AttentionCode::queue_full);
  } else if (in.queue.counts.near_cap) {
    add(AttentionCode::queue_near_cap);
  }
  // Without an answer the statuses shown are the last ones read, and nothing goes up: the user is
  // told why rather than shown an old list as if it were current.
  if (in.account && contributed(AttentionCode::server_unreachable)) add(AttentionCode::server_unreachable);
  return out;
}

formats::Snapshot status_view(const StatusInputs& in, const Attention& attention) {
  formats::Snapshot s;
  const auto& c = in.controller;
  const auto& hold = in.queue.hold;
  if (c.recording) {
    const auto& r = *c.recording;
    s.status = formats::status::Recording{r.elapsed_sec, r.app,    r.app_label, r.window_title,
                                          r.muted,       r.paused, r.private_,  in.policy.badge_visible};
  } else if (!in.account || in.queue.sign_in_refused) {
    // Said signed out, the user can sign in from here; the queue goes on after the sign-in.
    s.status = formats::status::SignedOut{};
  } else if (in.queue.counts.sending && !hold_is(hold, HoldKind::SignedOut) &&
             !hold_is(hold, HoldKind::AppOutdated) && !hold_is(hold, HoldKind::WorkspaceInactive)) {
    const auto& sending = *in.queue.counts.sending;
    s.status = formats::status::Sending{sending.title,
                                        sending.sent,
                                        sending.total,
                                        sending.waiting,
                                        sending.connection_dropped,
                                        sending.keychain_unreadable};
  } else if (in.latest) {
    const auto& l = *in.latest;
    s.status = formats::status::NotesReady{l.meeting_id, l.title, l.duration_min, l.url, l.review, l.sent_to};
  } else if (in.policy.paused_until) {
    s.status = formats::status::AutoPaused{formats::PauseEnd{in.policy.paused_until}};
  } else {
    s.status = formats::status::Ready{effective_mode(in.policy)};
  }

  // The controller ignores Record now while the disk is low or after it stopped: the button must
  // not look as if it would record.
  if (!c.recording && in.account) {
    if (c.controller_stopped) {
      s.record_blocked = formats::AttentionCode::recorder_down;
    } else if (c.low_disk) {
      s.record_blocked = formats::AttentionCode::low_disk;
    }
  }
  if (in.policy.paused_until)
    s.auto_paused = formats::AutoPausedView{formats::PauseEnd{in.policy.paused_until}};
  if (!c.recording && in.call_detected)
    s.call_detected = formats::CallDetected{in.call_detected->app, in.call_detected->app_label};
  if (c.asked_call)
    s.ask = formats::AskView{c.asked_call->app, c.asked_call->app_label, c.asked_call->window_title};

  const std::string recording_id = c.recording ? c.recording->local_id : std::string();
  // The meeting held open after its call ended, by its local id or its server id. Once its pieces
  // are all up it is not uploading: it waits for the call, and is sent when the call stays away.
  auto awaiting_call = [&](const std::string& id) {
    if (!c.awaiting_call) return false;
    if (id == *c.awaiting_call) return true;
    return std::any_of(in.queue.pending.begin(), in.queue.pending.end(), [&](const queue::PendingMeeting& p) {
      return p.local_id == *c.awaiting_call && p.server_id && *p.server_id == id;
    });
  };
  auto is_recording = [&](const std::string& id) {
    if (recording_id.empty()) return false;
    if (id == recording_id) return true;
    return std::any_of(in.queue.pending.begin(), in.queue.pending.end(), [&](const queue::PendingMeeting& p) {
      return p.local_id == recording_id && p.server_id && *p.server_id == id;
    });
  };
  auto holding = [&](const std::string& id) {
    return std::find(in.queue.holding.begin(), in.queue.holding.end(), id) != in.queue.holding.end();
  };
  for (const auto& pending : in.queue.pending) {
    if (s.recent.size() >= kRecentRows) break;
    if (!recording_id.empty() && pending.local_id == recording_id) continue;
    const bool listed = std::any_of(in.recent.begin(), in.recent.end(), [&](const formats::RecentView& row) {
      return row.id == pending.local_id || (pending.server_id && row.id == *pending.server_id);
    });
    if (listed) continue;
    formats::RecentView row;
    row.id = pending.local_id;
    row.title = pending.title;
    row.status = awaiting_call(pending.local_id) && !holding(pending.local_id)
                     ? formats::RecentStatus::waiting_for_call
                     : formats::RecentStatus::uploading_local;
    s.recent.push_back(std::move(row));
  }
  // The server's list, read about once a minute, can still say a meeting records after this
  // computer has stopped it, also once its finish and pieces have gone: such a meeting's pieces are
  // on their way up, and it never shows as recording.
  auto waiting_here = [&](const std::string& id) {
    return std::any_of(in.queue.pending.begin(), in.queue.pending.end(),
                       [&](const queue::PendingMeeting& p) {
                         return p.local_id != recording_id &&
                                (p.local_id == id || (p.server_id && *p.server_id == id));
                       }) ||
           std::find(in.queue.stopped.begin(), in.queue.stopped.end(), id) != in.queue.stopped.end();
  };
  // The finish goes out before the pieces, so the server lists a meeting as processing while this
  // computer still sends it: pieces still here say uploading, whatever the list says.
  for (const auto& row : in.recent) {
    if (s.recent.size() >= kRecentRows) break;
    s.recent.push_back(row);
    auto& shown = s.recent.back().status;
    if (is_recording(row.id)) continue;
    if (holding(row.id)) {
      shown = formats::RecentStatus::uploading;
    } else if (awaiting_call(row.id)) {
      shown = formats::RecentStatus::waiting_for_call;
    } else if (row.status == formats::RecentStatus::recording && waiting_here(row.id)) {
      shown = formats::RecentStatus::uploading;
    }
  }

  if (in.policy.language) {
    s.locale = *in.policy.language;
  } else if (in.account) {
    s.locale = in.account->language;
  } else {
    s.locale = in.ui_language;
  }
  if (in.policy.consent_line) {
    s.consent_line =
        s.locale == formats::Language::ar ? in.policy.consent_line->ar : in.policy.consent_line->en;
  }
  s.private_allowed = in.policy.private_allowed;
  if (in.account)
    s.account = formats::AccountView{in.account->name, in.account->email, in.account->workspace_name};
  s.platform = in.platform;
  s.app_version = in.app_version;
  s.attention = attention.codes;
  s.attention_detail = attention.detail;
  s.queue = static_cast<const formats::QueueView&>(in.queue.counts);
  s.update = in.update;
  return s;
}

}  // namespace velmor::runtime
