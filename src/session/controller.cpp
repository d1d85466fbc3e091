#include "session/controller.h"

#include <algorithm>
#include <deque>
#include <type_traits>

#include "session/log_target.h"
#include "session/outages.h"
#include "session/recovery.h"
#include "util/log.h"
#include "util/overloaded.h"

namespace velmor::session::controller {
namespace {

std::uint64_t since(std::uint64_t now, std::uint64_t then) { return now > then ? now - then : 0; }

}  // namespace

SessionController::SessionController(ControllerInputs inputs)
    : machine_(std::move(inputs.machine)),
      piece_facts_(std::make_shared<PieceFactChannel>()),
      queue_folder_(inputs.queue_folder),
      mic_device_(std::move(inputs.mic_device)),
      facts_writer_(inputs.queue_folder),
      clock_(std::move(inputs.clock)),
      queue_(std::move(inputs.queue)),
      mic_(std::move(inputs.mic)),
      call_(std::move(inputs.call)),
      mute_readers_(std::move(inputs.mute_readers)),
      ask_window_(std::move(inputs.ask_window)),
      writer_opener_(std::move(inputs.open_writer)),
      repair_(std::move(inputs.repair)),
      free_space_(inputs.free_space ? std::move(inputs.free_space) : folder_free_space(inputs.queue_folder)),
      low_disk_bytes_(inputs.low_disk_bytes) {}

SessionController::~SessionController() = default;

void SessionController::feed(const SessionEvent& first) {
  std::deque<SessionEvent> events{first};
  while (!events.empty()) {
    SessionEvent event = std::move(events.front());
    events.pop_front();
    if (std::holds_alternative<event::RecordNow>(event)) {
      check_free_space();
      if (!machine::status(machine_)) {
        if (machine_.user_id.empty()) {
          add_notice_once(ControllerNotice::Tag::NotSignedIn);
        } else if (machine_.disk_low) {
          add_notice_once(ControllerNotice::Tag::DiskLow);
        }
      }
    }
    drain_piece_facts();
    auto effects = machine::step(machine_, event, *clock_);
    for (auto& follow : run_effects(effects)) events.push_back(std::move(follow));
    drain_piece_facts();
    write_facts();
  }
}

void SessionController::check_free_space() {
  const auto free = free_space_ ? free_space_() : std::nullopt;
  if (free) {
    const bool low = *free < low_disk_bytes_;
    if (low == disk_low_) return;
    disk_low_ = low;
    if (low) {
      log::warn(
          kLog,
          "the data folder's disk has {} MiB free, under {} MiB: nothing is recorded until there is room",
          *free / 1'048'576, low_disk_bytes_ / 1'048'576);
      notices_.push_back({ControllerNotice::Tag::DiskLow, {}});
      feed(event::DiskLow{});
    } else {
      log::info(kLog, "the data folder's disk has room again");
      feed(event::DiskOk{});
    }
  } else if (disk_low_) {
    // A probe that cannot answer only withdraws an earlier low verdict.
    disk_low_ = false;
    feed(event::DiskOk{});
  }
}

void SessionController::wait_for_disk_space() {
  log::warn(kLog, "the data folder's disk is full: nothing is recorded until there is room");
  // The free-space check sends DiskOk once there is room again.
  disk_low_ = true;
  feed(event::DiskLow{});
  auto* wait = std::get_if<machine::state::DiskWait>(&machine_.state);
  if (!wait || !writer_ || writer_->meeting_id() != wait->recording.facts.local_id) return;
  // The failed writer is done with its files: its pieces are repaired and entered now, where they
  // lie, and the meeting goes on with a new writer once there is room.
  drain_piece_facts();
  writer_->take_writer();
  writer_.reset();
  auto& facts = wait->recording.facts;
  recover_pieces(facts);
  const std::uint64_t written = last_piece_end(facts);
  // What the writer had taken in but could not put on disk is part of the gap.
  if (written > 0 && written < wait->end_ms) wait->end_ms = written;
}

void SessionController::add_notice_once(ControllerNotice::Tag tag) {
  const bool present = std::ranges::any_of(notices_, [&](const ControllerNotice& n) { return n.tag == tag; });
  if (!present) notices_.push_back({tag, {}});
}

std::vector<SessionEvent> SessionController::run_effects(const std::vector<SessionEffect>& effects) {
  for (const auto& effect : effects) {
    std::optional<std::string> failed;
    std::visit(Overloaded{
                   [&](const effect::StartRecording& e) {
                     if (auto started = start_recording(e); !started) failed = started.error();
                   },
                   [&](const effect::StopCapture&) { stop_capture(); },
                   [&](const effect::ClosePieces& e) { close_pieces(e.at_ms); },
                   [&](const effect::ResumeAt& e) {
                     if (auto resumed = resume_at(e.at_ms); !resumed) failed = resumed.error();
                   },
                   [&](const effect::SetPaused& e) { set_paused(e.at_ms, e.paused); },
                   [&](const effect::QueueMeeting& e) { queue_meeting(e); },
                   [&](const effect::Finish& e) { finish_effect(e); },
                   [&](const effect::Discard& e) { discard(e.local_id); },
                   [&](const effect::MarkPrivate& e) {
                     if (!store_private(e.local_id)) keep_private_mark(e.local_id);
                   },
                   [&](const effect::ShowAsk& e) { ask_window_->show(e.call); },
                   [&](const effect::HideAsk&) { ask_window_->hide(); },
                   [&](const effect::RetargetCall& e) { retarget_call(e.call); },
               },
               effect);
    if (failed) {
      log::error(kLog, "could not start recording: {}", *failed);
      notices_.push_back({ControllerNotice::Tag::StartFailed, *failed});
      // What follows in the list assumed a running capture; the follow-up event lets the
      // machine decide again from what really happened.
      return {follow_up_after_failed_start()};
    }
  }
  return {};
}

SessionEvent SessionController::follow_up_after_failed_start() {
  const machine::Recording* current = machine::current_recording(machine_);
  if (!current) return event::Discard{};
  auto known = queue_->meeting(current->facts.local_id);
  if (known && !*known) return event::Discard{};
  return event::CaptureLost{};
}

void SessionController::queue_meeting(const effect::QueueMeeting& e) {
  // The facts file exists before the journal knows the meeting, so a crash in between leaves
  // something the next start can finish.
  write_facts();
  if (auto added = queue_->add_meeting(e.local_id, e.account_user_id, e.create); !added) {
    log::error(kLog, "the meeting could not be queued: {}", added.error());
    // Tried again with the pending work, so its pieces can go up before the recording ends.
    meetings_to_queue_.insert_or_assign(e.local_id, e);
  }
}

void SessionController::close_pieces(std::uint64_t at_ms) {
  closed_at_ms_ = at_ms;
  if (!writer_) return;
  std::optional<Result<std::vector<pieces::ClosedPiece>, pieces::WriterError>> closed;
  writer_->with_writer([&](PieceWriter& writer) { closed = writer.close_all(at_ms); });
  if (closed) writer_->hand_over(*closed);
  std::optional<std::uint64_t> end;
  writer_->with_writer([&](PieceWriter& writer) { end = writer.end_ms(); });
  if (!end || *end <= at_ms) return;
  // Audio already written beyond the cut belongs to the recording: the call end, the gap and the
  // continuation deadline move with it.
  closed_at_ms_ = *end;
  std::visit(Overloaded{
                 [&](machine::state::Recording& s) {
                   auto& gaps = s.recording.facts.gaps;
                   if (!gaps.empty() && gaps.back().from_ms == at_ms) {
                     gaps.back().from_ms = std::min(*end, gaps.back().to_ms);
                   }
                 },
                 [&](machine::state::AfterCall& s) {
                   auto& facts = s.recording.facts;
                   if (facts.call_ended_ms == at_ms) {
                     facts.call_ended_ms = *end;
                     s.call_ended_ms = facts.origin_mono_ms + *end;
                   }
                 },
                 [&](machine::state::Interrupted& s) {
                   if (!s.deadline_ms && s.end_ms == at_ms) {
                     s.end_ms = *end;
                     s.resume_ms = std::max(s.resume_ms, *end);
                   }
                 },
                 [&](machine::state::DiskWait& s) {
                   if (s.end_ms == at_ms) s.end_ms = *end;
                 },
                 [](machine::state::Idle&) {},
             },
             machine_.state);
}

Result<void, std::string> SessionController::resume_at(std::uint64_t at_ms) {
  const machine::Recording* current = machine::current_recording(machine_);
  if (!current) return unexpected(std::string("no recording"));
  const machine::Recording copy = *current;
  TRY(open_writer(copy));
  if (writer_) writer_->with_writer([&](PieceWriter& writer) { writer.resume_at(at_ms); });
  closed_at_ms_.reset();
  return {};
}

void SessionController::set_paused(std::uint64_t at_ms, bool paused) {
  if (!writer_) return;
  std::optional<Result<std::vector<pieces::ClosedPiece>, pieces::WriterError>> closed;
  writer_->with_writer([&](PieceWriter& writer) { closed = writer.set_paused(at_ms, paused); });
  // The pieces a pause ends go to the journal now, so they upload while the recording is paused.
  if (closed) writer_->hand_over(*closed);
}

void SessionController::apply_record_policy(const machine::RecordPolicyInputs& policy) {
  machine_.policy = policy;
  if (machine_.asked_call && machine::decide(machine_, *machine_.asked_call) == machine::Decision::Ignore) {
    machine_.asked_call.reset();
    machine_.private_next = false;
    run_effects({effect::HideAsk{}});
  }
}

void SessionController::discard_by_id(const std::string& local_id) {
  feed(event::MeetingDiscarded{local_id});
  const machine::Recording* current = machine::current_recording(machine_);
  if (current && current->facts.local_id == local_id) return;
  discard(local_id);
}

void SessionController::halt() {
  // One more try for the marks the journal could not take; their files keep them either way.
  store_pending_marks();
  if (mic_) mic_->stop();
  if (call_) call_->stop();
  capturing_ = false;
  mute_watch_.reset();
  if (writer_) writer_->take_writer();
  writer_.reset();
}

void SessionController::drain_piece_facts() {
  while (auto message = piece_facts_->try_recv()) {
    machine::add_piece_fact(machine_, message->first, message->second);
  }
  if (writer_) {
    collect_refused(*writer_);
    drain_gaps();
  }
}

void SessionController::drain_gaps() {
  if (!writer_) return;
  for (const auto& gap : writer_->take_gaps()) {
    machine::add_gap(machine_, writer_->meeting_id(), gap.from_ms, gap.to_ms, gap.why);
  }
}

void SessionController::note_outages(const SourceStatus& mic, const std::optional<SourceStatus>& call,
                                     bool stopping) {
  if (!writer_) return;
  const std::string& id = writer_->meeting_id();
  const formats::RecordingFacts* facts = nullptr;
  if (const auto* current = machine::current_recording(machine_); current && current->facts.local_id == id) {
    facts = &current->facts;
  } else {
    for (const auto& done : machine_.finished)
      if (done.local_id == id) facts = &done;
  }
  if (!facts) return;
  const std::uint64_t origin = facts->origin_mono_ms;
  const std::uint64_t now = clock_->mono_ms();
  std::vector<std::vector<capture::InputOutage>> tracks{mic.outages};
  if (call) tracks.push_back(call->outages);
  for (auto stretch : outages::without_input(tracks, now)) {
    // One that still lasts goes in once it has ended, or when capture stops.
    if (!stopping && stretch.to_ms >= now) continue;
    if (outages_noted_to_ms_) stretch.from_ms = std::max(stretch.from_ms, *outages_noted_to_ms_);
    if (stretch.from_ms >= stretch.to_ms) continue;
    outages_noted_to_ms_ = stretch.to_ms;
    const std::uint64_t from = since(stretch.from_ms, origin);
    std::uint64_t to = since(stretch.to_ms, origin);
    if (stopping && closed_at_ms_) to = std::min(to, *closed_at_ms_);
    machine::add_gap(machine_, id, from, to);
  }
}

void SessionController::collect_refused(WriterSlot& slot) {
  for (auto& text : slot.take_refused()) refused_.push_back(std::move(text));
  for (auto& piece : slot.take_refused_pieces())
    pieces_to_queue_.emplace_back(slot.meeting_id(), std::move(piece));
}

std::optional<WriterSlot::Failure> SessionController::take_writer_failure(WriterSlot& slot) {
  auto failure = slot.take_failure();
  if (!failure) return std::nullopt;
  // A full disk is told as such while it lasts; the recording goes on once there is room.
  if (failure->no_space) {
    add_notice_once(ControllerNotice::Tag::DiskLow);
  } else {
    notices_.push_back({ControllerNotice::Tag::WriterFailed, failure->text});
  }
  return failure;
}

void SessionController::write_facts() {
  const machine::Recording* current = machine::current_recording(machine_);
  if (!current) return;
  facts_writer_.write(current->facts);
}

std::uint64_t SessionController::position_now(const formats::RecordingFacts& facts) const {
  return since(clock_->mono_ms(), facts.origin_mono_ms);
}

void SessionController::hand_timeline_to_writer(const MuteTracker& tracker) {
  if (!writer_) return;
  const auto timeline = tracker.timeline();
  writer_->with_writer([&](PieceWriter& writer) { writer.set_spans(timeline); });
}

}  // namespace velmor::session::controller
