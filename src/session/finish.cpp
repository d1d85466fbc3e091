#include <algorithm>
#include <filesystem>
#include <system_error>
#include <utility>

#include "pieces/writer.h"
#include "queue/files.h"
#include "session/controller.h"
#include "session/log_target.h"
#include "util/atomic_file.h"
#include "util/log.h"

namespace velmor::session::controller {
namespace {

std::uint64_t end_from(const formats::FinishRequest& finish, const formats::RecordingFacts& facts) {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(finish.ended_at - facts.started_at).count();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

const formats::RecordingFacts* find_finished(const machine::Machine& machine, const std::string& local_id) {
  for (const auto& facts : machine.finished) {
    if (facts.local_id == local_id) return &facts;
  }
  return nullptr;
}

void forget_finished(machine::Machine& machine, const std::string& local_id) {
  std::erase_if(machine.finished,
                [&](const formats::RecordingFacts& facts) { return facts.local_id == local_id; });
}

// Only empty folders go: whatever is still inside belongs to the journal or to the user.
void remove_empty_folder(const std::filesystem::path& folder) {
  std::error_code error;
  if (std::filesystem::is_directory(folder, error) && std::filesystem::is_empty(folder, error) && !error) {
    std::filesystem::remove(folder, error);
  }
}

}  // namespace

void SessionController::finish_effect(const effect::Finish& e) {
  if (writer_ && writer_->meeting_id() == e.local_id) {
    std::shared_ptr<WriterSlot> slot = std::exchange(writer_, nullptr);
    const formats::RecordingFacts* facts = find_finished(machine_, e.local_id);
    const std::uint64_t end = facts ? end_from(e.finish, *facts) : 0;
    if (auto writer = slot->take_writer()) {
      slot->hand_over(writer->finish(end));
      note_lost(slot->meeting_id(), writer->take_lost());
    }
    collect_refused(*slot);
    for (const auto& gap : slot->take_gaps())
      machine::add_gap(machine_, slot->meeting_id(), gap.from_ms, gap.to_ms, gap.why);
    take_writer_failure(*slot);
  }
  drain_piece_facts();

  const formats::RecordingFacts* found = find_finished(machine_, e.local_id);
  if (!found) {
    refused_.clear();
    return;
  }
  formats::RecordingFacts facts = *found;
  std::vector<std::string> refused = std::exchange(refused_, {});
  if (!refused.empty()) {
    log::warn(kLog, "{} piece(s) were refused by the queue while recording: queued again before the finish",
              refused.size());
  }
  recover_pieces(facts);
  const auto rows = queue_->meeting_pieces(e.local_id);
  std::size_t next_text = 0;
  for (const auto& piece : facts.pieces) {
    const bool queued = std::ranges::any_of(
        rows, [&](const JournalPiece& row) { return row.track == piece.track && row.n == piece.n; });
    if (queued) continue;
    std::string text = next_text < refused.size() ? refused[next_text] : std::string();
    ++next_text;
    notices_.push_back({ControllerNotice::Tag::PieceNotQueued, std::move(text)});
  }
  finish(facts, end_from(e.finish, facts));
  forget_finished(machine_, e.local_id);
  // recover_pieces queued again whatever the journal refused while recording.
  std::erase_if(pieces_to_queue_, [&](const auto& entry) { return entry.first == e.local_id; });
}

void SessionController::finish(const formats::RecordingFacts& facts, std::uint64_t end_ms) {
  // The facts file goes with the finish: a private mark still waiting for the journal is tried once
  // more first (its mark file keeps it if the journal still refuses).
  if (private_to_store_.contains(facts.local_id) && store_private(facts.local_id)) {
    private_to_store_.erase(facts.local_id);
  }
  // Only the pieces the journal holds can reach the server: one it lacks by now was lost, and
  // counting it would have the server wait for it.
  formats::RecordingFacts sent = facts;
  const auto rows = queue_->meeting_pieces(facts.local_id);
  std::erase_if(sent.pieces, [&](const formats::PieceFact& piece) {
    return std::ranges::none_of(
        rows, [&](const JournalPiece& row) { return row.track == piece.track && row.n == piece.n; });
  });
  const auto request = meta::finish_request(sent, end_ms);
  if (auto closed = queue_->close_meeting(facts.local_id, request); closed) {
    if (std::exchange(finish_refused_, false)) log::info(kLog, "the finish could be queued now");
    finishes_to_store_.erase(facts.local_id);
    meetings_to_queue_.erase(facts.local_id);
    meta::remove_facts(queue_folder_, facts.local_id);
  } else {
    // The tick tries again, and the facts file stays, so the next start finishes the meeting from it
    // should this run end first.
    if (!std::exchange(finish_refused_, true))
      log::error(kLog, "the finish could not be queued: {}", closed.error());
    finishes_to_store_.insert_or_assign(facts.local_id, std::make_pair(facts, end_ms));
  }
  facts_writer_.forget();
}

std::vector<std::string> SessionController::finishes_to_store() const {
  std::vector<std::string> ids;
  for (const auto& [id, pending] : finishes_to_store_) ids.push_back(id);
  return ids;
}

void SessionController::store_pending_work() {
  for (auto it = meetings_to_queue_.begin(); it != meetings_to_queue_.end();) {
    const auto& [id, e] = *it;
    it = queue_->add_meeting(id, e.account_user_id, e.create) ? meetings_to_queue_.erase(it) : std::next(it);
  }
  for (auto it = pieces_to_queue_.begin(); it != pieces_to_queue_.end();) {
    it = queue_->add_piece(it->first, it->second) ? pieces_to_queue_.erase(it) : std::next(it);
  }
  auto finishes = finishes_to_store_;
  for (auto& [id, pending] : finishes) {
    auto& [facts, end_ms] = pending;
    // A meeting the journal could not take when it started is entered now, from its facts.
    if (auto known = queue_->meeting(id); known && !*known) {
      if (auto added = queue_->add_meeting(id, facts.account_user_id, meta::create_request(facts)); !added)
        continue;
    }
    // Pieces that could not be entered before are entered first, so the finish counts them.
    recover_pieces(facts);
    finish(facts, end_ms);
  }
}

void SessionController::discard(const std::string& local_id) {
  refused_.clear();
  // The writer ends once the chunk sinks let go of the slot too.
  if (writer_ && writer_->meeting_id() == local_id) writer_.reset();
  mute_watch_.reset();
  forget_finished(machine_, local_id);
  finishes_to_store_.erase(local_id);
  meetings_to_queue_.erase(local_id);
  std::erase_if(pieces_to_queue_, [&](const auto& entry) { return entry.first == local_id; });
  private_to_store_.erase(local_id);
  queue::worker::remove_private_mark(queue_folder_, local_id);
  // The mark goes first: until the journal has the discard, it keeps the meeting from being
  // finished or uploaded, through a restart too.
  if (auto marked = queue::worker::write_discard_mark(queue_folder_, local_id); !marked) {
    log::error(kLog, "the discard could not be kept for the next start: {}", marked.error());
  }
  meta::remove_facts(queue_folder_, local_id);
  facts_writer_.forget();
  if (!store_discard(local_id)) discards_to_store_.insert(local_id);
}

bool SessionController::store_discard(const std::string& local_id) {
  if (auto discarded = queue_->discard_meeting(local_id); !discarded) {
    log::error(kLog, "the discard could not be queued: {}", discarded.error());
    return false;
  }
  auto row = queue_->meeting(local_id);
  if (!row || *row) {
    // The journal keeps the meeting until the server has the discard; it removed the files.
    queue::worker::remove_discard_mark(queue_folder_, local_id);
    return true;
  }
  // meeting_folder refuses anything but a meeting id, so no outside text reaches a path here.
  auto folder = meta::meeting_folder(queue_folder_, local_id);
  if (!folder) return true;
  // The journal never held the meeting, or held none of its files: the user asked for the audio to go.
  for (const char* track : {"mic", "call"}) {
    std::error_code error;
    std::filesystem::directory_iterator it(*folder / track, error);
    if (error) continue;
    std::vector<std::filesystem::path> pieces;
    for (const auto& entry : it) {
      if (pieces::writer::parse_piece_number(entry.path().filename().string()))
        pieces.push_back(entry.path());
    }
    for (const auto& piece : pieces) queue::worker::delete_piece_file(*folder, piece);
  }
  queue::worker::remove_discard_mark(queue_folder_, local_id);
  remove_stale_temporary_files(*folder);
  remove_empty_folder(*folder / "mic");
  remove_empty_folder(*folder / "call");
  remove_empty_folder(*folder);
  return true;
}

void SessionController::store_pending_marks() {
  for (auto it = discards_to_store_.begin(); it != discards_to_store_.end();) {
    it = store_discard(*it) ? discards_to_store_.erase(it) : std::next(it);
  }
  for (auto it = private_to_store_.begin(); it != private_to_store_.end();) {
    it = store_private(*it) ? private_to_store_.erase(it) : std::next(it);
  }
}

bool SessionController::store_private(const std::string& local_id) {
  auto marked = queue_->mark_private(local_id);
  if (!marked) {
    log::error(kLog, "could not queue mark private: {}", marked.error());
    // A meeting the journal lacks takes the mark with its create body, which is made from the facts.
    auto row = queue_->meeting(local_id);
    if (!row || *row) return false;
  }
  queue::worker::remove_private_mark(queue_folder_, local_id);
  return true;
}

void SessionController::keep_private_mark(const std::string& local_id) {
  private_to_store_.insert(local_id);
  if (auto kept = queue::worker::write_private_mark(queue_folder_, local_id); !kept) {
    log::error(kLog, "the private mark could not be kept for the next start: {}", kept.error());
  }
}

}  // namespace velmor::session::controller
