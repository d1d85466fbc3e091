#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "capture/records.h"
#include "formats/device_api.h"
#include "formats/facts.h"
#include "pieces/error.h"
#include "pieces/gate.h"
#include "session/call_match.h"
#include "util/result.h"

// What the session controller needs of its neighbours: the upload journal, the capture sources,
// the piece writer, the call app's mute control and the ask window. The program hands over
// adapters of the real parts; the tests hand over fakes.
namespace velmor::session {

enum class MeetingState : std::uint8_t { recording, closed, finished, discarded, done };

struct JournalMeeting {
  std::string account_user_id;
  bool private_pending = false;
  bool discard_pending = false;
  bool finish_sent = false;
  MeetingState state = MeetingState::recording;
};

struct JournalPiece {
  formats::Track track = formats::Track::mic;
  std::uint32_t n = 0;
  std::uint64_t start_offset_ms = 0;
  std::uint64_t duration_ms = 0;
};

// The upload journal. Error texts are the journal's own; the controller logs them after its text.
class Queue {
 public:
  virtual ~Queue() = default;
  virtual Result<void, std::string> add_meeting(const std::string& local_id,
                                                const std::string& account_user_id,
                                                const formats::CreateMeetingRequest& create) = 0;
  virtual Result<void, std::string> add_piece(const std::string& local_id,
                                              const pieces::ClosedPiece& piece) = 0;
  virtual Result<void, std::string> close_meeting(const std::string& local_id,
                                                  const formats::FinishRequest& finish) = 0;
  virtual Result<void, std::string> mark_private(const std::string& local_id) = 0;
  virtual Result<void, std::string> discard_meeting(const std::string& local_id) = 0;
  // Nothing when the journal has no such meeting; an error when it could not be asked.
  virtual Result<std::optional<JournalMeeting>, std::string> meeting(const std::string& local_id) = 0;
  virtual Result<formats::CreateMeetingRequest, std::string> meeting_create_body(
      const std::string& local_id) = 0;
  // A failed lookup answers an empty list.
  virtual std::vector<JournalPiece> meeting_pieces(const std::string& local_id) = 0;
  // In order of creation.
  virtual std::vector<std::string> all_meetings() = 0;
  // Closed pieces waiting with 3 GiB or more.
  virtual bool full() = 0;
};

struct SourceStatus {
  bool gave_up = false;
  std::vector<capture::InputOutage> outages;  // the stretches without an input of this run
};

class MicSource {
 public:
  virtual ~MicSource() = default;
  // `device_id`: none for the system default.
  virtual Result<void, capture::CaptureError> start(std::optional<std::string> device_id,
                                                    capture::ChunkSink sink) = 0;
  virtual void stop() = 0;
  virtual SourceStatus status() = 0;
  // Records the system default in place of the chosen microphone, which is not connected.
  virtual bool on_default_fallback() = 0;
  virtual std::optional<std::string> device_name() = 0;
};

class CallSource {
 public:
  virtual ~CallSource() = default;
  virtual Result<void, capture::CaptureError> start(const std::string& key, std::uint32_t pid,
                                                    capture::ChunkSink sink) = 0;
  virtual void stop() = 0;
  virtual SourceStatus status() = 0;
  // The call's app now runs as another process: the running capture follows that process's tree
  // into the same track. Nothing happens while no call audio runs.
  virtual void retarget(const std::string& key, std::uint32_t pid) = 0;
};

// One meeting's piece writer. Positions are milliseconds from the recording's origin.
class PieceWriter {
 public:
  virtual ~PieceWriter() = default;
  virtual Result<std::vector<pieces::ClosedPiece>, pieces::WriterError> write_chunk(
      capture::AudioChunk chunk) = 0;
  // Closes the open piece of every track; writing goes on after resume_at.
  virtual Result<std::vector<pieces::ClosedPiece>, pieces::WriterError> close_all(std::uint64_t at_ms) = 0;
  virtual void resume_at(std::uint64_t at_ms) = 0;
  // Closes every track for good. A failed writer answers its failure with the pieces it closed.
  virtual Result<std::vector<pieces::ClosedPiece>, pieces::WriterError> finish(std::uint64_t end_ms) = 0;
  // The position up to which audio was written; none while nothing was. After a cut it is the cut
  // really made, which can lie beyond the one asked for.
  virtual std::optional<std::uint64_t> end_ms() const = 0;
  // Pauses or resumes writing at `at_ms`, changing every track's pause list by change_pause_list.
  // A pause cuts every track there and answers the pieces it closed; a failed writer answers its
  // failure. The writer is stopped after every pause, even one that finds a pause open already: a
  // continued paused recording resumes the writer at its cut and pauses it again at once.
  virtual Result<std::vector<pieces::ClosedPiece>, pieces::WriterError> set_paused(std::uint64_t at_ms,
                                                                                   bool paused) = 0;
  // The muted spans to silence, in milliseconds, for every track's gate; a span without an end
  // silences everything from its start on.
  virtual void set_spans(const std::vector<pieces::gate::MuteSpan>& spans) = 0;
  // The timing gaps jumped over since the last call.
  virtual std::vector<formats::TimeSpan> take_gaps() = 0;
  // When a piece being written lies in a folder that was removed or moved away, ends every piece
  // at `at_ms` and goes on at once in new pieces in the folder made again; answers the pieces that
  // could still be handed out. A writer whose folders stay where they are does nothing.
  virtual Result<std::vector<pieces::ClosedPiece>, pieces::WriterError> start_over_if_folder_lost(
      std::uint64_t at_ms) {
    (void)at_ms;
    return std::vector<pieces::ClosedPiece>{};
  }
  // The stretches whose pieces were lost with their folder since the last call, also after finish.
  virtual std::vector<formats::TimeSpan> take_lost() { return {}; }
};

struct WriterConfig {
  std::uint64_t piece_ms = 600'000;
  std::uint64_t max_piece_bytes = 8'388'608;
  std::uint32_t opus_bit_rate = 28'000;
};

// Opens the piece writer of a meeting folder (the track folders are made there).
using WriterOpener = std::function<Result<std::unique_ptr<PieceWriter>, pieces::WriterError>(
    const std::filesystem::path& folder, const std::vector<formats::Track>& tracks,
    std::uint64_t origin_mono_ms, const WriterConfig& config, std::uint32_t first_number)>;

// A pause span of one track, in ms from the recording's origin: its start, and its end once it ended.
struct PauseSpan {
  std::uint64_t start = 0;
  bool ended = false;
  std::uint64_t end = 0;
  bool operator==(const PauseSpan&) const = default;
};

// The one rule by which a pause or a resume changes a track's pause list: a pause while one is open
// changes nothing; a resume ends the open pause at the larger of its start and `at_ms`. True when
// a resume ended an open pause.
bool change_pause_list(std::vector<PauseSpan>& spans, std::uint64_t at_ms, bool paused);

enum class MuteState : std::uint8_t { Muted = 0, Unmuted = 1, Unknown = 2 };

// One reading, stamped with the time its request was made (ms from the recording's start), which
// can lie before the time it was taken in when the call app was slow to answer.
struct MuteReading {
  MuteState state = MuteState::Unknown;
  std::uint64_t at_ms = 0;
  bool operator==(const MuteReading&) const = default;
};

class MuteReader {
 public:
  virtual ~MuteReader() = default;
  // A poll at 0 that waits at most its answer wait; Unknown when no answer comes.
  virtual MuteState read_now() = 0;
  // The newest answer that is ready, if any, and the next request, stamped `at_ms`.
  virtual std::optional<MuteReading> poll(std::uint64_t at_ms) = 0;
};

class MuteTracker {
 public:
  virtual ~MuteTracker() = default;
  // True when the timeline changed.
  virtual bool observe(MuteState state, std::uint64_t at_ms) = 0;
  virtual std::optional<MuteState> committed() const = 0;
  // A state other than Unknown was seen.
  virtual bool saw_known() const = 0;
  // The spans to silence so far, widened around each mute; a mute still going on has no end.
  virtual std::vector<pieces::gate::MuteSpan> timeline() const = 0;
  // The recording's muted spans, an open one closed at `end_ms`.
  virtual std::vector<formats::TimeSpan> finish(std::uint64_t end_ms) = 0;
};

class MuteReaderFactory {
 public:
  virtual ~MuteReaderFactory() = default;
  // Starts the reader's own thread for that call.
  virtual std::unique_ptr<MuteReader> open_reader(const CallMatch& call) = 0;
  virtual std::unique_ptr<MuteTracker> new_tracker() = 0;
};

// Shows and hides the ask window on the main thread; nothing is waited for.
class AskWindow {
 public:
  virtual ~AskWindow() = default;
  virtual void show(const CallMatch& call) = 0;
  virtual void hide() = 0;
};

struct RepairedPiece {
  std::uint64_t bytes = 0;
  std::string sha256;
  std::uint64_t duration_ms = 0;
};
struct NotOgg {};
using ScanOutcome = std::variant<RepairedPiece, NotOgg>;

// Repair of piece files that a crash cut off, and the 20 ms silent twins.
class PieceRepair {
 public:
  virtual ~PieceRepair() = default;
  virtual Result<ScanOutcome, std::string> scan(const std::filesystem::path& path) = 0;
  virtual Result<RepairedPiece, std::string> write_silent_piece(const std::filesystem::path& path) = 0;
};

// Free bytes available to this user on the queue folder's volume, or nothing.
using FreeSpaceProbe = std::function<std::optional<std::uint64_t>()>;

// f_bavail × f_frsize of the path's volume; nothing when the call fails.
std::optional<std::uint64_t> free_bytes(const std::filesystem::path& path);

// Asks for the folder, then once more for its parent.
FreeSpaceProbe folder_free_space(std::filesystem::path folder);

}  // namespace velmor::session
