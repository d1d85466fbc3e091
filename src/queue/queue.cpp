#include "queue/queue.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <system_error>
#include <thread>

#include "queue/files.h"
#include "queue/meeting_id.h"
#include "queue/worker.h"
#include "util/log.h"
#include "util/utf8.h"

namespace velmor::queue {

namespace {

constexpr log::Target kLog{"velmor_desktop_lib::queue"};
// What a try stores when the session could not read the sign-in from the keychain.
constexpr std::string_view kKeychainUnreadable = "keychain_unreadable";

enum HookSlot { kHoldSlot, kChangeSlot, kGoneSlot, kJournalSlot };

// A discard that needs nothing more from the server: the worker only removes it locally.
bool local_removal(const MeetingRow& row) {
  return row.discard_pending && (row.discard_sent || (!row.server_id && !row.create_tried));
}

bool waits_for_server(const MeetingRow& row) { return !row.held && !local_removal(row); }

MeetingInfo info_of(const MeetingRow& row) {
  constexpr std::int64_t kLimit = std::numeric_limits<std::int64_t>::max() / 1'000'000;
  MeetingInfo info;
  info.local_id = row.local_id;
  info.account_user_id = row.account_user_id;
  info.server_id = row.server_id;
  info.title = row.title;
  info.last_error = row.last_error;
  info.held = row.held;
  info.attempts = row.attempts;
  if (row.next_attempt_at >= -kLimit && row.next_attempt_at <= kLimit) {
    info.next_attempt_at = from_epoch_ms(row.next_attempt_at);
  }
  info.private_pending = row.private_pending;
  info.discard_pending = row.discard_pending;
  info.finish_sent = row.finish_sent;
  info.state = row.state;
  return info;
}

}  // namespace

std::int64_t to_epoch_ms(UtcTime time) {
  return std::chrono::floor<std::chrono::milliseconds>(time.time_since_epoch()).count();
}

UtcTime from_epoch_ms(std::int64_t ms) {
  constexpr std::int64_t kLimit = std::numeric_limits<std::int64_t>::max() / 1'000'000;
  if (ms > kLimit) return UtcTime::max();
  if (ms < -kLimit) return UtcTime::min();
  return UtcTime(std::chrono::milliseconds(ms));
}

Queue::Queue(std::filesystem::path queue_folder, std::shared_ptr<api::DeviceApi> api,
             std::shared_ptr<const Clock> clock, std::unique_ptr<sqlite::Connection> db,
             std::optional<std::string> signed_in_user, BackOff back_off)
    : queue_folder_(std::move(queue_folder)),
      api_(std::move(api)),
      clock_(std::move(clock)),
      back_off_(back_off),
      db_(std::move(db)),
      signed_in_user_(std::move(signed_in_user)) {}

Queue::~Queue() = default;

void Queue::remember_wait(const std::string& key, std::int64_t due_ms, std::int64_t wait_ms) {
  const std::uint64_t mono_due =
      clock_->mono_ms() + static_cast<std::uint64_t>(std::max<std::int64_t>(wait_ms, 0));
  std::lock_guard lock(wait_mutex_);
  waits_[key] = Wait{due_ms, mono_due};
}

std::optional<std::int64_t> Queue::wait_left(const std::string& key, std::int64_t due_ms) {
  std::lock_guard lock(wait_mutex_);
  auto found = waits_.find(key);
  if (found == waits_.end()) return std::nullopt;
  if (found->second.due_ms != due_ms) {
    // The row was written since (a success, a lifted hold): that wait is over.
    waits_.erase(found);
    return std::nullopt;
  }
  // Kept once over: the step may wait for another meeting's turn, and the wall clock could
  // still say it is far off.
  return static_cast<std::int64_t>(found->second.mono_due - clock_->mono_ms());
}

namespace {

// Takes the lock within `wait`, trying every millisecond. Not the mutex's own timed wait: that
// waits in a call the thread checker of the sanitised builds cannot see, so it took every lock
// taken that way for a race.
bool lock_within(std::unique_lock<std::timed_mutex>& lock, std::chrono::milliseconds wait) {
  const auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (lock.try_lock()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace

void Queue::close(std::chrono::milliseconds step_wait) {
  {
    std::lock_guard lock(journal_mutex_);
    if (closed_) return;
  }
  std::unique_lock pass(pass_mutex_, std::defer_lock);
  close_waiting_ = true;
  const bool step_ended = lock_within(pass, step_wait);
  close_waiting_ = false;
  if (!step_ended) {
    log::warn(kLog, "the queue journal is left open: a step of the upload worker is still running");
    return;
  }
  std::lock_guard lock(journal_mutex_);
  if (closed_) return;
  // A journal another program holds is not folded now: the quit does not wait for it, and the
  // next open takes up the write-ahead log.
  db_->set_busy_timeout(0);
  if (auto folded = db_->exec("PRAGMA wal_checkpoint(TRUNCATE)"); !folded) {
    log::warn(kLog, "the queue journal could not be checkpointed: {}", folded.error().text());
  }
  // The last connection to close removes the -wal and -shm files.
  auto stand_in = sqlite::Connection::open_in_memory();
  if (!stand_in) {
    log::warn(kLog, "the queue journal could not be closed: {}", stand_in.error().text());
    return;
  }
  db_ = std::move(*stand_in);
  closed_ = true;
  // No pass starts on the stand-in: a worker that has not seen its stop yet waits here until the
  // process ends.
  (void)pass.release();
}

std::int64_t Queue::now_ms() const { return to_epoch_ms(clock_->now()); }

QueueError Queue::locked_error() {
  return QueueError::sql(sqlite::Error{sqlite::kBusy, "database is locked"});
}

void Queue::in_turns(std::optional<std::chrono::milliseconds> wait,
                     const std::function<bool(sqlite::Connection&)>& attempt) {
  using std::chrono::milliseconds;
  // Long enough for a short write of another program; short enough that a reader waiting behind
  // a turn does not notice.
  constexpr milliseconds kTurn{50};
  constexpr milliseconds kBetweenTurns{10};
  const auto start = std::chrono::steady_clock::now();
  const auto spent = [&] {
    return std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start);
  };
  std::optional<milliseconds> whole = wait;
  for (;;) {
    std::unique_lock lock(journal_mutex_, std::defer_lock);
    if (wait) {
      if (!lock_within(lock, std::max(*wait - spent(), milliseconds(0)))) return;
    } else {
      lock.lock();
    }
    const auto usual = db_->busy_timeout();
    if (!whole) whole = milliseconds(usual ? *usual : 0);
    const milliseconds left = std::max(*whole - spent(), milliseconds(0));
    db_->set_busy_timeout(std::min(left, kTurn).count());
    const bool busy = attempt(*db_);
    if (usual) db_->set_busy_timeout(*usual);
    lock.unlock();
    if (!busy || spent() >= *whole || ending_.load()) return;
    std::this_thread::sleep_for(kBetweenTurns);
  }
}

QueueResult<void> Queue::add_meeting(const NewMeeting& meeting) {
  TRY(check_meeting_id(meeting.local_id));
  if (meeting.local_id != meeting.create.client_meeting_id) {
    return unexpected(QueueError::invalid("the meeting's local id must be its clientMeetingId"));
  }
  const std::string body = TRY(compact_json(meeting.create));
  const std::string title = meeting.create.window_title.value_or("");
  const std::int64_t now = now_ms();
  TRY(recording_write([&](sqlite::Connection& db) {
    return db::insert_meeting(db, meeting.local_id, meeting.account_user_id, body, title, now);
  }));
  wake();
  if (auto hook = notify_journal_hook()) hook->keep_recording(meeting);
  return {};
}

QueueResult<void> Queue::add_piece(const std::string& local_id, const ClosedPiece& piece) {
  // The meeting's folder is checked for without its path built: the id is one component of it.
  TRY(check_meeting_id(local_id));
  if (!worker::lies_inside(queue_folder_, local_id, piece.path)) {
    return unexpected(QueueError::invalid("a piece must be inside its meeting's folder in the queue"));
  }
  std::error_code error;
  auto status = std::filesystem::status(piece.path, error);
  if (!error && !std::filesystem::exists(status))
    error = std::make_error_code(std::errc::no_such_file_or_directory);
  if (error) return unexpected(QueueError::files(error.message()));
  auto size = std::filesystem::file_size(piece.path, error);
  if (error) return unexpected(QueueError::files(error.message()));
  if (size != piece.bytes) {
    return unexpected(QueueError::invalid(
        fmt::format("the piece file has {} bytes, not the {} it was closed with", size, piece.bytes)));
  }
  const std::string& path = piece.path.native();
  if (!is_valid_utf8(path)) return unexpected(QueueError::invalid("the piece path is not valid text"));

  TRY(recording_write([&](sqlite::Connection& db) -> QueueResult<void> {
    const auto meeting = TRY(db::meeting_by_id(db, local_id));
    if (!meeting) return unexpected(QueueError::no_meeting(local_id));
    if (meeting->state != MeetingState::recording) return unexpected(QueueError::closed(local_id));
    const auto known = TRY(db::piece_by_key(db, local_id, piece.track, piece.n));
    if (!known) {
      return db::insert_piece(db, local_id, piece.track, piece.n, path, size, piece.sha256,
                              piece.start_offset_ms, piece.duration_ms);
    }
    if (known->sha256 != piece.sha256) {
      return unexpected(QueueError::invalid(fmt::format(
          "piece {} of {} is already queued with another checksum", piece.n, db::track_text(piece.track))));
    }
    return {};
  }));
  wake();
  if (auto hook = notify_journal_hook()) hook->keep_piece(local_id, piece);
  return {};
}

QueueResult<void> Queue::close_meeting(const std::string& local_id, formats::FinishRequest finish) {
  if (auto hook = notify_journal_hook()) hook->queue_job(local_id, finish);
  const std::string finish_body = TRY(compact_json(finish));
  const std::int64_t now = now_ms();
  TRY(recording_write([&](sqlite::Connection& db) -> QueueResult<void> {
    const auto meeting = TRY(db::meeting_by_id(db, local_id));
    if (!meeting) return unexpected(QueueError::no_meeting(local_id));
    const auto state = meeting->state;
    if (state != MeetingState::recording && state != MeetingState::closed) {
      return unexpected(QueueError::closed(local_id));
    }
    return db::close_meeting(db, local_id, finish_body, now);
  }));
  wake();
  return {};
}

QueueResult<void> Queue::mark_private(const std::string& local_id) {
  const std::int64_t now = now_ms();
  const std::int64_t changed =
      TRY(recording_write([&](sqlite::Connection& db) { return db::mark_private(db, local_id, now); }));
  if (changed == 0) return unexpected(QueueError::no_meeting(local_id));
  wake();
  return {};
}

QueueResult<void> Queue::discard_meeting(const std::string& local_id) {
  // Refused before anything happens: the discard ends in deleting the folder the id names.
  TRY(check_meeting_id(local_id));
  if (auto hook = notify_journal_hook()) hook->discard_job(local_id);
  const std::int64_t now = now_ms();
  struct Discarded {
    bool found = false;
    bool never_created = false;
    std::vector<std::filesystem::path> paths;
  };
  const Discarded discarded = TRY(recording_write([&](sqlite::Connection& db) -> QueueResult<Discarded> {
    Discarded result;
    const auto meeting = TRY(db::meeting_by_id(db, local_id));
    if (!meeting) return result;
    result.found = true;
    result.never_created = !meeting->server_id && !meeting->create_tried;
    for (const auto& piece : TRY(db::meeting_pieces(db, local_id))) result.paths.emplace_back(piece.path);
    TRY(db::delete_pieces(db, local_id));
    TRY(db::mark_discarded(db, local_id, now));
    return result;
  }));
  if (!discarded.found) return {};
  bool folder_gone = worker::delete_meeting_folder(queue_folder_, local_id, discarded.paths);
  if (discarded.never_created && folder_gone) {
    TRY(recording_write([&](sqlite::Connection& db) { return db::delete_never_created(db, local_id); }));
  }
  wake();
  return {};
}

std::optional<MeetingRow> Queue::read_meeting(const std::string& local_id) {
  auto row = with_journal([&](sqlite::Connection& db) { return db::meeting_by_id(db, local_id); });
  if (!row) return std::nullopt;
  return *row;
}

QueueResult<std::optional<MeetingInfo>> Queue::meeting(const std::string& local_id) {
  const auto row = TRY(with_journal([&](sqlite::Connection& db) { return db::meeting_by_id(db, local_id); }));
  if (!row) return std::optional<MeetingInfo>();
  return std::optional<MeetingInfo>(info_of(*row));
}

std::optional<std::string> Queue::meeting_row(const std::string& local_id) {
  auto row = read_meeting(local_id);
  if (!row) return std::nullopt;
  return row->server_id;
}

std::optional<formats::CreateMeetingRequest> Queue::meeting_create_body(const std::string& local_id) {
  auto row = read_meeting(local_id);
  if (!row) return std::nullopt;
  auto create = parse_json<formats::CreateMeetingRequest>(row->create_body);
  if (!create) return std::nullopt;
  return std::move(*create);
}

std::vector<PieceRow> Queue::meeting_pieces(const std::string& local_id) {
  auto pieces = with_journal([&](sqlite::Connection& db) { return db::meeting_pieces(db, local_id); });
  if (!pieces) return {};
  return std::move(*pieces);
}

std::vector<std::string> Queue::all_meetings() {
  auto rows = with_journal([](sqlite::Connection& db) { return db::all_meetings(db); });
  std::vector<std::string> ids;
  if (!rows) return ids;
  for (auto& row : *rows) ids.push_back(std::move(row.local_id));
  return ids;
}

QueueCounts Queue::counts() {
  const auto user = signed_in_user();
  QueueCounts counts;
  std::lock_guard lock(journal_mutex_);
  auto& db = *db_;
  if (auto audio = db::queued_audio(db)) {
    counts.pieces = audio->pieces;
    counts.bytes = audio->bytes;
  }
  auto rows = db::select_meetings(db, db::MeetingFilter::work_left);
  std::vector<MeetingRow> meetings = rows ? std::move(*rows) : std::vector<MeetingRow>{};
  counts.meetings = meetings.size();
  if (user) {
    for (const auto& row : meetings) {
      if (row.account_user_id != *user || row.held) continue;
      auto progress = db::confirmed_progress(db, row.local_id);
      // A meeting whose every piece left is held sends nothing: it shows as held, with its reason.
      if (!progress || progress->sent >= progress->total || progress->sendable == 0) continue;
      counts.sending = SendingProgress{row.title, progress->sent, progress->total};
      if (auto step = worker::next_step(db, row)) {
        // The failure of the step's last try, kept until a try succeeds: the meeting waits from
        // the failure to that success, not only while the back-off runs.
        const std::optional<std::string>& failed = step->piece ? step->piece->last_error : row.last_error;
        counts.sending->waiting =
            failed.has_value() || worker::step_wait_left(*this, row.local_id, *step, now_ms()) > 0;
        counts.sending->keychain_unreadable = failed == kKeychainUnreadable;
      }
      auto offline = db::piece_waited_offline(db, row.local_id);
      counts.sending->connection_dropped = row.last_error == "network" || (offline && *offline);
      break;
    }
    for (const auto& row : meetings) {
      if (row.account_user_id == *user || !waits_for_server(row)) continue;
      if (counts.other_account_meetings++ == 0) {
        auto email = db::account_email(db, row.account_user_id);
        counts.other_account = email && *email ? **email : row.account_user_id;
      }
    }
  }
  if (auto held = db::retryable_holds(db)) counts.retryable_held = *held;
  if (auto holds = db::all_holds(db)) {
    counts.held = holds->rows;
    counts.held_reason = std::move(holds->first_reason);
  }
  counts.near_cap = counts.bytes > kNearCapBytes;
  counts.full = counts.bytes > kFullBytes;
  return counts;
}

std::optional<QueueHold> Queue::hold() {
  if (!signed_in_user()) return QueueHold::signed_out();
  std::lock_guard lock(hold_mutex_);
  return hold_;
}

std::optional<QueueHold> Queue::stored_hold() {
  std::lock_guard lock(hold_mutex_);
  return hold_;
}

std::optional<QueueHold> Queue::waiting_for_other_account() {
  const auto user = signed_in_user();
  if (!user) return std::nullopt;
  std::lock_guard lock(journal_mutex_);
  auto rows = db::select_meetings(*db_, db::MeetingFilter::work_left);
  if (!rows) return std::nullopt;
  for (const auto& row : *rows) {
    if (row.account_user_id == *user && waits_for_server(row)) return std::nullopt;
  }
  for (const auto& row : *rows) {
    if (row.account_user_id == *user || !waits_for_server(row)) continue;
    auto email = db::account_email(*db_, row.account_user_id);
    return QueueHold::other_account(email && *email ? **email : row.account_user_id);
  }
  return std::nullopt;
}

std::vector<PendingMeeting> Queue::pending_meetings(const std::string& user_id) {
  auto rows = with_journal(
      [](sqlite::Connection& db) { return db::select_meetings(db, db::MeetingFilter::work_left); });
  std::vector<PendingMeeting> pending;
  if (!rows) return pending;
  for (auto& row : *rows) {
    if (row.account_user_id != user_id || row.finish_sent || row.discard_pending) continue;
    pending.push_back(
        PendingMeeting{std::move(row.local_id), std::move(row.title), std::move(row.server_id)});
  }
  return pending;
}

std::vector<std::string> Queue::stopped_meetings(const std::string& user_id) {
  auto ids = with_journal(
      [&](sqlite::Connection& db) { return db::stopped_server_ids(db, user_id, kStoppedMeetings); });
  return ids ? std::move(*ids) : std::vector<std::string>{};
}

std::vector<std::string> Queue::meetings_holding_pieces(const std::string& user_id) {
  auto ids = with_journal([&](sqlite::Connection& db) { return db::meetings_holding_pieces(db, user_id); });
  return ids ? std::move(*ids) : std::vector<std::string>{};
}

std::optional<std::string> Queue::signed_in_user() {
  std::lock_guard lock(user_mutex_);
  return signed_in_user_;
}

void Queue::recheck_holds() {
  std::lock_guard lock(hold_mutex_);
  if (hold_ &&
      (hold_->kind == QueueHold::Kind::SignedOut || hold_->kind == QueueHold::Kind::WorkspaceInactive)) {
    hold_.reset();
  }
}

void Queue::remember_account(const std::optional<Account>& account) {
  if (account) {
    std::lock_guard account_lock(account_mutex_);
    if (remembered_account_ != account) {
      auto stored = write(
          [&](sqlite::Connection& db) { return db::upsert_account(db, account->user_id, account->email); });
      // A failed write is tried again at the next pass, since nothing is remembered.
      if (stored) remembered_account_ = account;
    }
  }
  bool changed = false;
  {
    std::lock_guard lock(user_mutex_);
    std::optional<std::string> user = account ? std::optional<std::string>(account->user_id) : std::nullopt;
    changed = signed_in_user_ != user;
    signed_in_user_ = std::move(user);
  }
  if (changed) wake_all();
}

void Queue::set_hold(QueueHold hold) {
  std::lock_guard lock(hold_mutex_);
  hold_ = std::move(hold);
}

void Queue::wake_all() {
  {
    std::lock_guard lock(hold_mutex_);
    hold_.reset();
  }
  (void)write([](sqlite::Connection& db) { return db::make_all_due(db); });
  wake();
}

std::uint64_t Queue::lift_holds() {
  auto lifted = write([](sqlite::Connection& db) { return db::lift_retryable_holds(db); });
  std::uint64_t count = 0;
  if (lifted) {
    count = *lifted;
  } else {
    log::error(kLog, "could not lift the holds: {}", lifted.error().text());
  }
  wake_all();
  return count;
}

QueueResult<std::vector<std::string>> Queue::pending_meeting_ids() {
  return with_journal([](sqlite::Connection& db) { return db::pending_meeting_ids(db); });
}

QueueResult<std::optional<MeetingRow>> Queue::meeting_for_worker(const std::string& local_id) {
  return with_journal([&](sqlite::Connection& db) { return db::meeting_by_id(db, local_id); });
}

QueueResult<std::int64_t> Queue::mark_create_tried(const std::string& local_id) {
  return write([&](sqlite::Connection& db) { return db::mark_create_tried(db, local_id); });
}

QueueResult<void> Queue::set_create_body(const std::string& local_id, const std::string& body) {
  const std::int64_t now = now_ms();
  return write([&](sqlite::Connection& db) { return db::set_create_body(db, local_id, body, now); });
}

namespace {
// The worker's progress updates: the update, then the attempts reset in the same transaction.
template <class F>
QueueResult<void> then_reset(sqlite::Connection& db, const std::string& local_id, std::int64_t now,
                             F&& update) {
  TRY(update());
  return db::reset_meeting_attempts(db, local_id, now);
}
}  // namespace

QueueResult<void> Queue::set_server_id(const std::string& local_id, const std::string& server_id) {
  const std::int64_t now = now_ms();
  return write([&](sqlite::Connection& db) {
    return then_reset(db, local_id, now, [&] { return db::set_server_id(db, local_id, server_id); });
  });
}

QueueResult<void> Queue::clear_private_pending(const std::string& local_id) {
  const std::int64_t now = now_ms();
  return write([&](sqlite::Connection& db) {
    return then_reset(db, local_id, now, [&] { return db::clear_private_pending(db, local_id); });
  });
}

QueueResult<void> Queue::mark_finish_sent(const std::string& local_id) {
  const std::int64_t now = now_ms();
  return write([&](sqlite::Connection& db) {
    return then_reset(db, local_id, now, [&] { return db::mark_finish_sent(db, local_id); });
  });
}

QueueResult<void> Queue::mark_discard_sent(const std::string& local_id) {
  const std::int64_t now = now_ms();
  return write([&](sqlite::Connection& db) {
    return then_reset(db, local_id, now, [&] { return db::mark_discard_sent(db, local_id); });
  });
}

bool Queue::wake_signal(std::stop_token stop, std::chrono::milliseconds timeout) {
  return wake_.wait_for(stop, timeout);
}

void Queue::set_hold_hook(HoldHook hook) {
  auto shared = std::make_shared<const HoldHook>(std::move(hook));
  std::lock_guard lock(hook_mutex_[kHoldSlot]);
  hold_hook_ = std::move(shared);
}

void Queue::set_change_hook(ChangeHook hook) {
  auto shared = std::make_shared<const ChangeHook>(std::move(hook));
  std::lock_guard lock(hook_mutex_[kChangeSlot]);
  change_hook_ = std::move(shared);
}

void Queue::set_gone_hook(GoneHook hook) {
  auto shared = std::make_shared<const GoneHook>(std::move(hook));
  std::lock_guard lock(hook_mutex_[kGoneSlot]);
  gone_hook_ = std::move(shared);
}

void Queue::set_journal_hook(std::shared_ptr<TranscriptionIntake> hook) {
  std::lock_guard lock(hook_mutex_[kJournalSlot]);
  journal_hook_ = std::move(hook);
}

void Queue::notify_hold(const QueueHold& hold) {
  std::shared_ptr<const HoldHook> hook;
  {
    std::lock_guard lock(hook_mutex_[kHoldSlot]);
    hook = hold_hook_;
  }
  if (hook && *hook) (*hook)(hold);
}

void Queue::notify_change() {
  std::shared_ptr<const ChangeHook> hook;
  {
    std::lock_guard lock(hook_mutex_[kChangeSlot]);
    hook = change_hook_;
  }
  if (hook && *hook) (*hook)();
}

std::shared_ptr<TranscriptionIntake> Queue::notify_journal_hook() {
  std::lock_guard lock(hook_mutex_[kJournalSlot]);
  return journal_hook_;
}

std::shared_ptr<const GoneHook> Queue::gone_hook() {
  std::lock_guard lock(hook_mutex_[kGoneSlot]);
  if (gone_hook_ && !*gone_hook_) return nullptr;
  return gone_hook_;
}

std::optional<std::string> Queue::server_id(const std::string& local_id) { return meeting_row(local_id); }

bool Queue::finish_sent(const std::string& local_id) {
  auto row = read_meeting(local_id);
  return row && row->finish_sent;
}

std::vector<std::string> Queue::recording_meeting_ids() {
  auto rows = with_journal(
      [](sqlite::Connection& db) { return db::select_meetings(db, db::MeetingFilter::recording); });
  std::vector<std::string> ids;
  if (!rows) return ids;
  for (auto& row : *rows) ids.push_back(std::move(row.local_id));
  return ids;
}

MeetingKnown Queue::knows_meeting(const std::string& local_id) {
  auto row = meeting(local_id);
  if (!row) return MeetingKnown::unknown;
  return *row ? MeetingKnown::yes : MeetingKnown::no;
}

}  // namespace velmor::queue
