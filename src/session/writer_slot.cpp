#include "session/writer_slot.h"

#include "session/log_target.h"
#include "util/log.h"

namespace velmor::session {
namespace {

formats::Track to_track(capture::Track track) {
  return track == capture::Track::call ? formats::Track::call : formats::Track::mic;
}

}  // namespace

void WriterSlot::queue_closed_piece(const std::vector<pieces::ClosedPiece>& closed) {
  for (const auto& piece : closed) {
    if (auto added = queue_->add_piece(meeting_id_, piece); !added) {
      log::error(kLog, "a closed piece could not be queued: {}", added.error());
      std::lock_guard lock(refused_mutex_);
      refused_.push_back(added.error());
      refused_pieces_.push_back(piece);
    }
    formats::PieceFact fact;
    fact.track = to_track(piece.track);
    fact.n = piece.n;
    fact.start_offset_ms = piece.start_offset_ms;
    fact.duration_ms = piece.duration_ms;
    std::lock_guard lock(sender_mutex_);
    piece_facts_->send({meeting_id_, fact});
  }
}

void WriterSlot::writer_failed(const std::string& text, bool no_space) {
  std::lock_guard lock(failure_mutex_);
  if (failure_ || reported_) return;
  log::error(kLog, "the piece writer failed: {}", text);
  failure_ = Failure{text, no_space};
}

std::optional<WriterSlot::Failure> WriterSlot::take_failure() {
  std::lock_guard lock(failure_mutex_);
  if (!failure_) return std::nullopt;
  reported_ = true;
  return std::exchange(failure_, std::nullopt);
}

std::vector<std::string> WriterSlot::take_refused() {
  std::lock_guard lock(refused_mutex_);
  return std::exchange(refused_, {});
}

std::vector<pieces::ClosedPiece> WriterSlot::take_refused_pieces() {
  std::lock_guard lock(refused_mutex_);
  return std::exchange(refused_pieces_, {});
}

void WriterSlot::add_gaps(const std::vector<formats::Gap>& gaps) {
  if (gaps.empty()) return;
  std::lock_guard lock(gaps_mutex_);
  gaps_.insert(gaps_.end(), gaps.begin(), gaps.end());
}

std::vector<formats::Gap> WriterSlot::take_gaps() {
  std::lock_guard lock(gaps_mutex_);
  return std::exchange(gaps_, {});
}

void WriterSlot::hand_over(const Result<std::vector<pieces::ClosedPiece>, pieces::WriterError>& result) {
  if (result) {
    if (!result->empty()) queue_closed_piece(*result);
    return;
  }
  // A writer that failed for good still hands back the pieces it could save.
  if (!result.error().pieces().empty()) queue_closed_piece(result.error().pieces());
  writer_failed(result.error().text(), result.error().no_space());
}

capture::ChunkSink chunk_sink(std::shared_ptr<WriterSlot> slot) {
  return [slot = std::move(slot)](capture::AudioChunk chunk) {
    std::optional<Result<std::vector<pieces::ClosedPiece>, pieces::WriterError>> written;
    std::vector<formats::Gap> gaps;
    slot->with_writer([&](PieceWriter& writer) {
      written = writer.write_chunk(std::move(chunk));
      // The timing gaps the writer jumped over: the audio stopped coming, as it does over a sleep.
      for (const auto& gap : writer.take_gaps())
        gaps.push_back({gap.from_ms, gap.to_ms, formats::GapWhy::sleep});
    });
    // The journal and the failure list are reached only after the writer's lock is let go.
    slot->add_gaps(gaps);
    if (written) slot->hand_over(*written);
  };
}

bool change_pause_list(std::vector<PauseSpan>& spans, std::uint64_t at_ms, bool paused) {
  const bool open = !spans.empty() && !spans.back().ended;
  if (paused) {
    if (!open) spans.push_back({at_ms, false, 0});
    return false;
  }
  if (!open) return false;
  spans.back().ended = true;
  spans.back().end = std::max(spans.back().start, at_ms);
  return true;
}

}  // namespace velmor::session
