#include <algorithm>

#include "session/controller.h"

namespace velmor::session::controller {

void SessionController::tick() {
  drain_piece_facts();
  const std::uint64_t now = clock_->mono_ms();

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

}  // namespace velmor::session::controller
