#include "session/real_parts.h"

#include <optional>
#include <utility>

#include "pieces/recover.h"
#include "pieces/writer.h"

namespace velmor::session {
namespace {

capture::Track to_capture(formats::Track track) {
  return track == formats::Track::call ? capture::Track::call : capture::Track::mic;
}

class RealPieceWriter final : public PieceWriter {
 public:
  explicit RealPieceWriter(pieces::writer::PieceWriter writer) : writer_(std::move(writer)) {}

  Result<std::vector<pieces::ClosedPiece>, pieces::WriterError> write_chunk(capture::AudioChunk chunk) override {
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
    writer_.reset();
    return closed;
  }
  // This writer does not tell how far it has written; the cut then stays where it was asked.
  std::optional<std::uint64_t> end_ms() const override { return std::nullopt; }
  void set_paused(std::uint64_t sample, bool paused) override {
    // The pause lists are kept here until the writer applies them itself.
    change_pause_list(pauses_, sample, paused);
  }
  void set_spans(const std::vector<formats::TimeSpan>& spans) override {
    if (!writer_) return;
    std::vector<pieces::gate::MuteSpan> muted;
    muted.reserve(spans.size());
    for (const auto& span : spans) muted.push_back({span.from_ms, span.to_ms});
    writer_->set_spans(muted);
  }
  std::vector<formats::TimeSpan> take_gaps() override {
    std::vector<formats::TimeSpan> gaps;
    if (!writer_) return gaps;
    for (const auto& gap : writer_->take_gaps()) gaps.push_back({gap.from_ms, gap.to_ms});
    return gaps;
  }

 private:
  std::optional<pieces::writer::PieceWriter> writer_;
  std::vector<PauseSpan> pauses_;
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

}  // namespace

WriterOpener piece_writer_opener() {
  return [](const std::filesystem::path& folder, const std::vector<formats::Track>& tracks,
            std::uint64_t origin_mono_ms, const WriterConfig& config,
            std::uint32_t first_number) -> Result<std::unique_ptr<PieceWriter>, pieces::WriterError> {
    std::vector<capture::Track> capture_tracks;
    for (auto track : tracks) capture_tracks.push_back(to_capture(track));
    pieces::writer::WriterSettings settings;
    settings.piece_length_ms = config.piece_ms;
    settings.byte_limit = config.max_piece_bytes;
    settings.bit_rate = config.opus_bit_rate;
    auto writer = pieces::writer::PieceWriter::create(folder, capture_tracks, origin_mono_ms, settings, first_number);
    if (!writer) return unexpected(writer.error());
    return std::unique_ptr<PieceWriter>(std::make_unique<RealPieceWriter>(std::move(*writer)));
  };
}

std::shared_ptr<PieceRepair> piece_file_repair() { return std::make_shared<RealPieceRepair>(); }

}  // namespace velmor::session
