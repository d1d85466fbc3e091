#pragma once
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "capture/records.h"
#include "formats/facts.h"
#include "pieces/error.h"
#include "session/ports.h"
#include "util/sync.h"

namespace velmor::session {

using PieceFactMessage = std::pair<std::string, formats::PieceFact>;
using PieceFactChannel = Channel<PieceFactMessage>;

// The holder of one meeting's piece writer, shared by the controller and the chunk sinks of both
// pump threads. Each part has its own lock; no two are taken together and none is held while the
// journal is called.
class WriterSlot {
 public:
  WriterSlot(std::string meeting_id, std::shared_ptr<Queue> queue,
             std::shared_ptr<PieceFactChannel> piece_facts, std::unique_ptr<PieceWriter> writer)
      : meeting_id_(std::move(meeting_id)),
        queue_(std::move(queue)),
        writer_(std::move(writer)),
        piece_facts_(std::move(piece_facts)) {}

  const std::string& meeting_id() const { return meeting_id_; }

  // Runs `body` with the writer under its lock; `body` is not called when the writer was taken.
  template <class F>
  void with_writer(F&& body) {
    std::lock_guard lock(writer_mutex_);
    if (writer_) body(*writer_);
  }
  std::unique_ptr<PieceWriter> take_writer() {
    std::lock_guard lock(writer_mutex_);
    return std::move(writer_);
  }

  // Enters closed pieces in the journal; every piece's fact is reported, queued or not.
  void queue_closed_piece(const std::vector<pieces::ClosedPiece>& closed);
  struct Failure {
    std::string text;
    // The disk was full: a new writer can go on once there is room.
    bool no_space = false;
  };
  // Keeps the writer's first failure; later ones of the same writer are dropped.
  void writer_failed(const std::string& text, bool no_space = false);
  // What a writer call answered: its closed pieces (also those a failure saved) are queued and a
  // failure is kept. Called after the writer's lock is let go.
  void hand_over(const Result<std::vector<pieces::ClosedPiece>, pieces::WriterError>& result);
  // The stored failure, marked reported, once.
  std::optional<Failure> take_failure();
  // The texts of the journal's refusals, and the refused pieces, which the controller queues again.
  std::vector<std::string> take_refused();
  std::vector<pieces::ClosedPiece> take_refused_pieces();
  // Stretches of the recording without audio, each with its reason; the controller moves them into
  // the meeting's facts, so the finish names them.
  void add_gaps(const std::vector<formats::Gap>& gaps);
  std::vector<formats::Gap> take_gaps();

 private:
  const std::string meeting_id_;
  const std::shared_ptr<Queue> queue_;

  std::mutex writer_mutex_;
  std::unique_ptr<PieceWriter> writer_;

  std::mutex failure_mutex_;
  std::optional<Failure> failure_;
  bool reported_ = false;

  std::mutex refused_mutex_;
  std::vector<std::string> refused_;
  std::vector<pieces::ClosedPiece> refused_pieces_;

  std::mutex gaps_mutex_;
  std::vector<formats::Gap> gaps_;

  std::mutex sender_mutex_;
  std::shared_ptr<PieceFactChannel> piece_facts_;
};

// The sink a track's pump calls with each chunk.
capture::ChunkSink chunk_sink(std::shared_ptr<WriterSlot> slot);

}  // namespace velmor::session
