#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "capture/records.h"
#include "pieces/align.h"
#include "pieces/error.h"
#include "pieces/gate.h"
#include "pieces/opus_ogg.h"
#include "util/atomic_file.h"
#include "util/result.h"

// Turns the audio chunks of a recording's tracks into numbered piece files, cut on one common grid so
// that pieces with the same number in "mic" and "call" cover the same stretch of the recording.
namespace velmor::pieces::writer {

struct WriterSettings {
  std::uint64_t piece_length_ms = 600'000;  // 0 counts as 1
  std::uint64_t byte_limit = 8'388'608;
  std::uint32_t bit_rate = 28'000;
};

// A stretch of the recording (ms from its origin) that was jumped over instead of filled with silence.
struct Gap {
  std::uint64_t from_ms = 0;
  std::uint64_t to_ms = 0;
  bool operator==(const Gap&) const = default;
};

// "0012.opus" -> 12; also "+12.opus". Anything else is not a piece of ours.
std::optional<std::uint32_t> parse_piece_number(std::string_view file_name);
// At least four digits: 0000.opus, 0012.opus, 12345.opus.
std::string piece_file_name(std::uint32_t n);
// The size rule: whether an open piece is full for `byte_limit`. The estimate counts its pending
// pages under the largest page header and the packet it holds back, so a closed piece stays below
// the limit with room to spare.
bool piece_is_full(std::uint64_t bytes_written, std::uint64_t pending_page_bytes,
                   std::optional<std::size_t> held_packet, std::uint64_t byte_limit);

class PieceWriter {
 public:
  // `first_number`: one past the highest number the journal or the recording's facts know, or 0.
  // `folder` lies below `root`, a folder held since its first use (the data folder): every piece
  // is created from it through folders opened without following a link, so that a folder swapped
  // for a link mid-call is never written through; the piece that would be fails the writer.
  static Result<PieceWriter, WriterError> create(HeldFolder& root, const std::filesystem::path& folder,
                                                 std::span<const capture::Track> tracks,
                                                 std::uint64_t origin_ms, WriterSettings settings,
                                                 std::uint32_t first_number);
  // The same below the held parent of `folder`.
  static Result<PieceWriter, WriterError> create(const std::filesystem::path& folder,
                                                 std::span<const capture::Track> tracks,
                                                 std::uint64_t origin_ms, WriterSettings settings,
                                                 std::uint32_t first_number);

  PieceWriter(PieceWriter&&) noexcept;
  PieceWriter& operator=(PieceWriter&&) noexcept;
  ~PieceWriter();

  Result<std::vector<ClosedPiece>, WriterError> write_chunk(capture::AudioChunk chunk);
  // `ms` values are offsets from the recording's origin.
  Result<std::vector<ClosedPiece>, WriterError> pause_at(std::uint64_t ms);
  void resume_at(std::uint64_t ms);
  // Ends every piece at `ms`. On failure the error (Failed) carries every piece that could be saved.
  Result<std::vector<ClosedPiece>, WriterError> close(std::uint64_t ms) &&;

  // The recording's mute timeline, in ms; only the microphone's gate applies it.
  void set_spans(std::span<const gate::MuteSpan> spans_ms);
  // The long gaps jumped over since the last call.
  std::vector<Gap> take_gaps();

  // Whether a piece being written lies in a folder that is no longer the one its path leads to from
  // the root: the meeting or track folder was removed or moved away, and what goes into it is lost.
  bool folder_lost() const;
  // Ends every piece at `ms` and goes on at once in new pieces, in the track folders made again
  // below the root; answers the pieces that could still be handed out. A folder that cannot be made
  // again (a link in its place) fails the writer. Nothing happens while stopped.
  Result<std::vector<ClosedPiece>, WriterError> start_over(std::uint64_t ms);
  // The stretches (ms from the origin) of the pieces closed in a lost folder since the last call,
  // which were not handed out; one stretch where the tracks' pieces overlap. Still answers after
  // close, for the pieces the close found lost.
  std::vector<Gap> take_lost();

  std::optional<std::uint32_t> next_number(capture::Track track) const;
  bool stopped() const { return stopped_; }
  // How far (ms from the origin, rounded up) audio has gone into pieces; none before anything did.
  // After a cut this is the cut really made, which lies beyond the one asked for when the gate had
  // already let audio past it.
  std::optional<std::uint64_t> end_ms() const;

 private:
  struct TrackState;
  PieceWriter();

  TrackState* find(capture::Track track);
  std::uint64_t piece_end(std::uint64_t start) const;
  Result<void, WriterError> write_track(TrackState& track);
  Result<void, WriterError> push_part(TrackState& track, const align::AlignedPart& part);
  Result<void, WriterError> write_silence(TrackState& track, std::uint64_t count);
  Result<void, WriterError> close_piece(TrackState& track);
  Result<void, WriterError> close_if_full();
  Result<void, WriterError> cut_at(std::uint64_t position);
  Result<void, WriterError> gap_jump(std::uint64_t rel_ms);
  Result<std::vector<ClosedPiece>, WriterError> fail(WriterError error);

  Result<UniqueFd, WriterError> open_track_folder(capture::Track track);
  bool in_lost_folder(const TrackState& track) const;

  HeldFolder* root_ = nullptr;
  std::filesystem::path below_root_;  // the folder, relative to the root
  std::filesystem::path folder_;
  std::vector<TrackState> tracks_;
  std::vector<std::uint64_t> cut_points_;
  std::vector<std::uint32_t> warned_rates_;
  std::vector<ClosedPiece> backlog_;
  std::vector<ClosedPiece> closed_;  // closed during the current call
  std::vector<Gap> gaps_;
  std::vector<Gap> lost_;
  std::optional<WriterError> error_;
  WriterSettings settings_;
  std::uint64_t origin_ms_ = 0;
  std::uint64_t grid_origin_ = 0;
  std::optional<std::uint64_t> written_end_;  // a timeline position
  bool stopped_ = false;
  bool has_audio_ = false;
};

// A recording's writer, shared by the two pumps' sinks and the session controller. Lock order: the
// writer, then the gap list.
struct SharedWriter {
  std::mutex mutex;
  std::optional<PieceWriter> writer;  // none once closed: the sinks then drop their chunks
  std::mutex gaps_mutex;
  std::vector<Gap> gaps;
};

using PiecesHandler = std::function<void(std::vector<ClosedPiece>)>;
using FailureHandler = std::function<void(std::string)>;

// The sink a track's pump calls with each chunk. Closed pieces and failures are handed on after the
// writer's lock is released, on the pump's thread.
capture::ChunkSink chunk_sink(std::shared_ptr<SharedWriter> shared, PiecesHandler queue_closed_pieces,
                              FailureHandler keep_failure);

}  // namespace velmor::pieces::writer
