#include <algorithm>

#include "session/controller.h"
#include "session/log_target.h"
#include "util/log.h"

namespace velmor::session::controller {

void SessionController::tick() {
  drain_piece_facts();
  const std::uint64_t now = clock_->mono_ms();

  // Before the writer's health: a folder that cannot be made again fails the writer, and that
  // failure ends the recording in this same tick.
  if (writer_) go_on_past_a_lost_folder();

  if (writer_) {
    // Marked reported once taken, so one failing writer ends the recording once. A full disk
    // only interrupts it: the meeting goes on once there is room.
    if (auto failure = take_writer_failure(*writer_)) {
      if (failure->no_space) {
        wait_for_disk_space();
      } else {
        feed(event::CaptureLost{});
      }
    }
  }

  if (capturing_ && mute_watch_ && writer_ &&
      (now > mute_watch_->last_read_ms ? now - mute_watch_->last_read_ms : 0) >= kMutePollMs) {
    mute_watch_->last_read_ms = now;
    if (machine::Recording* current = machine::current_recording(machine_)) {
      const std::uint64_t position = position_now(current->facts);
      // A late answer keeps the time of its request, so the change is dated where it happened.
      if (auto reading = mute_watch_->reader->poll(position)) {
        if (mute_watch_->tracker->observe(reading->state, reading->at_ms)) {
          hand_timeline_to_writer(*mute_watch_->tracker);
        }
      }
      if (auto* recording = std::get_if<machine::state::Recording>(&machine_.state)) {
        const auto committed = mute_watch_->tracker->committed();
        if (committed == MuteState::Muted) {
          recording->recording.muted = true;
        } else if (committed == MuteState::Unmuted) {
          recording->recording.muted = false;
        } else {
          recording->recording.muted.reset();
        }
      }
    }
  }

  if (capturing_) {
    const SourceStatus mic = mic_->status();
    if (!mic_gave_up_ && mic.gave_up) {
      mic_gave_up_ = true;
      notices_.push_back({ControllerNotice::Tag::MicGaveUp, {}});
    }
    const machine::Recording* current = machine::current_recording(machine_);
    const bool has_call_track = current && std::ranges::any_of(current->facts.tracks, [](formats::Track t) {
                                  return t != formats::Track::mic;
                                });
    std::optional<SourceStatus> call;
    if (has_call_track && (call_capturing_ || !call_audio_missing_)) call = call_->status();
    if (call && !call_audio_missing_ && call->gave_up) {
      call_audio_missing_ = true;
      notices_.push_back({ControllerNotice::Tag::CallAudioMissing, {}});
    }
    note_outages(mic, call_capturing_ ? call : std::nullopt, false);
  }

  if (!last_queue_check_ms_ ||
      (now > *last_queue_check_ms_ ? now - *last_queue_check_ms_ : 0) >= kQueueCheckMs) {
    last_queue_check_ms_ = now;
    store_pending_marks();
    store_pending_work();
    const bool full = queue_->full();
    if (full != queue_full_) {
      queue_full_ = full;
      feed(event::QueueFull{full});
    }
    check_free_space();
  }

  feed(event::Tick{});
}

void SessionController::go_on_past_a_lost_folder() {
  const std::string id = writer_->meeting_id();
  const machine::Recording* current = machine::current_recording(machine_);
  std::optional<std::uint64_t> at;
  if (current && current->facts.local_id == id) at = position_now(current->facts);
  std::optional<Result<std::vector<pieces::ClosedPiece>, pieces::WriterError>> closed;
  std::vector<formats::TimeSpan> lost;
  writer_->with_writer([&](PieceWriter& writer) {
    if (at) closed = writer.start_over_if_folder_lost(*at);
    lost = writer.take_lost();
  });
  if (closed) writer_->hand_over(*closed);
  note_lost(id, lost);
}

void SessionController::note_lost(const std::string& local_id, const std::vector<formats::TimeSpan>& lost) {
  for (const auto& span : lost) {
    log::error(kLog,
               "the audio from {} to {} ms was lost with the meeting's folder, which was removed or moved "
               "while recording",
               span.from_ms, span.to_ms);
    // Audio the recording had and lost, as a crash loses it.
    machine::add_gap(machine_, local_id, span.from_ms, span.to_ms, formats::GapWhy::crash);
  }
}

}  // namespace velmor::session::controller
