#include <algorithm>

#include "session/controller.h"
#include "util/log.h"

namespace velmor::session::controller {
namespace {

constexpr log::Target kCaptureLog{"velmor_desktop_lib::capture"};

std::uint32_t first_piece_number(const std::vector<JournalPiece>& journal,
                                 const formats::RecordingFacts& facts) {
  std::optional<std::uint32_t> highest;
  for (const auto& piece : journal) highest = std::max(highest.value_or(0), piece.n);
  for (const auto& piece : facts.pieces) highest = std::max(highest.value_or(0), piece.n);
  return highest ? *highest + 1 : 0;
}

}  // namespace

Result<void, std::string> SessionController::open_writer(const machine::Recording& recording) {
  const auto& facts = recording.facts;
  if (writer_ && writer_->meeting_id() == facts.local_id) return {};
  auto folder = TRY(meta::meeting_folder(queue_folder_, facts.local_id));
  // A continued meeting starts both tracks above every number it has, so no piece is overwritten
  // and the numbers of the two tracks stay on one grid.
  const std::uint32_t first = first_piece_number(queue_->meeting_pieces(facts.local_id), facts);
  auto writer = writer_opener_(folder, facts.tracks, facts.origin_mono_ms, writer_config_, first);
  if (!writer) return unexpected(writer.error().text());
  writer_ = std::make_shared<WriterSlot>(facts.local_id, queue_, piece_facts_, std::move(*writer));
  return {};
}

Result<void, std::string> SessionController::start_recording(const effect::StartRecording& start) {
  const machine::Recording* current = machine::current_recording(machine_);
  if (!current) return unexpected(std::string("no recording"));
  const machine::Recording recording = *current;
  TRY(open_writer(recording));
  if (!writer_) return unexpected(std::string("no writer"));

  call_audio_missing_ = false;
  call_capturing_ = false;
  outages_noted_to_ms_.reset();
  mic_gave_up_ = false;
  closed_at_ms_.reset();
  mute_watch_.reset();

  if (start.call && recording.call && mute_readers_) {
    const std::uint64_t now = clock_->mono_ms();
    MuteWatch watch;
    watch.reader = mute_readers_->open_reader(*recording.call);
    watch.tracker = mute_readers_->new_tracker();
    // The first reading is waited for, so a call that starts muted is silenced from its first chunk.
    if (watch.tracker->observe(watch.reader->read_now(), 0)) hand_timeline_to_writer(*watch.tracker);
    watch.start_ms = now > recording.facts.origin_mono_ms ? now - recording.facts.origin_mono_ms : 0;
    watch.last_read_ms = now;
    mute_watch_ = std::move(watch);
  }

  auto mic_sink = chunk_sink(writer_);
  auto started = mic_->start(mic_device_, std::move(mic_sink));
  if (!started) {
    mute_watch_.reset();
    return unexpected(started.error().text());
  }
  bool call_started = false;
  if (start.call) {
    auto call = call_->start(start.call->key, start.call->pid, chunk_sink(writer_));
    if (call) {
      call_started = true;
    } else {
      log::warn(kCaptureLog, "call audio did not start, recording the microphone only: {}",
                call.error().text());
    }
  }
  call_capturing_ = call_started;
  if (start.call && !call_started) {
    call_audio_missing_ = true;
    notices_.push_back({ControllerNotice::Tag::CallAudioMissing, {}});
  }
  capturing_ = true;
  if (auto name = mic_->device_name()) machine::set_input_device(machine_, recording.facts.local_id, *name);
  if (mic_->on_default_fallback()) notices_.push_back({ControllerNotice::Tag::MicOnFallback, {}});
  return {};
}

void SessionController::retarget_call(const effect::CallTarget& call) {
  if (!capturing_) return;
  if (call_capturing_) call_->retarget(call.key, call.pid);
  const machine::Recording* current = machine::current_recording(machine_);
  if (mute_watch_ && mute_readers_ && current && current->call) {
    // The timeline goes on with its readings so far; only the reading moves to the new process's
    // windows. The old reader's thread ends once its current search is done.
    mute_watch_->reader = mute_readers_->open_reader(*current->call);
  }
}

void SessionController::stop_capture() {
  const auto name = mic_->device_name();
  if (capturing_ && writer_) {
    std::optional<SourceStatus> call;
    if (call_capturing_) call = call_->status();
    note_outages(mic_->status(), call, true);
  }
  mic_->stop();
  call_->stop();
  capturing_ = false;
  call_capturing_ = false;
  if (writer_ && name) machine::set_input_device(machine_, writer_->meeting_id(), *name);
  std::optional<MuteWatch> watch = std::exchange(mute_watch_, std::nullopt);
  if (!watch || !writer_) return;
  const std::string& id = writer_->meeting_id();
  const formats::RecordingFacts* facts = nullptr;
  if (const auto* current = machine::current_recording(machine_); current && current->facts.local_id == id) {
    facts = &current->facts;
  } else {
    for (const auto& done : machine_.finished) {
      if (done.local_id == id) facts = &done;
    }
  }
  if (!facts) return;
  const std::uint64_t end = closed_at_ms_ ? *closed_at_ms_ : position_now(*facts);
  if (!watch->tracker->saw_known()) notices_.push_back({ControllerNotice::Tag::MuteUnknown, {}});
  std::vector<formats::TimeSpan> spans;
  for (auto span : watch->tracker->finish(end)) {
    span.from_ms = std::max(span.from_ms, watch->start_ms);
    if (span.from_ms < span.to_ms) spans.push_back(span);
  }
  machine::add_mute_spans(machine_, id, spans);
}

}  // namespace velmor::session::controller
