#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "api/error.h"
#include "queue/error.h"
#include "queue/files.h"
#include "queue/hold.h"
#include "queue/queue.h"
#include "util/atomic_file.h"

// The upload worker's decisions that need no server: how a failed request is answered, the
// back-off, holds, the confirmation of pieces and the clean-up of meetings, and the timing
// rules of its passes. Everything here runs on the worker's thread, one step at a time.
namespace velmor::queue::worker {

// The page the user is sent to when the server refuses this version and names none itself.
inline constexpr std::string_view kDownloadPage = "https://velmor.app/download";

// Where a failed request belongs.
enum class Stage { meeting_request, discard, link_or_confirm, piece_upload };

struct ErrorReaction {
  enum class Kind {
    Retry,            // again after the back-off, or after `wait_s` when that is longer
    RenewLink,        // forget the stored upload link, then as Retry
    VerifyChecksum,   // hash the file again and decide by the result
    Hold,             // stop the whole queue
    Refused,          // refused for good: hold the piece (`piece`) or the meeting
    GoneOnServer,     // the server no longer has the meeting
    ForOtherAccount,  // the request belongs to another account; look again in 2 s
    AlreadyConfirmed  // the server already holds the piece
  };
  Kind kind = Kind::Retry;
  double wait_s = 0;
  QueueHold hold;
  bool piece = false;

  bool operator==(const ErrorReaction&) const = default;
};

ErrorReaction react_to_error(const api::ApiError& error, Stage stage,
                             std::string_view download_page = kDownloadPage);

// The wait after a failure with `attempts` earlier failures: 5 s doubling to 600 s (the queue's
// back-off), or the reaction's own wait when that is longer. Milliseconds.
std::int64_t back_off_ms(std::uint32_t attempts, double reaction_wait_s = 0, const BackOff& back_off = {});

QueueResult<StepOutcome> on_meeting_error(Queue& queue, const MeetingRow& meeting, const api::ApiError& error,
                                          Stage stage);
QueueResult<StepOutcome> on_piece_error(Queue& queue, const MeetingRow& meeting, const PieceRow& piece,
                                        const api::ApiError& error, Stage stage);
QueueResult<StepOutcome> piece_failed(Queue& queue, const PieceRow& piece, double wait_s,
                                      const std::string& last_error, bool drop_link);
QueueResult<StepOutcome> hold_piece(Queue& queue, const PieceRow& piece, std::string_view held,
                                    const std::string& last_error);
StepOutcome hold_queue(Queue& queue, QueueHold hold, const std::string& reason);
// Nothing when the meeting is now held "unreadable" and the worker may go on; otherwise the
// pass's outcome (a journal failure: wait 10 s).
std::optional<StepOutcome> hold_meeting_unreadable(Queue& queue, const std::string& local_id,
                                                   const QueueError& error);
StepOutcome log_journal_error(Queue& queue, const QueueError& error);
QueueResult<void> meeting_gone_on_server(Queue& queue, const std::string& local_id);

// A confirmation answer: `confirmed`, and the piece numbers per track the server holds.
QueueResult<StepOutcome> piece_confirmed(Queue& queue, const MeetingRow& meeting, const PieceRow& piece,
                                         bool confirmed, const std::vector<std::uint32_t>& received_mic,
                                         const std::vector<std::uint32_t>& received_call);
// Makes the meeting done when its finish went out and no closed piece is left.
QueueResult<void> check_meeting_sent(Queue& queue, const std::string& local_id);
// Deletes a discarded meeting's files, then its row; retries later when files stay.
QueueResult<StepOutcome> remove_meeting(Queue& queue, const MeetingRow& meeting);

// The pass's removal sweep: a journal failure, the outcome of a removal it ran, or no outcome
// and the earliest due time of the removals that are not due yet.
struct SweepResult {
  std::optional<StepOutcome> outcome;
  std::optional<std::int64_t> earliest_due;
};
QueueResult<SweepResult> sweep_removals(Queue& queue, std::int64_t now);

// A step is due at or after its time, or at once when its time lies further ahead than any
// wait the queue writes (as after the wall clock was set back).
inline constexpr std::int64_t kFarAheadMs = 3'660'000;
bool is_due(std::int64_t due_ms, std::int64_t now_ms);
// What names a wait in `Queue::remember_wait`: a meeting's requests, or one piece.
std::string wait_key(const std::string& local_id);
std::string wait_key(const PieceRow& piece);
// Milliseconds until a step with this due time is due (0 or less: due): by the monotonic clock
// when this run wrote the wait, else by `is_due` on the wall clock.
std::int64_t wait_left(Queue& queue, const std::string& key, std::int64_t due_ms, std::int64_t now_ms);

struct LoopTiming {
  std::chrono::milliseconds longest_wait{30'000};
  std::chrono::milliseconds recheck_period{600'000};
  std::chrono::milliseconds wait_floor{10};
};
// How long the worker waits after a pass that did not end in Continue.
std::chrono::milliseconds wait_after(const StepOutcome& outcome, UtcTime now,
                                     std::chrono::milliseconds since_recheck, const LoopTiming& timing = {});

// Before an upload: the piece's file must be on disk with the size it was closed with. It is opened
// from the data folder held since its first use (the queue folder's parent), through folders opened
// without following a link and never through a link in its own place, so that a meeting folder
// swapped for a link never hands another folder's file over as the piece. The open file when the
// upload may go ahead; otherwise a hold or a failed attempt.
Result<UniqueFd, QueueResult<StepOutcome>> open_piece_file(Queue& queue, const PieceRow& piece);

// A signed link's lifetime from the server's own two times, limited to 0..1 hour.
std::int64_t link_lifetime_ms(UtcTime expires_at, UtcTime server_time);
// A stored link is used again only with at least 60 s left on the computer's clock.
inline constexpr std::int64_t kLinkMarginMs = 60'000;
bool link_still_usable(const PieceRow& piece, std::int64_t now_ms);
// Stores a new link (as its compact JSON) with its expiry: now + lifetime.
QueueResult<void> store_piece_link(Queue& queue, const PieceRow& piece, const std::string& link_json,
                                   std::int64_t lifetime_ms);

// One meeting's next step and the time it is due (milliseconds since 1970).
struct WorkStep {
  enum class Kind { RemoveLocal, Create, Discard, MarkPrivate, Finish, UploadPiece, Sent };
  Kind kind = Kind::Sent;
  std::optional<PieceRow> piece;  // UploadPiece
  std::int64_t due_ms = 0;

  bool operator==(const WorkStep&) const = default;
};
// A discard first, then the create, a private mark, the finish, then pieces lowest number
// first (mic before call); Sent when nothing is left to send for now.
QueueResult<WorkStep> next_step(Queue& queue, const MeetingRow& meeting);
// The same on a connection whose journal lock the caller already holds.
QueueResult<WorkStep> next_step(sqlite::Connection& db, const MeetingRow& meeting);
// Milliseconds until that step of the meeting is due, as `wait_left` counts them.
std::int64_t step_wait_left(Queue& queue, const std::string& local_id, const WorkStep& step,
                            std::int64_t now_ms);

// What a pass needs from outside the journal: the signed-in account, and a step carried out
// against the server (every kind but RemoveLocal and Sent, which the pass handles itself).
using CurrentAccount = std::function<std::optional<Account>()>;
using StepRunner = std::function<QueueResult<StepOutcome>(const WorkStep& step, const MeetingRow& meeting)>;

// One pass: at most one step for one meeting. Tells the change hook, and the hold hook when
// the pass ended in a hold.
StepOutcome run_pass(Queue& queue, const CurrentAccount& current, const StepRunner& run_step);

// Passes until `stop`: after Continue at once, otherwise on the wake signal or the wait of
// `wait_after`, whichever comes first. Every 600 s the holds a server may have lifted are dropped.
void run(std::stop_token stop, Queue& queue, const CurrentAccount& current, const StepRunner& run_step,
         const LoopTiming& timing = {});

}  // namespace velmor::queue::worker
