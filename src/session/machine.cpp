#include "session/machine.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "session/meta.h"
#include "session/recovery.h"
#include "util/log.h"
#include "util/overloaded.h"
#include "util/uuid.h"

namespace velmor::session::machine {
namespace {

constexpr log::Target kLog{"velmor_desktop_lib::session::machine"};

using formats::RecordingFacts;
using Effects = std::vector<SessionEffect>;

std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

std::uint64_t position(const RecordingFacts& facts, std::uint64_t t) {
  return saturating_sub(t, facts.origin_mono_ms);
}

// No span may start inside an earlier gap, so cuts never fall before the last gap's end.
std::uint64_t cut_position(const RecordingFacts& facts, std::uint64_t t) {
  std::uint64_t p = position(facts, t);
  for (const auto& gap : facts.gaps) p = std::max(p, gap.to_ms);
  return p;
}

void close_open_pause(RecordingFacts& facts, std::uint64_t p) {
  if (facts.pause_open && *facts.pause_open < p) facts.pauses.push_back({*facts.pause_open, p});
  facts.pause_open.reset();
}

bool has_track(const RecordingFacts& facts, formats::Track track) {
  return std::find(facts.tracks.begin(), facts.tracks.end(), track) != facts.tracks.end();
}

bool is_active(const Machine& m, const std::string& key) {
  return std::any_of(m.active_calls.begin(), m.active_calls.end(),
                     [&](const CallMatch& c) { return c.app_id == key; });
}

void decline(Machine& m, const std::string& key, DeclinedCall::Kind kind, std::uint64_t until_ms = 0) {
  std::erase_if(m.declined, [&](const DeclinedCall& d) { return d.key == key; });
  m.declined.push_back({kind, until_ms, key});
}

void hide_ask(Machine& m, Effects& out) {
  m.asked_call.reset();
  m.private_next = false;
  out.push_back(effect::HideAsk{});
}

bool present_and_nonempty(const std::optional<std::string>& text) { return text && !text->empty(); }

bool identities_match(const CallMatch& a, const CallMatch& b) {
  return !a.identity || !b.identity || same_identity(*a.identity, *b.identity);
}

bool same_call(const CallMatch& a, const CallMatch& b) {
  if (a.app != b.app || a.surface != b.surface) return false;
  if (present_and_nonempty(a.title_key) && present_and_nonempty(b.title_key) &&
      *a.title_key != *b.title_key) {
    return false;
  }
  return identities_match(a, b);
}

bool same_meeting_moved(const CallMatch& a, const CallMatch& b) {
  return identities_match(a, b) && present_and_nonempty(a.title_key) && present_and_nonempty(b.title_key) &&
         *a.title_key == *b.title_key;
}

void on_call(Machine& m, const CallMatch& call, Effects& out);
void finish_disk_wait(Machine& m, state::DiskWait& s, std::uint64_t p, Effects& out);
bool start(Machine& m, formats::Trigger trigger, const std::optional<CallMatch>& call, Effects& out,
           bool paused = false);

void finish(Machine& m, const RecordingFacts& facts, std::uint64_t end_ms, Effects& out) {
  out.push_back(effect::Finish{facts.local_id, meta::finish_request(facts, end_ms)});
  m.finished.push_back(facts);
}

void offer_active_calls(Machine& m, Effects& out) {
  if (!std::holds_alternative<state::Idle>(m.state) || m.asked_call) return;
  for (const auto& call : m.active_calls) {
    if (decide(m, call) != Decision::Ignore) {
      const CallMatch chosen = call;  // on_call may change active_calls' storage
      on_call(m, chosen, out);
      return;
    }
  }
}

void on_call(Machine& m, const CallMatch& call, Effects& out) {
  switch (decide(m, call)) {
    case Decision::Ignore:
      return;
    case Decision::Ask:
      m.asked_call = call;
      m.asked_at_ms = m.now_ms;
      out.push_back(effect::ShowAsk{call});
      return;
    case Decision::Start:
      start(m, formats::Trigger::auto_, call, out);
      return;
  }
}

// `paused` carries the pause of a recording cut at the length limit into the new meeting. The
// new writer is opened and paused before StartRecording starts the sources, the same order a
// continuation uses, so no audio of a paused recording reaches a piece.
bool start(Machine& m, formats::Trigger trigger, const std::optional<CallMatch>& call, Effects& out,
           bool paused) {
  if (m.user_id.empty()) {
    log::warn(kLog, "not recording: nobody is signed in");
    return false;
  }
  if (m.asked_call) {
    m.asked_call.reset();
    out.push_back(effect::HideAsk{});
  }
  const bool marked_private = std::exchange(m.private_next, false);

  RecordingFacts facts;
  facts.local_id = uuid_v4();
  facts.account_user_id = m.user_id;
  facts.started_at = std::chrono::floor<std::chrono::milliseconds>(m.now);
  facts.origin_mono_ms = m.now_ms;
  facts.trigger = trigger;
  if (call) {
    facts.app = call->app;
    facts.surface = call->surface;
    facts.app_id = call->app_id;
    facts.current_call = formats::CurrentCall{call->app, call->surface, call->app_id};
    facts.app_label = call->app_label;
    facts.window_title = call->window_title;
    facts.title_key = call->title_key;
    facts.tracks = {formats::Track::mic, formats::Track::call};
  } else {
    facts.app = formats::CallApp::in_person;
    facts.tracks = {formats::Track::mic};
  }
  facts.private_ = marked_private;
  facts.input_device = m.input_device;
  facts.app_version = m.app_version;
  facts.os = m.os;
  if (paused) {
    facts.paused = true;
    facts.pause_open = 0;
    out.push_back(effect::ResumeAt{0});
    out.push_back(effect::SetPaused{0, true});
  }

  std::optional<effect::CallTarget> target;
  if (call) target = effect::CallTarget{call->app_id, call->pid};
  out.push_back(effect::StartRecording{target});
  out.push_back(effect::QueueMeeting{facts.local_id, facts.account_user_id, meta::create_request(facts)});
  m.state = state::Recording{Recording{std::move(facts), call, std::nullopt}};
  return true;
}

void start_as_idle(Machine& m, Effects& out) {
  if (m.policy.call_audio_available && !m.active_calls.empty()) {
    const CallMatch first = m.active_calls.front();
    start(m, formats::Trigger::manual, first, out);
  } else {
    start(m, formats::Trigger::in_person, std::nullopt, out);
  }
}

// The length limit: the meeting is finished and a new one goes on with the same trigger, call,
// private mark and pause.
void restart(Machine& m, Recording rec, std::uint64_t p, const std::optional<CallMatch>& call, Effects& out) {
  if (rec.facts.account_user_id == m.user_id) {
    finish(m, rec.facts, p, out);
    m.private_next = rec.facts.private_;
    start(m, rec.facts.trigger, call, out, rec.facts.paused);
    m.private_next = false;
  } else {
    finish(m, rec.facts, p, out);
    offer_active_calls(m, out);
  }
}

void stop(Machine& m, std::uint64_t t, Effects& out) {
  SessionState taken = std::exchange(m.state, state::Idle{});
  std::visit(Overloaded{
                 [](state::Idle&) {},
                 [&](state::Recording& s) {
                   auto& facts = s.recording.facts;
                   const std::uint64_t p = cut_position(facts, t);
                   close_open_pause(facts, p);
                   if (s.recording.call)
                     decline(m, s.recording.call->app_id, DeclinedCall::Kind::UntilCallEnds);
                   out.push_back(effect::ClosePieces{p});
                   out.push_back(effect::StopCapture{});
                   finish(m, facts, p, out);
                 },
                 [&](state::AfterCall& s) {
                   if (s.recording.call) {
                     decline(m, s.recording.call->app_id, DeclinedCall::Kind::Until,
                             saturating_add(s.call_ended_ms, kCallBackWindowMs));
                   }
                   finish(m, s.recording.facts, position(s.recording.facts, s.call_ended_ms), out);
                 },
                 [&](state::Interrupted& s) {
                   if (s.recording.call && is_active(m, s.recording.call->app_id)) {
                     decline(m, s.recording.call->app_id, DeclinedCall::Kind::UntilCallEnds);
                   }
                   finish(m, s.recording.facts, s.end_ms, out);
                 },
                 [&](state::DiskWait& s) {
                   if (s.recording.call && is_active(m, s.recording.call->app_id)) {
                     decline(m, s.recording.call->app_id, DeclinedCall::Kind::UntilCallEnds);
                   }
                   finish_disk_wait(m, s, position(s.recording.facts, t), out);
                 },
             },
             taken);
}

void set_paused(Machine& m, bool wish, std::uint64_t t, Effects& out) {
  auto* s = std::get_if<state::Recording>(&m.state);
  if (!s || s->recording.facts.paused == wish) return;
  auto& facts = s->recording.facts;
  const std::uint64_t p = cut_position(facts, t);
  facts.paused = wish;
  if (wish) {
    facts.pause_open = p;
  } else {
    close_open_pause(facts, p);
  }
  out.push_back(effect::SetPaused{p, wish});
}

void abandon(Machine& m, Effects& out) {
  SessionState taken = std::exchange(m.state, state::Idle{});
  if (std::holds_alternative<state::Idle>(taken)) return;
  if (std::holds_alternative<state::Recording>(taken)) out.push_back(effect::StopCapture{});
  Recording* rec = std::visit(Overloaded{[](state::Idle&) -> Recording* { return nullptr; },
                                         [](auto& s) -> Recording* { return &s.recording; }},
                              taken);
  if (rec->call) {
    if (auto* after = std::get_if<state::AfterCall>(&taken)) {
      decline(m, rec->call->app_id, DeclinedCall::Kind::Until,
              saturating_add(after->call_ended_ms, kCallBackWindowMs));
    } else if (is_active(m, rec->call->app_id)) {
      decline(m, rec->call->app_id, DeclinedCall::Kind::UntilCallEnds);
    }
  }
  out.push_back(effect::Discard{rec->facts.local_id});
}

// The meeting goes on after a cut, with `call` or, for an in-person recording, without one; capture
// is stopped and the pieces are closed.
void continue_call(Machine& m, Recording rec, const std::optional<CallMatch>& call, std::uint64_t from,
                   std::uint64_t to, formats::GapWhy why, bool switched, Effects& out) {
  auto& facts = rec.facts;
  if (facts.account_user_id != m.user_id) {
    finish(m, facts, from, out);
    if (call) on_call(m, *call, out);
    return;
  }
  if (to > kLengthLimitMs - 1) {
    restart(m, std::move(rec), from, call, out);
    return;
  }
  if (call && switched) facts.app_switches.push_back({to, call->app, call->surface});
  facts.call_ended_ms.reset();
  if (call && call->title_key) facts.title_key = call->title_key;
  facts.gaps.push_back({std::min(from, to), to, why});
  if (facts.paused) facts.pause_open = to;
  out.push_back(effect::ResumeAt{to});
  if (facts.paused) out.push_back(effect::SetPaused{to, true});
  std::optional<effect::CallTarget> target;
  if (call) {
    target = effect::CallTarget{call->app_id, call->pid};
    if (!facts.app_id) facts.app_id = call->app_id;
    facts.current_call = formats::CurrentCall{call->app, call->surface, call->app_id};
  }
  out.push_back(effect::StartRecording{target});
  rec.call = call;
  rec.muted.reset();
  m.state = state::Recording{std::move(rec)};
}

// The time a meeting waited for disk space, up to `to`, is a gap of its facts.
void add_disk_gap(RecordingFacts& facts, std::uint64_t from, std::uint64_t to) {
  if (from < to) facts.gaps.push_back({from, to, kDiskGapWhy});
}

// The disk of the data folder is full or low: capture stops and the pieces are closed, and the
// meeting waits for room instead of ending.
void wait_for_disk(Machine& m, Effects& out) {
  auto* s = std::get_if<state::Recording>(&m.state);
  if (!s) return;
  Recording rec = std::move(s->recording);
  const std::uint64_t p = cut_position(rec.facts, m.now_ms);
  close_open_pause(rec.facts, p);
  out.push_back(effect::ClosePieces{p});
  out.push_back(effect::StopCapture{});
  m.state = state::DiskWait{std::move(rec), p};
}

// Room again: the meeting goes on from now, following its call while that still runs.
void on_disk_ok(Machine& m, state::DiskWait s, Effects& out) {
  const std::uint64_t to = std::max(s.end_ms, position(s.recording.facts, m.now_ms));
  if (!s.recording.call) {
    continue_call(m, std::move(s.recording), std::nullopt, s.end_ms, to, kDiskGapWhy, false, out);
    return;
  }
  if (auto same = find_same_call(m.active_calls, *s.recording.call)) {
    continue_call(m, std::move(s.recording), same->call, s.end_ms, to, kDiskGapWhy, !same->same_app, out);
    return;
  }
  finish(m, s.recording.facts, s.end_ms, out);
  offer_active_calls(m, out);
}

// A meeting that waited for disk space ends at `p` (a stop, the end of its call, the length limit).
void finish_disk_wait(Machine& m, state::DiskWait& s, std::uint64_t p, Effects& out) {
  auto& facts = s.recording.facts;
  const std::uint64_t end = std::max(s.end_ms, p);
  add_disk_gap(facts, s.end_ms, end);
  finish(m, facts, end, out);
}

std::optional<std::uint64_t> started_at(const Machine& m, const std::string& key) {
  for (const auto& s : m.started_calls) {
    if (s.key == key) return s.started_at_ms;
  }
  return std::nullopt;
}

// The recorded call ended (not moved): the pause is closed, callEndedMs set and the pieces
// closed already. A call that started shortly before may take over.
void on_call_ended(Machine& m, Recording rec, std::uint64_t ended, Effects& out) {
  std::vector<CallMatch> candidates;
  for (const auto& call : m.active_calls) {
    const auto at = started_at(m, call.app_id);
    if (at && saturating_add(*at, kTakeOverWindowMs) >= ended) candidates.push_back(call);
  }
  const std::uint64_t from = position(rec.facts, ended);
  if (rec.call) {
    if (auto same = find_same_call(candidates, *rec.call)) {
      const std::uint64_t to = std::max(from, position(rec.facts, m.now_ms));
      continue_call(m, std::move(rec), same->call, from, to, formats::GapWhy::app_switch, !same->same_app,
                    out);
      return;
    }
  }
  for (const auto& candidate : candidates) {
    if (decide(m, candidate) != Decision::Ignore) {
      finish(m, rec.facts, from, out);
      on_call(m, candidate, out);
      return;
    }
  }
  m.state = state::AfterCall{std::move(rec), ended};
}

void on_wake(Machine& m, state::Interrupted s, Effects& out) {
  const std::uint64_t slept = saturating_sub(m.now_ms, s.interrupted_at_ms);
  s.resume_ms = position(s.recording.facts, m.now_ms);
  if (slept > kSleepLimitMs || !s.recording.call) {
    m.active_calls.clear();
    m.started_calls.clear();
    finish(m, s.recording.facts, s.end_ms, out);
    return;
  }
  if (slept < kQuickWakeMs) {
    if (auto same = find_same_call(m.active_calls, *s.recording.call)) {
      continue_call(m, std::move(s.recording), same->call, s.end_ms, s.resume_ms, formats::GapWhy::sleep,
                    !same->same_app, out);
      return;
    }
  }
  s.deadline_ms = saturating_add(m.now_ms, kResightingWaitMs);
  m.state = std::move(s);
}

void on_call_started(Machine& m, const CallMatch& call, Effects& out) {
  std::erase_if(m.active_calls, [&](const CallMatch& c) { return c.app_id == call.app_id; });
  std::erase_if(m.started_calls, [&](const StartedCall& s) { return s.key == call.app_id; });
  m.started_calls.push_back({call.app_id, m.now_ms});
  m.active_calls.push_back(call);

  SessionState taken = std::exchange(m.state, state::Idle{});
  std::visit(Overloaded{
                 [&](state::Idle&) { on_call(m, call, out); },
                 [&](state::Recording& s) { m.state = std::move(s); },
                 [&](state::AfterCall& s) {
                   const auto& rec = s.recording;
                   const std::uint64_t from = position(rec.facts, s.call_ended_ms);
                   if (saturating_sub(m.now_ms, s.call_ended_ms) < kCallBackWindowMs && rec.call) {
                     const std::uint64_t to = position(rec.facts, m.now_ms);
                     if (same_call(*rec.call, call)) {
                       continue_call(m, std::move(s.recording), call, from, to, formats::GapWhy::app_switch,
                                     false, out);
                       return;
                     }
                     if (same_meeting_moved(*rec.call, call)) {
                       continue_call(m, std::move(s.recording), call, from, to, formats::GapWhy::app_switch,
                                     true, out);
                       return;
                     }
                   }
                   finish(m, rec.facts, from, out);
                   on_call(m, call, out);
                 },
                 [&](state::Interrupted& s) {
                   if (s.deadline_ms && s.recording.call) {
                     const bool same = same_call(*s.recording.call, call);
                     if (same || same_meeting_moved(*s.recording.call, call)) {
                       continue_call(m, std::move(s.recording), call, s.end_ms, s.resume_ms, s.gap_why, !same,
                                     out);
                       return;
                     }
                   }
                   m.state = std::move(s);
                 },
                 [&](state::DiskWait& s) { m.state = std::move(s); },
             },
             taken);
}

void on_call_ended_event(Machine& m, const event::CallEnded& e, Effects& out) {
  std::erase_if(m.active_calls, [&](const CallMatch& c) { return c.app_id == e.key; });
  std::erase_if(m.started_calls, [&](const StartedCall& s) { return s.key == e.key; });
  std::erase_if(m.declined, [&](const DeclinedCall& d) { return d.key == e.key; });
  if (m.asked_call && m.asked_call->app_id == e.key) hide_ask(m, out);

  if (auto* s = std::get_if<state::Recording>(&m.state);
      s && s->recording.call && s->recording.call->app_id == e.key) {
    Recording rec = std::move(s->recording);
    m.state = state::Idle{};
    const std::uint64_t p = cut_position(rec.facts, e.last_seen_ms);
    close_open_pause(rec.facts, p);
    rec.facts.call_ended_ms = p;
    out.push_back(effect::ClosePieces{p});
    out.push_back(effect::StopCapture{});
    if (e.moved) {
      finish(m, rec.facts, p, out);
    } else {
      const std::uint64_t ended = saturating_add(rec.facts.origin_mono_ms, p);
      on_call_ended(m, std::move(rec), ended, out);
    }
    return;
  }
  if (auto* s = std::get_if<state::DiskWait>(&m.state);
      s && s->recording.call && s->recording.call->app_id == e.key) {
    // The call will not be recorded any more: the meeting ends when the call did, the wait a gap.
    state::DiskWait taken = std::move(*s);
    m.state = state::Idle{};
    const std::uint64_t p = std::max(taken.end_ms, position(taken.recording.facts, e.last_seen_ms));
    taken.recording.facts.call_ended_ms = p;
    finish_disk_wait(m, taken, p, out);
    return;
  }
  if (auto* s = std::get_if<state::Interrupted>(&m.state);
      s && e.moved && s->recording.call && s->recording.call->app_id == e.key) {
    state::Interrupted taken = std::move(*s);
    m.state = state::Idle{};
    finish(m, taken.recording.facts, taken.end_ms, out);
  }
}

bool same_app_call(const CallMatch& a, const CallMatch& b) { return a.app_id == b.app_id && a.app == b.app; }

// The call's app runs on as another process, or its window names the meeting now: the machine
// keeps the new match, so that whatever starts or continues from it follows the live process, and
// a running recording's capture moves to that process.
void on_call_moved(Machine& m, const CallMatch& call, Effects& out) {
  for (auto& active : m.active_calls) {
    if (same_app_call(active, call)) active = call;
  }
  if (m.asked_call && same_app_call(*m.asked_call, call)) m.asked_call = call;
  Recording* rec = current_recording(m);
  if (!rec || !rec->call || !same_app_call(*rec->call, call)) return;
  const bool new_process = rec->call->pid != call.pid;
  auto& facts = rec->facts;
  if (!present_and_nonempty(facts.window_title) && present_and_nonempty(call.window_title)) {
    facts.window_title = call.window_title;
  }
  if (present_and_nonempty(call.title_key)) facts.title_key = call.title_key;
  rec->call = call;
  if (new_process && std::holds_alternative<state::Recording>(m.state)) {
    out.push_back(effect::RetargetCall{effect::CallTarget{call.app_id, call.pid}});
  }
}

void on_ask_answered(Machine& m, bool record, Effects& out) {
  if (!m.asked_call) return;
  const CallMatch asked = *std::exchange(m.asked_call, std::nullopt);
  out.push_back(effect::HideAsk{});
  if (record) {
    // Low disk refuses an answered ask exactly as it refuses a recording started by hand.
    if (std::holds_alternative<state::Idle>(m.state) && !m.queue_full && !m.disk_low &&
        is_active(m, asked.app_id)) {
      start(m, formats::Trigger::asked, asked, out);
    }
  } else {
    decline(m, asked.app_id, DeclinedCall::Kind::UntilCallEnds);
  }
  m.private_next = false;
}

void on_record_now(Machine& m, Effects& out) {
  if (m.user_id.empty() || m.disk_low) return;
  SessionState taken = std::exchange(m.state, state::Idle{});
  std::visit(Overloaded{
                 [&](state::Idle&) { start_as_idle(m, out); },
                 [&](state::Recording& s) { m.state = std::move(s); },
                 [&](state::AfterCall& s) {
                   finish(m, s.recording.facts, position(s.recording.facts, s.call_ended_ms), out);
                   start_as_idle(m, out);
                 },
                 [&](state::Interrupted& s) {
                   finish(m, s.recording.facts, s.end_ms, out);
                   start_as_idle(m, out);
                 },
                 // Not reached while the disk is low, and a wait ends when the disk is fine again.
                 [&](state::DiskWait& s) { m.state = std::move(s); },
             },
             taken);
}

void on_mark_private(Machine& m, Effects& out) {
  if (Recording* rec = current_recording(m)) {
    if (!rec->facts.private_) {
      rec->facts.private_ = true;
      out.push_back(effect::MarkPrivate{rec->facts.local_id});
    }
  } else if (m.asked_call) {
    m.private_next = true;
  }
}

void on_will_sleep(Machine& m, std::uint64_t at_ms, Effects& out) {
  auto* s = std::get_if<state::Recording>(&m.state);
  if (!s) return;
  Recording rec = std::move(s->recording);
  const std::uint64_t t = std::min(at_ms, m.now_ms);
  const std::uint64_t p = cut_position(rec.facts, t);
  close_open_pause(rec.facts, p);
  out.push_back(effect::ClosePieces{p});
  out.push_back(effect::StopCapture{});
  m.state = state::Interrupted{std::move(rec), std::nullopt, p, t, p, formats::GapWhy::sleep};
}

void on_unfinished(Machine& m, const event::UnfinishedFound& e, Effects& out) {
  auto facts = std::exchange(m.unfinished_facts, std::nullopt);
  if (!facts || facts->local_id != e.local_id) {
    log::error(kLog, "an unfinished meeting was reported with no facts to finish it from");
    return;
  }
  const bool pause_was_open = facts->pause_open.has_value();
  close_open_pause(*facts, e.end_ms);
  if (pause_was_open) facts->paused = true;

  const std::uint64_t window = facts->call_ended_ms ? kCallBackWindowMs : kSleepLimitMs;
  const std::uint64_t end = facts->call_ended_ms.value_or(e.end_ms);
  const auto since_start = std::chrono::floor<std::chrono::milliseconds>(m.now - facts->started_at).count();
  const std::uint64_t elapsed = since_start > 0 ? static_cast<std::uint64_t>(since_start) : 0;

  const bool may_continue = std::holds_alternative<state::Idle>(m.state) &&
                            facts->account_user_id == m.user_id && m.now_ms >= elapsed &&
                            saturating_sub(elapsed, end) <= window && has_track(*facts, formats::Track::call);
  if (!may_continue) {
    finish(m, *facts, std::max(e.end_ms, end), out);
    return;
  }
  // Positions go on in wall-clock time, so the gap covers the time the program was not running.
  facts->origin_mono_ms = m.now_ms - elapsed;
  // The tracks' last pages reach the disk apart, so a kill leaves one track shorter than the other:
  // the gap starts where the shorter one stops, and no stretch of either is left with neither audio
  // nor gap. Only the gap moves: every finish still ends at the meeting's last piece.
  const std::uint64_t gap_from = facts->pieces.empty() ? end : std::min(end, first_track_end(*facts));
  Recording rec{std::move(*facts), std::nullopt, std::nullopt};
  rec.call = call_from_facts(rec.facts);
  m.state = state::Interrupted{std::move(rec), saturating_add(m.now_ms, kResightingWaitMs),
                               gap_from,       m.now_ms,
                               elapsed,        formats::GapWhy::crash};
}

void on_tick(Machine& m, Effects& out) {
  if (m.asked_call && saturating_sub(m.now_ms, m.asked_at_ms) > kAskTimeoutMs - 1) hide_ask(m, out);

  SessionState taken = std::exchange(m.state, state::Idle{});
  std::visit(Overloaded{
                 [](state::Idle&) {},
                 [&](state::Recording& s) {
                   auto& rec = s.recording;
                   const std::uint64_t p = position(rec.facts, m.now_ms);
                   if (p <= kLengthLimitMs - 1) {
                     m.state = std::move(s);
                     return;
                   }
                   close_open_pause(rec.facts, p);
                   out.push_back(effect::ClosePieces{p});
                   out.push_back(effect::StopCapture{});
                   const auto call = rec.call;
                   restart(m, std::move(rec), p, call, out);
                 },
                 [&](state::AfterCall& s) {
                   if (saturating_sub(m.now_ms, s.call_ended_ms) <= kCallBackWindowMs - 1) {
                     m.state = std::move(s);
                     return;
                   }
                   finish(m, s.recording.facts, position(s.recording.facts, s.call_ended_ms), out);
                   offer_active_calls(m, out);
                 },
                 [&](state::Interrupted& s) {
                   if (!s.deadline_ms) {
                     if (saturating_sub(m.now_ms, s.interrupted_at_ms) > kSleepLimitMs) {
                       if (s.gap_why == formats::GapWhy::sleep) {
                         on_wake(m, std::move(s), out);
                       } else {
                         m.state = std::move(s);
                       }
                     } else {
                       m.state = std::move(s);
                     }
                     return;
                   }
                   if (m.now_ms < *s.deadline_ms) {
                     m.state = std::move(s);
                     return;
                   }
                   std::optional<SameCall> same;
                   if (s.recording.call) same = find_same_call(m.active_calls, *s.recording.call);
                   if (same) {
                     continue_call(m, std::move(s.recording), same->call, s.end_ms, s.resume_ms, s.gap_why,
                                   !same->same_app, out);
                   } else {
                     finish(m, s.recording.facts, s.end_ms, out);
                     offer_active_calls(m, out);
                   }
                 },
                 [&](state::DiskWait& s) {
                   const std::uint64_t p = position(s.recording.facts, m.now_ms);
                   if (p <= kLengthLimitMs - 1) {
                     m.state = std::move(s);
                     return;
                   }
                   finish_disk_wait(m, s, p, out);
                 },
             },
             taken);
}

formats::RecordingFacts* find_facts(Machine& m, const std::string& local_id) {
  if (Recording* rec = current_recording(m); rec && rec->facts.local_id == local_id) return &rec->facts;
  for (auto& facts : m.finished) {
    if (facts.local_id == local_id) return &facts;
  }
  return nullptr;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

Decision decide(const Machine& m, const CallMatch& call) {
  if (!m.policy.call_audio_available) return Decision::Ignore;
  for (const auto& d : m.declined) {
    if (d.key != call.app_id) continue;
    if (d.kind == DeclinedCall::Kind::UntilCallEnds || m.now_ms < d.until_ms) return Decision::Ignore;
  }
  if (m.policy.paused_until && m.now < *m.policy.paused_until) return Decision::Ignore;
  if (m.queue_full || m.user_id.empty() || m.disk_low) return Decision::Ignore;
  switch (m.policy.mode) {
    case formats::RecordMode::auto_:
      return call.ask_first ? Decision::Ask : Decision::Start;
    case formats::RecordMode::ask:
      return Decision::Ask;
    case formats::RecordMode::manual:
      return Decision::Ignore;
  }
  return Decision::Ignore;
}

std::vector<SessionEffect> step(Machine& m, const SessionEvent& event, const Clock& clock) {
  m.now_ms = clock.mono_ms();
  m.now = clock.now();
  std::erase_if(m.declined, [&](const DeclinedCall& d) {
    return d.kind == DeclinedCall::Kind::Until && d.until_ms <= m.now_ms;
  });

  Effects out;
  std::visit(Overloaded{
                 [&](const event::CallStarted& e) { on_call_started(m, e.call, out); },
                 [&](const event::CallEnded& e) { on_call_ended_event(m, e, out); },
                 [&](const event::CallMoved& e) { on_call_moved(m, e.call, out); },
                 [&](const event::AskAnswered& e) { on_ask_answered(m, e.record, out); },
                 [&](const event::RecordNow&) { on_record_now(m, out); },
                 [&](const event::CaptureLost&) { stop(m, m.now_ms, out); },
                 [&](const event::Discard&) { abandon(m, out); },
                 [&](const event::MarkPrivate&) { on_mark_private(m, out); },
                 [&](const event::MeetingDiscarded& e) {
                   if (const Recording* rec = current_recording(m);
                       rec && rec->facts.local_id == e.local_id) {
                     abandon(m, out);
                   }
                 },
                 [&](const event::Control& e) {
                   const std::uint64_t t = std::min(e.at_ms, m.now_ms);
                   switch (e.kind) {
                     case ControlKind::Pause:
                       set_paused(m, true, t, out);
                       break;
                     case ControlKind::Resume:
                       set_paused(m, false, t, out);
                       break;
                     case ControlKind::Stop:
                       stop(m, t, out);
                       break;
                   }
                 },
                 [&](const event::WillSleep& e) { on_will_sleep(m, e.at_ms, out); },
                 [&](const event::DidWake&) {
                   auto* s = std::get_if<state::Interrupted>(&m.state);
                   if (!s || s->gap_why != formats::GapWhy::sleep || s->deadline_ms) return;
                   state::Interrupted taken = std::move(*s);
                   m.state = state::Idle{};
                   on_wake(m, std::move(taken), out);
                 },
                 [&](const event::UnfinishedFound& e) { on_unfinished(m, e, out); },
                 [&](const event::Tick&) { on_tick(m, out); },
                 [&](const event::QueueFull& e) { m.queue_full = e.full; },
                 [&](const event::DiskLow&) {
                   m.disk_low = true;
                   // An ask shown now could only be answered with a recording that is refused.
                   if (m.asked_call) hide_ask(m, out);
                   if (std::holds_alternative<state::Recording>(m.state)) {
                     wait_for_disk(m, out);
                   } else if (!std::holds_alternative<state::DiskWait>(m.state)) {
                     stop(m, m.now_ms, out);
                   }
                 },
                 [&](const event::DiskOk&) {
                   m.disk_low = false;
                   if (auto* s = std::get_if<state::DiskWait>(&m.state)) {
                     state::DiskWait taken = std::move(*s);
                     m.state = state::Idle{};
                     on_disk_ok(m, std::move(taken), out);
                   }
                 },
             },
             event);
  return out;
}

std::optional<RecordingStatus> status(const Machine& m) {
  const auto* s = std::get_if<state::Recording>(&m.state);
  if (!s) return std::nullopt;
  const auto& facts = s->recording.facts;
  return RecordingStatus{facts.local_id,     facts.app_label,
                         facts.window_title, saturating_sub(m.now_ms, facts.origin_mono_ms) / 1000,
                         facts.paused,       facts.private_,
                         s->recording.muted, facts.trigger,
                         facts.app};
}

Recording* current_recording(Machine& m) {
  return std::visit(Overloaded{[](state::Idle&) -> Recording* { return nullptr; },
                               [](auto& s) -> Recording* { return &s.recording; }},
                    m.state);
}

const Recording* current_recording(const Machine& m) { return current_recording(const_cast<Machine&>(m)); }

std::optional<SameCall> find_same_call(const std::vector<CallMatch>& calls, const CallMatch& target) {
  for (const auto& call : calls) {
    if (same_call(target, call)) return SameCall{call, true};
  }
  if (present_and_nonempty(target.title_key)) {
    for (const auto& call : calls) {
      if (same_meeting_moved(target, call)) return SameCall{call, false};
    }
  }
  return std::nullopt;
}

CallMatch call_from_facts(const formats::RecordingFacts& facts) {
  CallMatch call;
  if (facts.current_call) {
    call.app_id = facts.current_call->app_id;
    call.surface = facts.current_call->surface;
    call.app = facts.current_call->app;
  } else {
    call.app_id = facts.app_id.value_or("");
    call.surface = facts.surface.value_or(formats::Surface::desktop);
    call.app = facts.app;
  }
  call.app_label = facts.app_label;
  call.window_title = facts.window_title;
  call.title_key = facts.title_key;
  return call;
}

void add_mute_spans(Machine& m, const std::string& local_id, const std::vector<formats::TimeSpan>& spans) {
  auto* facts = find_facts(m, local_id);
  if (!facts) return;
  auto& timeline = facts->mute_timeline;
  for (const auto& span : spans) {
    if (span.from_ms < span.to_ms) timeline.push_back(span);
  }
  std::stable_sort(timeline.begin(), timeline.end(),
                   [](const formats::TimeSpan& a, const formats::TimeSpan& b) {
                     return a.from_ms != b.from_ms ? a.from_ms < b.from_ms : a.to_ms < b.to_ms;
                   });
  std::vector<formats::TimeSpan> merged;
  for (const auto& span : timeline) {
    if (!merged.empty() && span.from_ms <= merged.back().to_ms) {
      merged.back().to_ms = std::max(merged.back().to_ms, span.to_ms);
    } else {
      merged.push_back(span);
    }
  }
  timeline = std::move(merged);
}

void set_input_device(Machine& m, const std::string& local_id, const std::string& description) {
  auto* facts = find_facts(m, local_id);
  if (!facts) return;
  std::size_t begin = 0;
  std::size_t end = description.size();
  while (begin < end && is_space(description[begin])) ++begin;
  while (end > begin && is_space(description[end - 1])) --end;
  if (begin == end) return;
  facts->input_device = description.substr(begin, end - begin);
}

void add_gap(Machine& m, const std::string& local_id, std::uint64_t from_ms, std::uint64_t to_ms,
             formats::GapWhy why) {
  if (from_ms >= to_ms) return;
  if (auto* facts = find_facts(m, local_id)) facts->gaps.push_back({from_ms, to_ms, why});
}

void add_piece_fact(Machine& m, const std::string& local_id, const formats::PieceFact& piece) {
  auto* facts = find_facts(m, local_id);
  if (!facts) return;
  for (auto& entry : facts->pieces) {
    if (entry.track == piece.track && entry.n == piece.n) {
      entry = piece;
      return;
    }
  }
  facts->pieces.push_back(piece);
}

}  // namespace velmor::session::machine
