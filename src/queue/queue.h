#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "formats/device_api.h"
#include "formats/snapshot.h"
#include "pieces/error.h"
#include "queue/back_off.h"
#include "queue/db.h"
#include "queue/error.h"
#include "queue/hold.h"
#include "queue/meeting_id.h"
#include "queue/sqlite.h"
#include "util/clock.h"
#include "util/sync.h"

namespace velmor::queue {

using db::MeetingRow;
using db::MeetingState;
using db::PieceRow;
using pieces::ClosedPiece;

// What the recording side hands over when a recording starts; `create` is the body the worker
// later sends to create the meeting on the server.
struct NewMeeting {
  std::string local_id;
  std::string account_user_id;
  formats::CreateMeetingRequest create;
};

// A meeting as the recording side and the views see it: its row without the two bodies.
struct MeetingInfo {
  std::string local_id;
  std::string account_user_id;
  std::optional<std::string> server_id;
  std::string title;
  std::optional<std::string> last_error;
  std::optional<std::string> held;
  std::uint32_t attempts = 0;
  UtcTime next_attempt_at{};
  bool private_pending = false;
  bool discard_pending = false;
  bool finish_sent = false;
  MeetingState state = MeetingState::recording;

  bool operator==(const MeetingInfo&) const = default;
};

struct SendingProgress {
  std::string title;
  std::uint32_t sent = 0;
  std::uint32_t total = 0;
  // The meeting's next request failed at its last try: the worker waits out its back-off and tries
  // again, and the meeting waits until a try succeeds (also while that try is on its way).
  bool waiting = false;
  // Its pieces waited on this computer through a lost connection: a request of the meeting or one
  // of its pieces still waiting last failed for want of a connection.
  bool connection_dropped = false;
  // The last try of its next request could not read the sign-in from the keychain.
  bool keychain_unreadable = false;
  bool operator==(const SendingProgress&) const = default;
};

// The snapshot's queue numbers are the view's own fields; the rest serves the tray and the attention
// codes.
struct QueueCounts : formats::QueueView {
  bool near_cap = false;  // at least 2.4 GiB waiting
  bool full = false;      // at least 3 GiB waiting
  std::optional<SendingProgress> sending;
  std::uint64_t other_account_meetings = 0;
  std::optional<std::string> other_account;

  bool operator==(const QueueCounts&) const = default;
};

inline constexpr std::uint64_t kNearCapBytes = 0x99999999;
// Twice the server's recent list, so meetings of other computers started in between leave none out.
inline constexpr std::int64_t kStoppedMeetings = 10;
inline constexpr std::uint64_t kFullBytes = 0xBFFFFFFF;
// How long a write of the recording side waits for the journal: for the journal lock, and for a
// lock that another program holds on the file, in place of the connection's busy time-out.
inline constexpr std::chrono::milliseconds kRecordingWait{250};

struct PendingMeeting {
  std::string local_id;
  std::string title;
  std::optional<std::string> server_id;
  bool operator==(const PendingMeeting&) const = default;
};

struct Account {
  std::string user_id;
  std::string email;
  bool operator==(const Account&) const = default;
};

// Whether the journal holds a meeting's row; unknown when the row could not be read, so that a
// failed read is never taken for a meeting that is gone.
enum class MeetingKnown : std::uint8_t { yes, no, unknown };

// On-device transcription's view of the journal.
class MeetingLookup {
 public:
  virtual ~MeetingLookup() = default;
  virtual std::optional<std::string> server_id(const std::string& local_id) = 0;
  virtual bool finish_sent(const std::string& local_id) = 0;
  virtual std::vector<std::string> recording_meeting_ids() = 0;
  virtual MeetingKnown knows_meeting(const std::string& local_id) = 0;
};

// How the queue tells on-device transcription about meetings and pieces. The transcription
// side implements it; none of the calls fails toward the queue.
class TranscriptionIntake {
 public:
  virtual ~TranscriptionIntake() = default;
  virtual void keep_recording(const NewMeeting& meeting) = 0;
  virtual void keep_piece(const std::string& local_id, const ClosedPiece& piece) = 0;
  // Before the finish body is stored: the intake may set its `transcribe_on_device`, and the
  // queue stores the body as the intake left it.
  virtual void queue_job(const std::string& local_id, formats::FinishRequest& finish) = 0;
  virtual void discard_job(const std::string& local_id) = 0;
  // After the meeting's row is deleted (removed here or deleted on the server): its
  // transcription job and folder go too.
  virtual void forget_job(const std::string& local_id) = 0;
};

using HoldHook = std::function<void(const QueueHold&)>;
using ChangeHook = std::function<void()>;
using GoneHook = std::function<void(const std::string& local_id)>;

// The one handle to the upload journal, shared by the shell, the recording side, the commands,
// transcription and the upload worker. One SQLite connection behind one lock; every write is
// its own short transaction; no hook runs and no wake-up fires while a queue lock is held.
class Queue final : public MeetingLookup {
 public:
  Queue(std::filesystem::path queue_folder, std::shared_ptr<api::DeviceApi> api,
        std::shared_ptr<const Clock> clock, std::unique_ptr<sqlite::Connection> db,
        std::optional<std::string> signed_in_user, BackOff back_off = {});
  ~Queue() override;

  const std::filesystem::path& queue_folder() const { return queue_folder_; }
  // Refuses an id that fails the meeting-id check, so no journal text reaches a path unchecked.
  QueueResult<std::filesystem::path> meeting_folder(std::string_view local_id) const {
    return queue::meeting_folder(queue_folder_, local_id);
  }
  const std::shared_ptr<api::DeviceApi>& api() const { return api_; }
  const Clock& clock() const { return *clock_; }
  std::int64_t now_ms() const;
  const BackOff& back_off() const { return back_off_; }

  // Runs `body` with the connection under the journal lock, without a transaction.
  template <class F>
  auto with_journal(F&& body) {
    std::lock_guard lock(journal_mutex_);
    return body(*db_);
  }
  // Runs `body` under the journal lock inside one transaction. A journal that another program
  // has locked is waited for as long as the connection's busy time-out, in short turns with the
  // journal lock let go in between: the others that use the journal are not held up behind the
  // wait. `body` runs again on each turn, so it does nothing but its statements.
  template <class F>
  auto write(F&& body) {
    return write_within(std::nullopt, body);
  }
  // On the way out, once nothing writes any more: folds the write-ahead log into the journal and
  // closes the connection, so a clean quit leaves the journal as one file. Every later journal
  // operation fails (it meets an empty database without the journal's tables). A step of the
  // worker that still runs is waited for, at most `step_wait`: closed under it, the step would
  // lose what the server answered. When it does not end in time the journal stays open, and the
  // next open takes up its write-ahead log.
  void close(std::chrono::milliseconds step_wait = std::chrono::seconds(2));
  // A close is waiting for a step of the worker to end.
  bool close_waiting() const { return close_waiting_.load(); }
  // The program ends: from now on a write waits for another program's lock one turn at most, so
  // the upload worker's step ends and the close does not wait for it. What is not written then is
  // taken up at the next start, as after a crash.
  void end_waits() { ending_ = true; }

  // The name under which the open set a damaged journal aside before it started this one.
  const std::optional<std::string>& set_aside_journal() const { return set_aside_journal_; }
  void note_set_aside(std::string name) { set_aside_journal_ = std::move(name); }

  // The recording side. Its writes wait at most kRecordingWait for the journal, and not at all
  // while the last one found it locked: what they cannot write then fails with a busy Sql error,
  // which the recording side keeps and tries again, so the controller and the pumps never stall
  // behind a journal another program holds.
  QueueResult<void> add_meeting(const NewMeeting& meeting);
  QueueResult<void> add_piece(const std::string& local_id, const ClosedPiece& piece);
  QueueResult<void> close_meeting(const std::string& local_id, formats::FinishRequest finish);
  QueueResult<void> mark_private(const std::string& local_id);
  QueueResult<void> discard_meeting(const std::string& local_id);
  // Nothing when the journal has no such meeting; an error when the journal could not say.
  QueueResult<std::optional<MeetingInfo>> meeting(const std::string& local_id);
  std::optional<std::string> meeting_row(const std::string& local_id);
  std::optional<formats::CreateMeetingRequest> meeting_create_body(const std::string& local_id);
  std::vector<PieceRow> meeting_pieces(const std::string& local_id);
  std::vector<std::string> all_meetings();

  // Views and accounts.
  QueueCounts counts();
  std::optional<QueueHold> hold();
  // The hold the worker stored after a server's answer, without the signed-out answer of a queue
  // that nobody is signed in for.
  std::optional<QueueHold> stored_hold();
  std::optional<QueueHold> waiting_for_other_account();
  std::vector<PendingMeeting> pending_meetings(const std::string& user_id);
  // The server ids of the account's latest meetings that this computer has stopped recording,
  // newest first: the server's recent list never holds more of them than this.
  std::vector<std::string> stopped_meetings(const std::string& user_id);
  // The local and server ids of the account's meetings whose pieces are not all on the server yet.
  std::vector<std::string> meetings_holding_pieces(const std::string& user_id);
  std::optional<std::string> signed_in_user();
  void recheck_holds();
  void remember_account(const std::optional<Account>& account);
  std::uint64_t lift_holds();
  void wake_all();
  // Stores the queue-wide hold, replacing any hold there.
  void set_hold(QueueHold hold);

  // The worker's journal operations.
  QueueResult<std::vector<std::string>> pending_meeting_ids();
  QueueResult<std::optional<MeetingRow>> meeting_for_worker(const std::string& local_id);
  QueueResult<std::int64_t> mark_create_tried(const std::string& local_id);
  QueueResult<void> set_create_body(const std::string& local_id, const std::string& body);
  QueueResult<void> set_server_id(const std::string& local_id, const std::string& server_id);
  QueueResult<void> clear_private_pending(const std::string& local_id);
  QueueResult<void> mark_finish_sent(const std::string& local_id);
  QueueResult<void> mark_discard_sent(const std::string& local_id);

  // The waits the worker wrote in this run, also kept on the monotonic clock, so that setting
  // the wall clock back does not stretch a back-off. `key` names the meeting or the piece.
  void remember_wait(const std::string& key, std::int64_t due_ms, std::int64_t wait_ms);
  // Milliseconds left of the wait that wrote `due_ms` for `key` in this run (0 or less: due);
  // nothing when this run wrote no such wait.
  std::optional<std::int64_t> wait_left(const std::string& key, std::int64_t due_ms);

  // Waits until the wake signal fires (true) or `timeout` passes or `stop` is asked (false).
  bool wake_signal(std::stop_token stop, std::chrono::milliseconds timeout);
  // Fires the wake signal: the worker's next wait, or the one in progress, returns at once.
  void wake() { wake_.notify(); }

  // Hooks: set once at start-up; a setter replaces the hook before it.
  void set_hold_hook(HoldHook hook);
  void set_change_hook(ChangeHook hook);
  void set_gone_hook(GoneHook hook);
  void set_journal_hook(std::shared_ptr<TranscriptionIntake> hook);
  void notify_hold(const QueueHold& hold);
  void notify_change();
  std::shared_ptr<TranscriptionIntake> notify_journal_hook();
  std::shared_ptr<const GoneHook> gone_hook();

  // Held by the worker for each pass.
  std::timed_mutex& pass_lock() { return pass_mutex_; }

  // MeetingLookup.
  std::optional<std::string> server_id(const std::string& local_id) override;
  bool finish_sent(const std::string& local_id) override;
  std::vector<std::string> recording_meeting_ids() override;
  MeetingKnown knows_meeting(const std::string& local_id) override;

 private:
  std::optional<MeetingRow> read_meeting(const std::string& local_id);
  // `wait`: how long in all for the journal lock and the other program's lock; none waits for the
  // journal lock as long as it takes and for the other program as the connection says.
  template <class F>
  auto write_within(std::optional<std::chrono::milliseconds> wait, F& body) {
    using Answer = decltype(db::transaction(*db_, [&] { return body(*db_); }));
    std::optional<Answer> answer;
    in_turns(wait, [&](sqlite::Connection& db) {
      answer.emplace(db::transaction(db, [&] { return body(db); }));
      return !*answer && answer->error().busy();
    });
    if (!answer) answer.emplace(unexpected(locked_error()));
    return std::move(*answer);
  }
  // Runs `attempt` under the journal lock until it answers false (done), or the wait is over.
  void in_turns(std::optional<std::chrono::milliseconds> wait,
                const std::function<bool(sqlite::Connection&)>& attempt);
  static QueueError locked_error();
  // One transaction of the recording side, under the short waits above.
  template <class F>
  auto recording_write(F&& body) {
    // Once the journal was found locked, the writes after it only look, until one gets through:
    // a stop does not pay the wait again for each of its pieces and its finish.
    auto answer = write_within(journal_locked_.load() ? std::chrono::milliseconds(0) : kRecordingWait, body);
    journal_locked_ = !answer && answer.error().busy();
    return answer;
  }

  const std::filesystem::path queue_folder_;
  const std::shared_ptr<api::DeviceApi> api_;
  const std::shared_ptr<const Clock> clock_;
  const BackOff back_off_;
  std::optional<std::string> set_aside_journal_;

  std::timed_mutex journal_mutex_;
  std::unique_ptr<sqlite::Connection> db_;
  bool closed_ = false;
  // The last write of the recording side found the journal locked.
  std::atomic<bool> journal_locked_{false};
  std::atomic<bool> ending_{false};
  std::atomic<bool> close_waiting_{false};

  std::mutex user_mutex_;
  std::optional<std::string> signed_in_user_;
  std::mutex account_mutex_;
  std::optional<Account> remembered_account_;
  std::mutex hold_mutex_;
  std::optional<QueueHold> hold_;

  Notify wake_;

  struct Wait {
    std::int64_t due_ms = 0;     // as the journal holds it
    std::uint64_t mono_due = 0;  // the same moment on the monotonic clock
  };
  std::mutex wait_mutex_;
  std::unordered_map<std::string, Wait> waits_;

  std::mutex hook_mutex_[4];
  std::shared_ptr<const HoldHook> hold_hook_;
  std::shared_ptr<const ChangeHook> change_hook_;
  std::shared_ptr<const GoneHook> gone_hook_;
  std::shared_ptr<TranscriptionIntake> journal_hook_;

  std::timed_mutex pass_mutex_;
};

// A record as compact JSON for the journal; a failure is a Record error.
template <class T>
QueueResult<std::string> compact_json(const T& record) {
  auto written = formats::write_compact(record);
  if constexpr (std::is_same_v<decltype(written), std::string>) {
    return written;
  } else {
    if (!written) return unexpected(QueueError::record(written.error().message));
    return std::move(*written);
  }
}

// A stored body read back as its record; white space may follow the value, nothing else.
template <class T>
QueueResult<T> parse_json(std::string_view text) {
  auto read = formats::read_record<T>(text);
  if (!read) return unexpected(QueueError::record(read.error().loggable()));
  return std::move(*read);
}

// Milliseconds since 1970 as the journal stores them, from a wall-clock time (rounded down).
std::int64_t to_epoch_ms(UtcTime time);
// The inverse; a value outside the representable range gives the largest or smallest time.
UtcTime from_epoch_ms(std::int64_t ms);

}  // namespace velmor::queue
