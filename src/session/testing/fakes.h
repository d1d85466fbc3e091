#pragma once
#include <algorithm>
#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "session/ports.h"

// Fakes of the controller's neighbours. Each records what it was asked and answers what the test
// set up; the journal and the writer take their own locks because the pump threads call them too.
namespace velmor::session::testing {

class FakeQueue final : public Queue {
 public:
  struct Meeting {
    std::string account_user_id;
    formats::CreateMeetingRequest create;
    MeetingState state = MeetingState::recording;
    bool private_pending = false;
    std::optional<formats::FinishRequest> finish;
    std::vector<JournalPiece> pieces;
  };

  Result<void, std::string> add_meeting(const std::string& local_id, const std::string& account_user_id,
                                        const formats::CreateMeetingRequest& create) override {
    std::lock_guard lock(mutex);
    calls.push_back("add_meeting " + local_id);
    if (refuse_meetings) return unexpected(std::string("refused"));
    Meeting meeting;
    meeting.account_user_id = account_user_id;
    meeting.create = create;
    meetings.try_emplace(local_id, std::move(meeting));
    order.push_back(local_id);
    return {};
  }
  Result<void, std::string> add_piece(const std::string& local_id,
                                      const pieces::ClosedPiece& piece) override {
    std::lock_guard lock(mutex);
    const formats::Track track =
        piece.track == capture::Track::call ? formats::Track::call : formats::Track::mic;
    calls.push_back("add_piece " + std::string(track == formats::Track::call ? "call/" : "mic/") +
                    std::to_string(piece.n));
    if (refuse_pieces > 0) {
      --refuse_pieces;
      return unexpected(std::string("the piece's size on disk differs"));
    }
    auto it = meetings.find(local_id);
    if (it == meetings.end()) return unexpected(std::string("no such meeting"));
    it->second.pieces.push_back({track, piece.n, piece.start_offset_ms, piece.duration_ms});
    return {};
  }
  Result<void, std::string> close_meeting(const std::string& local_id,
                                          const formats::FinishRequest& finish) override {
    std::lock_guard lock(mutex);
    calls.push_back("close_meeting " + local_id);
    auto it = meetings.find(local_id);
    if (it == meetings.end()) return unexpected(std::string("no such meeting"));
    it->second.finish = finish;
    it->second.state = MeetingState::closed;
    return {};
  }
  Result<void, std::string> mark_private(const std::string& local_id) override {
    std::lock_guard lock(mutex);
    calls.push_back("mark_private " + local_id);
    return {};
  }
  Result<void, std::string> discard_meeting(const std::string& local_id) override {
    std::lock_guard lock(mutex);
    calls.push_back("discard_meeting " + local_id);
    auto it = meetings.find(local_id);
    if (it == meetings.end()) return {};
    if (keep_discarded) {
      it->second.state = MeetingState::discarded;
    } else {
      meetings.erase(it);
      std::erase(order, local_id);
    }
    return {};
  }
  Result<std::optional<JournalMeeting>, std::string> meeting(const std::string& local_id) override {
    std::lock_guard lock(mutex);
    if (lookup_fails) return unexpected(std::string("the journal is locked"));
    auto it = meetings.find(local_id);
    if (it == meetings.end()) return std::optional<JournalMeeting>();
    JournalMeeting row;
    row.account_user_id = it->second.account_user_id;
    row.private_pending = it->second.private_pending;
    row.state = it->second.state;
    return std::optional<JournalMeeting>(row);
  }
  Result<formats::CreateMeetingRequest, std::string> meeting_create_body(
      const std::string& local_id) override {
    std::lock_guard lock(mutex);
    auto it = meetings.find(local_id);
    if (it == meetings.end() || unreadable_bodies.contains(local_id))
      return unexpected(std::string("unreadable"));
    return it->second.create;
  }
  std::vector<JournalPiece> meeting_pieces(const std::string& local_id) override {
    std::lock_guard lock(mutex);
    auto it = meetings.find(local_id);
    return it == meetings.end() ? std::vector<JournalPiece>{} : it->second.pieces;
  }
  std::vector<std::string> all_meetings() override {
    std::lock_guard lock(mutex);
    return order;
  }
  bool full() override {
    std::lock_guard lock(mutex);
    ++counts_asked;
    return is_full;
  }

  std::mutex mutex;
  std::map<std::string, Meeting> meetings;
  std::vector<std::string> order;
  std::vector<std::string> calls;
  std::set<std::string> unreadable_bodies;
  int refuse_pieces = 0;
  int counts_asked = 0;
  bool refuse_meetings = false;
  bool lookup_fails = false;
  bool keep_discarded = false;
  bool is_full = false;
};

struct FakeSource {
  std::optional<capture::CaptureError> fail;
  std::optional<capture::ChunkSink> sink;
  SourceStatus status;
  int starts = 0;
  int stops = 0;
  int status_asked = 0;
};

class FakeMic final : public MicSource {
 public:
  Result<void, capture::CaptureError> start(std::optional<std::string> device_id,
                                            capture::ChunkSink sink) override {
    ++source.starts;
    device = std::move(device_id);
    if (source.fail) return unexpected(*source.fail);
    source.sink = std::move(sink);
    return {};
  }
  void stop() override {
    ++source.stops;
    source.sink.reset();
  }
  SourceStatus status() override {
    ++source.status_asked;
    return source.status;
  }
  bool on_default_fallback() override { return fallback; }
  std::optional<std::string> device_name() override { return name; }

  FakeSource source;
  std::optional<std::string> device;
  std::optional<std::string> name;
  bool fallback = false;
};

class FakeCall final : public CallSource {
 public:
  Result<void, capture::CaptureError> start(const std::string& key, std::uint32_t pid,
                                            capture::ChunkSink sink) override {
    ++source.starts;
    target = key + ":" + std::to_string(pid);
    if (source.fail) return unexpected(*source.fail);
    source.sink = std::move(sink);
    return {};
  }
  void stop() override {
    ++source.stops;
    source.sink.reset();
  }
  SourceStatus status() override {
    ++source.status_asked;
    return source.status;
  }
  void retarget(const std::string& key, std::uint32_t pid) override {
    target = key + ":" + std::to_string(pid);
    retargets.push_back(target);
  }

  FakeSource source;
  std::string target;
  std::vector<std::string> retargets;
};

// What a fake writer was asked; shared with the test, which keeps it after the writer is gone.
struct WriterLog {
  std::mutex mutex;
  std::vector<std::string> calls;
  std::vector<PauseSpan> pauses;
  std::vector<pieces::gate::MuteSpan> spans;
  std::vector<formats::TimeSpan> gaps;  // handed out at the next take_gaps
  std::optional<std::uint64_t> end_ms;
  std::optional<std::string> fail_with;  // every write, close and finish fails with this text
  std::uint32_t first_number = 0;
  std::uint32_t next_n = 0;
  std::uint64_t chunks = 0;
  std::uint32_t chunks_per_piece = 0;  // 0: chunks close no piece
  std::filesystem::path folder;
  bool open_fails = false;
};

class FakeWriter final : public PieceWriter {
 public:
  explicit FakeWriter(std::shared_ptr<WriterLog> log) : log_(std::move(log)) {}

  Result<std::vector<pieces::ClosedPiece>, pieces::WriterError> write_chunk(
      capture::AudioChunk chunk) override {
    std::lock_guard lock(log_->mutex);
    if (log_->fail_with) return unexpected(pieces::WriterError::opus(*log_->fail_with));
    ++log_->chunks;
    log_->end_ms = std::max(log_->end_ms.value_or(0), chunk.captured_at_ms);
    if (log_->chunks_per_piece == 0 || log_->chunks % log_->chunks_per_piece != 0)
      return std::vector<pieces::ClosedPiece>{};
    return closed_locked(chunk.track);
  }
  Result<std::vector<pieces::ClosedPiece>, pieces::WriterError> close_all(std::uint64_t at_ms) override {
    std::lock_guard lock(log_->mutex);
    log_->calls.push_back("close_all " + std::to_string(at_ms));
    if (log_->fail_with) return unexpected(pieces::WriterError::opus(*log_->fail_with));
    return closed_locked(capture::Track::mic);
  }
  void resume_at(std::uint64_t at_ms) override {
    std::lock_guard lock(log_->mutex);
    log_->calls.push_back("resume_at " + std::to_string(at_ms));
  }
  Result<std::vector<pieces::ClosedPiece>, pieces::WriterError> finish(std::uint64_t end_ms) override {
    std::lock_guard lock(log_->mutex);
    log_->calls.push_back("finish " + std::to_string(end_ms));
    auto closed = closed_locked(capture::Track::mic);
    if (log_->fail_with) return unexpected(pieces::WriterError::failed(*log_->fail_with, std::move(closed)));
    return closed;
  }
  std::optional<std::uint64_t> end_ms() const override {
    std::lock_guard lock(log_->mutex);
    return log_->end_ms;
  }
  Result<std::vector<pieces::ClosedPiece>, pieces::WriterError> set_paused(std::uint64_t at_ms,
                                                                           bool paused) override {
    std::lock_guard lock(log_->mutex);
    log_->calls.push_back((paused ? "pause " : "unpause ") + std::to_string(at_ms));
    change_pause_list(log_->pauses, at_ms, paused);
    if (paused && log_->fail_with) return unexpected(pieces::WriterError::opus(*log_->fail_with));
    return std::vector<pieces::ClosedPiece>{};
  }
  void set_spans(const std::vector<pieces::gate::MuteSpan>& spans) override {
    std::lock_guard lock(log_->mutex);
    log_->calls.push_back("set_spans");
    log_->spans = spans;
  }
  std::vector<formats::TimeSpan> take_gaps() override {
    std::lock_guard lock(log_->mutex);
    return std::exchange(log_->gaps, {});
  }

 private:
  std::vector<pieces::ClosedPiece> closed_locked(capture::Track track) {
    pieces::ClosedPiece piece;
    piece.track = track;
    piece.n = log_->next_n++;
    piece.path =
        log_->folder / (track == capture::Track::call ? "call" : "mic") / (std::to_string(piece.n) + ".opus");
    piece.bytes = 100;
    piece.sha256 = std::string(43, 'A') + "=";
    piece.start_offset_ms = piece.n * 1000ULL;
    piece.duration_ms = 1000;
    return {piece};
  }
  std::shared_ptr<WriterLog> log_;
};

inline WriterOpener fake_writer_opener(std::shared_ptr<WriterLog> log) {
  return [log](const std::filesystem::path& folder, const std::vector<formats::Track>&, std::uint64_t,
               const WriterConfig&,
               std::uint32_t first) -> Result<std::unique_ptr<PieceWriter>, pieces::WriterError> {
    std::lock_guard lock(log->mutex);
    if (log->open_fails) return unexpected(pieces::WriterError::no_track());
    log->folder = folder;
    log->first_number = first;
    log->next_n = first;
    log->calls.push_back("open " + std::to_string(first));
    return std::unique_ptr<PieceWriter>(std::make_unique<FakeWriter>(log));
  };
}

class FakeMuteReader final : public MuteReader {
 public:
  // A reading answers the request made `lag_ms` before the poll that takes it.
  explicit FakeMuteReader(std::shared_ptr<std::deque<std::optional<MuteState>>> readings,
                          std::uint64_t lag_ms = 0)
      : readings_(std::move(readings)), lag_ms_(lag_ms) {}
  MuteState read_now() override {
    auto next = take();
    return next.value_or(MuteState::Unknown);
  }
  std::optional<MuteReading> poll(std::uint64_t at_ms) override {
    auto next = take();
    if (!next) return std::nullopt;
    return MuteReading{*next, at_ms > lag_ms_ ? at_ms - lag_ms_ : 0};
  }

 private:
  std::optional<MuteState> take() {
    if (readings_->empty()) return std::nullopt;
    auto next = readings_->front();
    readings_->pop_front();
    return next;
  }
  std::shared_ptr<std::deque<std::optional<MuteState>>> readings_;
  std::uint64_t lag_ms_;
};

// Commits every reading at once; a mute runs from its reading to the next unmute.
class FakeMuteTracker final : public MuteTracker {
 public:
  bool observe(MuteState state, std::uint64_t position_ms) override {
    if (state != MuteState::Unknown) known_ = true;
    const bool was_muted = committed_ == MuteState::Muted;
    committed_ = state;
    if (state == MuteState::Muted && !was_muted) {
      open_ = position_ms;
      return true;
    }
    if (state != MuteState::Muted && was_muted && open_) {
      spans_.push_back({*open_, position_ms});
      open_.reset();
      return true;
    }
    return false;
  }
  std::optional<MuteState> committed() const override { return committed_; }
  bool saw_known() const override { return known_; }
  std::vector<pieces::gate::MuteSpan> timeline() const override {
    std::vector<pieces::gate::MuteSpan> spans;
    for (const auto& span : spans_) spans.push_back({span.from_ms, span.to_ms});
    if (open_) spans.push_back({*open_, std::nullopt});
    return spans;
  }
  std::vector<formats::TimeSpan> finish(std::uint64_t end_ms) override {
    auto spans = spans_;
    if (open_) spans.push_back({*open_, end_ms});
    return spans;
  }

 private:
  std::optional<MuteState> committed_;
  std::optional<std::uint64_t> open_;
  std::vector<formats::TimeSpan> spans_;
  bool known_ = false;
};

class FakeMuteReaders final : public MuteReaderFactory {
 public:
  std::unique_ptr<MuteReader> open_reader(const CallMatch& call) override {
    opened.push_back(call.app_id + ":" + std::to_string(call.pid));
    return std::make_unique<FakeMuteReader>(readings, lag_ms);
  }
  std::unique_ptr<MuteTracker> new_tracker() override {
    if (make_tracker) return make_tracker();
    return std::make_unique<FakeMuteTracker>();
  }
  // A test of the real tracker puts it here.
  std::function<std::unique_ptr<MuteTracker>()> make_tracker;

  std::shared_ptr<std::deque<std::optional<MuteState>>> readings =
      std::make_shared<std::deque<std::optional<MuteState>>>();
  std::vector<std::string> opened;
  std::uint64_t lag_ms = 0;
};

class FakeAskWindow final : public AskWindow {
 public:
  void show(const CallMatch& call) override { calls.push_back("show " + call.app_id); }
  void hide() override { calls.push_back("hide"); }
  std::vector<std::string> calls;
};

// Answers per file name: names in `not_ogg` are not Ogg, names in `broken` fail, anything else is
// repaired as 700 ms.
class FakeRepair final : public PieceRepair {
 public:
  Result<ScanOutcome, std::string> scan(const std::filesystem::path& path) override {
    scanned.push_back(path.parent_path().filename().string() + "/" + path.filename().string());
    const auto name = path.filename().string();
    if (not_ogg.contains(name)) return ScanOutcome(NotOgg{});
    if (broken.contains(name)) return unexpected(std::string("piece file: cut off"));
    return ScanOutcome(RepairedPiece{123, std::string(43, 'B') + "=", 700});
  }
  Result<RepairedPiece, std::string> write_silent_piece(const std::filesystem::path& path) override {
    silent.push_back(path.parent_path().filename().string() + "/" + path.filename().string());
    return RepairedPiece{50, std::string(43, 'C') + "=", 20};
  }
  std::vector<std::string> scanned;
  std::vector<std::string> silent;
  std::set<std::string> broken;
  std::set<std::string> not_ogg;
};

}  // namespace velmor::session::testing
