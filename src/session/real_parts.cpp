#include "session/real_parts.h"

#include <optional>
#include <utility>

#include "pieces/recover.h"
#include "pieces/writer.h"
#include "util/atomic_file.h"

namespace velmor::session {
namespace {

class RealPieceWriter final : public PieceWriter {
 public:
  explicit RealPieceWriter(pieces::writer::PieceWriter writer) : writer_(std::move(writer)) {}

  Result<std::vector<pieces::ClosedPiece>, pieces::WriterError> write_chunk(
      capture::AudioChunk chunk) override {
    if (!writer_) return std::vector<pieces::ClosedPiece>{};
    return writer_->write_chunk(std::move(chunk));
  }
  Result<std::vector<pieces::ClosedPiece>, pieces::WriterError> close_all(std::uint64_t at_ms) override {
    if (!writer_) return std::vector<pieces::ClosedPiece>{};
    return writer_->pause_at(at_ms);
  }
  void resume_at(std::uint64_t at_ms) override {
    if (writer_) writer_->resume_at(at_ms);
  }
  Result<std::vector<pieces::ClosedPiece>, pieces::WriterError> finish(std::uint64_t end_ms) override {
    if (!writer_) return std::vector<pieces::ClosedPiece>{};
    auto closed = std::move(*writer_).close(end_ms);
    keep_lost();
    writer_.reset();
    return closed;
  }
  std::optional<std::uint64_t> end_ms() const override {
    if (!writer_) return std::nullopt;
    return writer_->end_ms();
  }
  Result<std::vector<pieces::ClosedPiece>, pieces::WriterError> set_paused(std::uint64_t at_ms,
                                                                           bool paused) override {
    if (!writer_) return std::vector<pieces::ClosedPiece>{};
    const bool ended = change_pause_list(pauses_, at_ms, paused);
    // Pausing a stopped writer cuts nothing, so a pause that is open already only makes sure of it.
    if (paused) return writer_->pause_at(at_ms);
    // Only the end of an open pause resumes: a writer stopped by a cut of the meeting waits for the
    // resume that continues the meeting.
    if (ended && writer_->stopped()) writer_->resume_at(pauses_.back().end);
    return std::vector<pieces::ClosedPiece>{};
  }
  void set_spans(const std::vector<pieces::gate::MuteSpan>& spans) override {
    if (writer_) writer_->set_spans(spans);
  }
  std::vector<formats::TimeSpan> take_gaps() override {
    std::vector<formats::TimeSpan> gaps;
    if (!writer_) return gaps;
    for (const auto& gap : writer_->take_gaps()) gaps.push_back({gap.from_ms, gap.to_ms});
    return gaps;
  }
  Result<std::vector<pieces::ClosedPiece>, pieces::WriterError> start_over_if_folder_lost(
      std::uint64_t at_ms) override {
    if (!writer_ || !writer_->folder_lost()) return std::vector<pieces::ClosedPiece>{};
    return writer_->start_over(at_ms);
  }
  std::vector<formats::TimeSpan> take_lost() override {
    keep_lost();
    return std::exchange(lost_, {});
  }

 private:
  void keep_lost() {
    if (!writer_) return;
    for (const auto& gap : writer_->take_lost()) lost_.push_back({gap.from_ms, gap.to_ms});
  }

  std::optional<pieces::writer::PieceWriter> writer_;
  std::vector<PauseSpan> pauses_;
  std::vector<formats::TimeSpan> lost_;  // kept from the writer's close
};

class RealPieceRepair final : public PieceRepair {
 public:
  Result<ScanOutcome, std::string> scan(const std::filesystem::path& path) override {
    auto scanned = pieces::recover::scan(path);
    if (!scanned) return unexpected(scanned.error().text());
    if (const auto* repaired = std::get_if<pieces::recover::RepairedPiece>(&*scanned)) {
      return ScanOutcome(RepairedPiece{repaired->bytes, repaired->sha256, repaired->duration_ms});
    }
    return ScanOutcome(NotOgg{});
  }
  Result<RepairedPiece, std::string> write_silent_piece(const std::filesystem::path& path) override {
    auto written = pieces::recover::create_silent(path);
    if (!written) return unexpected(written.error().text());
    return RepairedPiece{written->bytes, written->sha256, written->duration_ms};
  }
};

Result<void, std::string> texts(queue::QueueResult<void> result) {
  if (!result) return unexpected(result.error().text());
  return {};
}

class JournalPort final : public Queue {
 public:
  explicit JournalPort(std::shared_ptr<queue::Queue> queue) : queue_(std::move(queue)) {}

  Result<void, std::string> add_meeting(const std::string& local_id, const std::string& account_user_id,
                                        const formats::CreateMeetingRequest& create) override {
    return texts(queue_->add_meeting(queue::NewMeeting{local_id, account_user_id, create}));
  }
  Result<void, std::string> add_piece(const std::string& local_id,
                                      const pieces::ClosedPiece& piece) override {
    return texts(queue_->add_piece(local_id, piece));
  }
  Result<void, std::string> close_meeting(const std::string& local_id,
                                          const formats::FinishRequest& finish) override {
    return texts(queue_->close_meeting(local_id, finish));
  }
  Result<void, std::string> mark_private(const std::string& local_id) override {
    return texts(queue_->mark_private(local_id));
  }
  Result<void, std::string> discard_meeting(const std::string& local_id) override {
    return texts(queue_->discard_meeting(local_id));
  }
  Result<std::optional<JournalMeeting>, std::string> meeting(const std::string& local_id) override {
    auto found = queue_->meeting(local_id);
    if (!found) return unexpected(found.error().text());
    if (!*found) return std::optional<JournalMeeting>();
    const auto& info = **found;
    JournalMeeting row;
    row.account_user_id = info.account_user_id;
    row.private_pending = info.private_pending;
    row.discard_pending = info.discard_pending;
    row.finish_sent = info.finish_sent;
    row.state = static_cast<MeetingState>(info.state);
    return std::optional<JournalMeeting>(row);
  }
  Result<formats::CreateMeetingRequest, std::string> meeting_create_body(
      const std::string& local_id) override {
    auto body = queue_->meeting_create_body(local_id);
    if (!body) return unexpected(std::string("the create body does not read"));
    return std::move(*body);
  }
  std::vector<JournalPiece> meeting_pieces(const std::string& local_id) override {
    std::vector<JournalPiece> pieces;
    for (const auto& row : queue_->meeting_pieces(local_id)) {
      pieces.push_back({row.track == capture::Track::call ? formats::Track::call : formats::Track::mic, row.n,
                        row.start_offset_ms, row.duration_ms});
    }
    return pieces;
  }
  std::vector<std::string> all_meetings() override { return queue_->all_meetings(); }
  bool full() override { return queue_->counts().full; }

 private:
  std::shared_ptr<queue::Queue> queue_;
};

class MicPort final : public MicSource {
 public:
  explicit MicPort(std::shared_ptr<capture::MicSource> mic) : mic_(std::move(mic)) {}
  Result<void, capture::CaptureError> start(std::optional<std::string> device_id,
                                            capture::ChunkSink sink) override {
    return mic_->start(std::move(device_id), std::move(sink));
  }
  void stop() override { mic_->stop(); }
  SourceStatus status() override {
    auto status = mic_->status();
    return {status.lost, std::move(status.outages)};
  }
  bool on_default_fallback() override { return mic_->on_fallback(); }
  std::optional<std::string> device_name() override { return mic_->device_name(); }

 private:
  std::shared_ptr<capture::MicSource> mic_;
};

class CallPort final : public CallSource {
 public:
  explicit CallPort(std::shared_ptr<capture::CallSource> call) : call_(std::move(call)) {}
  Result<void, capture::CaptureError> start(const std::string& key, std::uint32_t pid,
                                            capture::ChunkSink sink) override {
    return call_->start(capture::CallTarget{key, pid}, std::move(sink));
  }
  void stop() override { call_->stop(); }
  SourceStatus status() override {
    auto status = call_->status();
    return {status.lost, std::move(status.outages)};
  }
  void retarget(const std::string& key, std::uint32_t pid) override {
    call_->retarget(capture::CallTarget{key, pid});
  }

 private:
  std::shared_ptr<capture::CallSource> call_;
};

}  // namespace

std::shared_ptr<Queue> journal_port(std::shared_ptr<queue::Queue> queue) {
  return std::make_shared<JournalPort>(std::move(queue));
}
std::shared_ptr<MicSource> mic_port(std::shared_ptr<capture::MicSource> mic) {
  return std::make_shared<MicPort>(std::move(mic));
}
std::shared_ptr<CallSource> call_port(std::shared_ptr<capture::CallSource> call) {
  return std::make_shared<CallPort>(std::move(call));
}

WriterOpener piece_writer_opener() {
  return [](const std::filesystem::path& folder, const std::vector<formats::Track>& tracks,
            std::uint64_t origin_mono_ms, const WriterConfig& config,
            std::uint32_t first_number) -> Result<std::unique_ptr<PieceWriter>, pieces::WriterError> {
    pieces::writer::WriterSettings settings;
    settings.piece_length_ms = config.piece_ms;
    settings.byte_limit = config.max_piece_bytes;
    settings.bit_rate = config.opus_bit_rate;
    // From the data folder held since its first use (the meeting folder's grandparent), as the
    // facts are written: a meeting or track folder swapped for a link is never written through.
    auto writer =
        TRY(pieces::writer::PieceWriter::create(held_folder(folder.parent_path().parent_path()), folder,
                                                tracks, origin_mono_ms, settings, first_number));
    return std::unique_ptr<PieceWriter>(std::make_unique<RealPieceWriter>(std::move(writer)));
  };
}

std::shared_ptr<PieceRepair> piece_file_repair() { return std::make_shared<RealPieceRepair>(); }

}  // namespace velmor::session
