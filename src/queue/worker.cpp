#include "queue/worker.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "endpoints/url.h"
#include "formats/json/value.h"
#include "queue/log_target.h"
#include "util/log.h"

namespace velmor::queue::worker {

namespace {

using Kind = ErrorReaction::Kind;
using api::ApiErrorKind;

ErrorReaction reaction(Kind kind) { return ErrorReaction{kind, 0, {}, false}; }
ErrorReaction refused(bool piece) { return ErrorReaction{Kind::Refused, 0, {}, piece}; }
ErrorReaction hold(QueueHold h) { return ErrorReaction{Kind::Hold, 0, std::move(h), false}; }
ErrorReaction retry(double wait_s) { return ErrorReaction{Kind::Retry, wait_s, {}, false}; }

const formats::Value* detail(const api::ApiError& error, std::string_view key) {
  return error.details ? error.details->find(key) : nullptr;
}

// The server's `retryAfter` in seconds, limited to 0..3600.
double server_wait(const api::ApiError& error) {
  const formats::Value* value = detail(error, "retryAfter");
  if (value == nullptr || value->kind() != formats::Value::Kind::number) return 0;
  double seconds = value->as_number().as_double();
  if (!std::isfinite(seconds) || seconds < 0) return 0;
  return std::min(seconds, 3600.0);
}

// The server's download page, only when it is an https address; else our own page.
std::string download_page_of(const api::ApiError& error, std::string_view fallback) {
  const formats::Value* value = detail(error, "downloadUrl");
  if (value != nullptr && value->is_string()) {
    auto url = endpoints::Url::parse(value->as_string());
    if (url && url->scheme() == "https" && !url->host().empty()) return value->as_string();
  }
  return std::string(fallback);
}

std::string seconds_text(std::int64_t ms) { return std::to_string(ms / 1000); }

std::string piece_name(const PieceRow& piece) {
  return "piece " + std::to_string(piece.n) + " of " + std::string(db::track_text(piece.track)) + " of " +
         piece.local_id;
}

QueueResult<StepOutcome> hold_meeting_for(Queue& queue, const std::string& local_id,
                                          const api::ApiError& error) {
  const std::string text = error.text();
  const std::string held = error.code_text();
  const std::int64_t now = queue.now_ms();
  TRY(queue.write([&](sqlite::Connection& c) { return db::hold_meeting(c, local_id, held, text, now); }));
  log::warn(kLog, "meeting {} is held: {}", local_id, text);
  return StepOutcome::cont();
}

StepOutcome wait_two_seconds(Queue& queue) {
  return StepOutcome::wait_until(from_epoch_ms(queue.now_ms() + 2000));
}

// The same whether the meeting's own request or one of its pieces' found it gone.
QueueResult<StepOutcome> gone_on_server_step(Queue& queue, const std::string& local_id) {
  TRY(meeting_gone_on_server(queue, local_id));
  return StepOutcome::cont();
}

}  // namespace

ErrorReaction react_to_error(const api::ApiError& error, Stage stage, std::string_view download_page) {
  if (error.status == 401) return hold(QueueHold::signed_out());
  // The device API follows no redirect and the server sends none: a redirect comes from something
  // on the way (a captive portal, a proxy), as does a success answer that does not read. Neither is
  // the server refusing the request, so it is tried again after the back-off like a lost connection.
  if (error.status >= 300 && error.status <= 399) return retry(0);
  if (error.code.text() == "bad_answer") return retry(0);
  const bool meeting_stage = stage == Stage::meeting_request || stage == Stage::discard;
  switch (error.code.kind()) {
    case ApiErrorKind::invalid:
      return refused(!meeting_stage);
    case ApiErrorKind::unauthenticated:
    case ApiErrorKind::token_expired:
    case ApiErrorKind::invalid_grant:
    case ApiErrorKind::device_revoked:
      return hold(QueueHold::signed_out());
    case ApiErrorKind::not_permitted:
      return refused(false);
    case ApiErrorKind::workspace_inactive:
      return hold(QueueHold::workspace_inactive());
    case ApiErrorKind::not_found:
      return stage == Stage::discard ? reaction(Kind::GoneOnServer) : refused(false);
    case ApiErrorKind::conflict:
      return refused(stage == Stage::link_or_confirm);
    case ApiErrorKind::piece_confirmed:
      // The server already has the piece: a confirmation, not a refusal.
      return meeting_stage ? refused(true) : reaction(Kind::AlreadyConfirmed);
    case ApiErrorKind::meeting_closed:
      return reaction(Kind::GoneOnServer);
    case ApiErrorKind::too_large:
      return refused(true);
    case ApiErrorKind::object_missing:
      return reaction(Kind::RenewLink);
    case ApiErrorKind::checksum_mismatch:
      return reaction(Kind::VerifyChecksum);
    case ApiErrorKind::app_outdated:
      return hold(QueueHold::app_outdated(download_page_of(error, download_page)));
    case ApiErrorKind::rate_limited:
      return retry(server_wait(error));
    case ApiErrorKind::internal:
    case ApiErrorKind::unavailable:
    case ApiErrorKind::network:
      return retry(0);
    case ApiErrorKind::other:
      break;
  }
  if (error.code.text() == "other_account") return reaction(Kind::ForOtherAccount);
  if (stage == Stage::piece_upload) return reaction(Kind::RenewLink);
  if (error.status >= 1 && error.status <= 499) return refused(stage == Stage::link_or_confirm);
  return retry(0);
}

std::int64_t back_off_ms(std::uint32_t attempts, double reaction_wait_s, const BackOff& back_off) {
  const std::int64_t first = std::max<std::int64_t>(back_off.first.count(), 0);
  const std::int64_t longest = std::max<std::int64_t>(back_off.longest.count(), 0);
  const std::int64_t base = std::min<std::int64_t>(first << std::min<std::uint32_t>(attempts, 16), longest);
  const double own = std::isfinite(reaction_wait_s) ? std::clamp(reaction_wait_s, 0.0, 3600.0) * 1000.0 : 0.0;
  return std::max<std::int64_t>(base, static_cast<std::int64_t>(std::floor(own)));
}

QueueResult<StepOutcome> on_meeting_error(Queue& queue, const MeetingRow& meeting, const api::ApiError& error,
                                          Stage stage) {
  const std::string text = error.text();
  auto r = react_to_error(error, stage);
  switch (r.kind) {
    case Kind::Retry: {
      const std::int64_t now = queue.now_ms();
      const std::int64_t wait = back_off_ms(meeting.attempts, r.wait_s, queue.back_off());
      TRY(queue.write([&](sqlite::Connection& c) {
        return db::meeting_attempt_failed(c, meeting.local_id, now + wait, text, now);
      }));
      queue.remember_wait(wait_key(meeting.local_id), now + wait, wait);
      log::info(kLog, "meeting {}: {}; again in {} s", meeting.local_id, text, seconds_text(wait));
      return StepOutcome::cont();
    }
    case Kind::Hold:
      return hold_queue(queue, r.hold, text);
    case Kind::GoneOnServer:
      return gone_on_server_step(queue, meeting.local_id);
    case Kind::ForOtherAccount:
      return wait_two_seconds(queue);
    case Kind::RenewLink:
    case Kind::VerifyChecksum:
    case Kind::Refused:
    case Kind::AlreadyConfirmed:
      return hold_meeting_for(queue, meeting.local_id, error);
  }
  return StepOutcome::cont();
}

QueueResult<StepOutcome> on_piece_error(Queue& queue, const MeetingRow& meeting, const PieceRow& piece,
                                        const api::ApiError& error, Stage stage) {
  const std::string text = error.text();
  auto r = react_to_error(error, stage);
  switch (r.kind) {
    case Kind::Retry:
      return piece_failed(queue, piece, r.wait_s, text, false);
    case Kind::RenewLink:
      return piece_failed(queue, piece, 0, text, true);
    case Kind::VerifyChecksum: {
      auto hash = file_sha256(piece.path);
      if (!hash || *hash == piece.sha256) return piece_failed(queue, piece, 0, text, true);
      return hold_piece(queue, piece, "file_changed", text);
    }
    case Kind::Hold:
      return hold_queue(queue, r.hold, text);
    case Kind::Refused:
      if (r.piece) return hold_piece(queue, piece, error.code_text(), text);
      return hold_meeting_for(queue, meeting.local_id, error);
    case Kind::GoneOnServer:
      return gone_on_server_step(queue, meeting.local_id);
    case Kind::ForOtherAccount:
      return wait_two_seconds(queue);
    case Kind::AlreadyConfirmed:
      return piece_confirmed(queue, meeting, piece, true, {}, {});
  }
  return StepOutcome::cont();
}

QueueResult<StepOutcome> piece_failed(Queue& queue, const PieceRow& piece, double wait_s,
                                      const std::string& last_error, bool drop_link) {
  const std::int64_t now = queue.now_ms();
  const std::int64_t wait = back_off_ms(piece.attempts, wait_s, queue.back_off());
  TRY(queue.write([&](sqlite::Connection& c) {
    return db::piece_attempt_failed(c, piece.local_id, piece.track, piece.n, now + wait, last_error,
                                    drop_link);
  }));
  queue.remember_wait(wait_key(piece), now + wait, wait);
  log::info(kLog, "{}: {}; again in {} s", piece_name(piece), last_error, seconds_text(wait));
  return StepOutcome::cont();
}

QueueResult<StepOutcome> hold_piece(Queue& queue, const PieceRow& piece, std::string_view held,
                                    const std::string& last_error) {
  TRY(queue.write([&](sqlite::Connection& c) {
    return db::hold_piece(c, piece.local_id, piece.track, piece.n, held, last_error);
  }));
  log::warn(kLog, "{} is held: {}", piece_name(piece), last_error);
  return StepOutcome::cont();
}

StepOutcome hold_queue(Queue& queue, QueueHold hold, const std::string& reason) {
  log::warn(kLog, "the queue is held: {}", reason);
  queue.set_hold(hold);
  return StepOutcome::held(std::move(hold));
}

std::optional<StepOutcome> hold_meeting_unreadable(Queue& queue, const std::string& local_id,
                                                   const QueueError& error) {
  const bool unreadable = error.kind() == QueueError::Kind::Record ||
                          (error.kind() == QueueError::Kind::Sql && error.conversion());
  if (!unreadable) return log_journal_error(queue, error);
  const std::string last_error = "unreadable: " + error.text();
  log::error(kLog, "meeting {} is held: {}", local_id, last_error);
  const std::int64_t now = queue.now_ms();
  auto stored =
      queue.write([&](sqlite::Connection& c) { return db::hold_unreadable(c, local_id, last_error, now); });
  if (!stored) return log_journal_error(queue, stored.error());
  return std::nullopt;
}

StepOutcome log_journal_error(Queue& queue, const QueueError& error) {
  log::error(kLog, "the queue journal: {}", error.text());
  return StepOutcome::wait_until(from_epoch_ms(queue.now_ms() + 10'000));
}

QueueResult<void> meeting_gone_on_server(Queue& queue, const std::string& local_id) {
  if (auto hook = queue.gone_hook()) {
    const auto row =
        TRY(queue.with_journal([&](sqlite::Connection& c) { return db::meeting_by_id(c, local_id); }));
    if (row && row->state == MeetingState::recording && !row->finish_body) {
      const std::int64_t now = queue.now_ms();
      TRY(queue.write(
          [&](sqlite::Connection& c) { return db::gone_on_server(c, local_id, "closed_remote", now); }));
      log::warn(kLog,
                "meeting {} was deleted on the server while it is being recorded: the recording is stopped",
                local_id);
      // The recording side stops the recording and discards the meeting, files included.
      (*hook)(local_id);
      return {};
    }
  }
  const auto pieces =
      TRY(queue.with_journal([&](sqlite::Connection& c) { return db::meeting_pieces(c, local_id); }));
  std::vector<std::filesystem::path> paths;
  for (const auto& piece : pieces) paths.emplace_back(piece.path);
  if (delete_meeting_folder(queue.queue_folder(), local_id, paths)) {
    TRY(queue.write([&](sqlite::Connection& c) { return db::delete_meeting(c, local_id); }));
    if (auto intake = queue.notify_journal_hook()) intake->forget_job(local_id);
    log::info(kLog, "meeting {} was deleted on the server; its local files are gone", local_id);
    return {};
  }
  const std::int64_t now = queue.now_ms();
  TRY(queue.write([&](sqlite::Connection& c) { return db::gone_on_server(c, local_id, std::nullopt, now); }));
  log::warn(kLog, "meeting {} was deleted on the server; some local files could not be removed yet",
            local_id);
  return {};
}

QueueResult<StepOutcome> piece_confirmed(Queue& queue, const MeetingRow& meeting, const PieceRow& piece,
                                         bool confirmed, const std::vector<std::uint32_t>& received_mic,
                                         const std::vector<std::uint32_t>& received_call) {
  if (!confirmed) return piece_failed(queue, piece, 0, "not_confirmed", false);
  const auto deletions =
      TRY(queue.write([&](sqlite::Connection& c) -> QueueResult<std::vector<std::filesystem::path>> {
        std::vector<std::filesystem::path> paths;
        TRY(db::count_piece_attempt(c, piece.local_id, piece.track, piece.n));
        if (TRY(db::mark_piece_confirmed(c, piece.local_id, piece.track, piece.n)))
          paths.push_back(piece.path);
        // The server lists every piece it holds, so the lists grow with the meeting: only the numbers
        // of pieces still waiting here are looked up, each once.
        const auto open = TRY(db::open_piece_keys(c, meeting.local_id));
        std::set<db::PieceKey> waiting(open.begin(), open.end());
        for (auto [track, numbers] :
             {std::pair{capture::Track::mic, &received_mic}, {capture::Track::call, &received_call}}) {
          for (std::uint32_t n : *numbers) {
            if (waiting.erase(db::PieceKey{std::string(db::track_text(track)), n}) == 0) continue;
            const auto known = TRY(db::piece_by_key(c, meeting.local_id, track, n));
            if (!known || known->held) continue;
            if (TRY(db::mark_piece_confirmed(c, meeting.local_id, track, n))) paths.push_back(known->path);
          }
        }
        return paths;
      }));
  delete_piece_files(queue.queue_folder(), piece.local_id, deletions);
  log::debug(kLog, "piece {} of {} confirmed ({} on the server)", piece.n, db::track_text(piece.track),
             deletions.size());
  TRY(check_meeting_sent(queue, meeting.local_id));
  return StepOutcome::cont();
}

QueueResult<void> check_meeting_sent(Queue& queue, const std::string& local_id) {
  const std::int64_t now = queue.now_ms();
  const bool done = TRY(queue.write([&](sqlite::Connection& c) -> QueueResult<bool> {
    const auto row = TRY(db::meeting_by_id(c, local_id));
    if (!row) return false;
    const auto& m = *row;
    if (!m.finish_sent || m.discard_pending ||
        (m.state != MeetingState::closed && m.state != MeetingState::finished)) {
      return false;
    }
    if (TRY(db::closed_pieces_left(c, local_id)) != 0) return false;
    TRY(db::set_meeting_state(c, local_id, MeetingState::done, now));
    return true;
  }));
  if (done) {
    log::info(kLog, "meeting {} is sent", local_id);
    remove_track_folder(queue.queue_folder(), local_id);
  }
  return {};
}

QueueResult<StepOutcome> remove_meeting(Queue& queue, const MeetingRow& meeting) {
  const auto pieces =
      TRY(queue.with_journal([&](sqlite::Connection& c) { return db::meeting_pieces(c, meeting.local_id); }));
  std::vector<std::filesystem::path> paths;
  for (const auto& piece : pieces) paths.emplace_back(piece.path);
  if (delete_meeting_folder(queue.queue_folder(), meeting.local_id, paths)) {
    TRY(queue.write([&](sqlite::Connection& c) { return db::delete_meeting(c, meeting.local_id); }));
    if (auto intake = queue.notify_journal_hook()) intake->forget_job(meeting.local_id);
    return StepOutcome::cont();
  }
  const std::int64_t wait =
      std::min<std::int64_t>(5'000LL << std::min<std::uint32_t>(meeting.attempts, 16), 600'000);
  const std::int64_t now = queue.now_ms();
  TRY(queue.write([&](sqlite::Connection& c) {
    return db::meeting_attempt_failed(c, meeting.local_id, now + wait, "files_not_removed", now);
  }));
  queue.remember_wait(wait_key(meeting.local_id), now + wait, wait);
  log::warn(kLog, "meeting {}: its files could not all be removed; again in {} s", meeting.local_id,
            seconds_text(wait));
  return StepOutcome::cont();
}

QueueResult<SweepResult> sweep_removals(Queue& queue, std::int64_t now) {
  const auto rows = TRY(queue.with_journal(
      [](sqlite::Connection& c) { return db::select_meetings(c, db::MeetingFilter::work_left); }));
  SweepResult result;
  for (const auto& row : rows) {
    const bool removal =
        row.discard_pending && !row.held && (row.discard_sent || (!row.server_id && !row.create_tried));
    if (!removal) continue;
    const std::int64_t left = wait_left(queue, wait_key(row.local_id), row.next_attempt_at, now);
    if (left <= 0) {
      result.outcome = TRY(remove_meeting(queue, row));
      return result;
    }
    result.earliest_due = std::min(result.earliest_due.value_or(now + left), now + left);
  }
  return result;
}

std::string wait_key(const std::string& local_id) { return local_id; }

std::string wait_key(const PieceRow& piece) {
  // A local id never holds "/", so no meeting's key looks like a piece's.
  return piece.local_id + "/" + std::string(db::track_text(piece.track)) + "/" + std::to_string(piece.n);
}

std::int64_t wait_left(Queue& queue, const std::string& key, std::int64_t due_ms, std::int64_t now_ms) {
  if (auto left = queue.wait_left(key, due_ms)) return *left;
  if (is_due(due_ms, now_ms)) return 0;
  return due_ms - now_ms;
}

std::int64_t step_wait_left(Queue& queue, const std::string& local_id, const WorkStep& step,
                            std::int64_t now_ms) {
  const std::string key = step.piece ? wait_key(*step.piece) : wait_key(local_id);
  return wait_left(queue, key, step.due_ms, now_ms);
}

bool is_due(std::int64_t due_ms, std::int64_t now_ms) {
  if (due_ms <= now_ms) return true;
  // Compared as a difference without overflow: due_ms > now_ms here.
  return static_cast<std::uint64_t>(due_ms) - static_cast<std::uint64_t>(now_ms) >
         static_cast<std::uint64_t>(kFarAheadMs);
}

std::chrono::milliseconds wait_after(const StepOutcome& outcome, UtcTime now,
                                     std::chrono::milliseconds since_recheck, const LoopTiming& timing) {
  using std::chrono::milliseconds;
  milliseconds cap = timing.longest_wait;
  if (outcome.kind == StepOutcome::Kind::WaitUntil && outcome.until) {
    const auto ahead =
        std::chrono::floor<milliseconds>(*outcome.until) - std::chrono::floor<milliseconds>(now);
    cap = std::clamp(milliseconds(ahead.count()), milliseconds(0), timing.longest_wait);
  }
  milliseconds recheck = timing.recheck_period - since_recheck;
  if (recheck < timing.wait_floor) recheck = timing.wait_floor;
  return std::min(cap, recheck);
}

QueueResult<WorkStep> next_step(Queue& queue, const MeetingRow& m) {
  return queue.with_journal([&](sqlite::Connection& c) { return next_step(c, m); });
}

QueueResult<WorkStep> next_step(sqlite::Connection& db, const MeetingRow& m) {
  using K = WorkStep::Kind;
  const std::int64_t due = m.next_attempt_at;
  if (m.discard_pending) {
    if (m.discard_sent || (!m.server_id && !m.create_tried))
      return WorkStep{K::RemoveLocal, std::nullopt, due};
    // A create may have reached the server unanswered: make sure the meeting exists to discard it.
    if (!m.server_id) return WorkStep{K::Create, std::nullopt, due};
    return WorkStep{K::Discard, std::nullopt, due};
  }
  if (!m.server_id) return WorkStep{K::Create, std::nullopt, due};
  if (m.private_pending) return WorkStep{K::MarkPrivate, std::nullopt, due};
  // The finish goes out before pieces still waiting, so the server can start on the notes.
  if (m.finish_body && !m.finish_sent) return WorkStep{K::Finish, std::nullopt, due};
  auto piece = TRY(db::next_piece(db, m.local_id));
  if (!piece) return WorkStep{K::Sent, std::nullopt, 0};
  const std::int64_t piece_due = piece->next_attempt_at;
  return WorkStep{K::UploadPiece, std::move(piece), piece_due};
}

namespace {

StepOutcome pass_under_lock(Queue& queue, const StepRunner& run_step) {
  const std::int64_t now = queue.now_ms();
  auto sweep = sweep_removals(queue, now);
  if (!sweep) return log_journal_error(queue, sweep.error());
  if (sweep->outcome) return *sweep->outcome;
  std::optional<std::int64_t> earliest = sweep->earliest_due;
  auto keep_earliest = [&](std::int64_t due) { earliest = std::min(earliest.value_or(due), due); };

  if (auto held = queue.hold()) return StepOutcome::held(*held);
  const auto user = queue.signed_in_user();
  if (!user) return StepOutcome::held(QueueHold::signed_out());

  auto ids = queue.pending_meeting_ids();
  if (!ids) return log_journal_error(queue, ids.error());
  for (const auto& id : *ids) {
    auto row = queue.meeting_for_worker(id);
    if (!row) {
      if (auto outcome = hold_meeting_unreadable(queue, id, row.error())) return *outcome;
      continue;
    }
    if (!*row) continue;  // removed since the list was read
    const MeetingRow& meeting = **row;
    if (meeting.account_user_id != *user || meeting.held) continue;
    // The user discarded it and the recording side has yet to store the discard: nothing of it goes.
    if (!meeting.discard_pending && has_discard_mark(queue.queue_folder(), id)) continue;
    auto step = next_step(queue, meeting);
    if (!step) {
      if (auto outcome = hold_meeting_unreadable(queue, id, step.error())) return *outcome;
      continue;
    }
    if (step->kind == WorkStep::Kind::Sent) {
      if (auto sent = check_meeting_sent(queue, id); !sent) {
        if (auto outcome = hold_meeting_unreadable(queue, id, sent.error())) return *outcome;
      }
      continue;
    }
    if (const std::int64_t left = step_wait_left(queue, id, *step, now); left > 0) {
      keep_earliest(now + left);
      continue;
    }
    auto done =
        step->kind == WorkStep::Kind::RemoveLocal ? remove_meeting(queue, meeting) : run_step(*step, meeting);
    if (done) return *done;
    if (auto outcome = hold_meeting_unreadable(queue, id, done.error())) return *outcome;
    return StepOutcome::cont();
  }
  if (earliest) return StepOutcome::wait_until(from_epoch_ms(*earliest));
  if (auto other = queue.waiting_for_other_account()) return StepOutcome::held(*other);
  return StepOutcome::wait_until(std::nullopt);
}

}  // namespace

StepOutcome run_pass(Queue& queue, const CurrentAccount& current, const StepRunner& run_step) {
  queue.remember_account(current ? current() : std::nullopt);
  StepOutcome outcome;
  {
    std::lock_guard pass(queue.pass_lock());
    outcome = pass_under_lock(queue, run_step);
  }
  queue.notify_change();
  if (outcome.kind == StepOutcome::Kind::Held) queue.notify_hold(outcome.hold);
  return outcome;
}

void run(std::stop_token stop, Queue& queue, const CurrentAccount& current, const StepRunner& run_step,
         const LoopTiming& timing) {
  using std::chrono::milliseconds;
  std::uint64_t last_recheck = queue.clock().mono_ms();
  while (!stop.stop_requested()) {
    if (queue.clock().mono_ms() - last_recheck >= static_cast<std::uint64_t>(timing.recheck_period.count())) {
      queue.recheck_holds();
      last_recheck = queue.clock().mono_ms();
    }
    const StepOutcome outcome = run_pass(queue, current, run_step);
    if (outcome.kind == StepOutcome::Kind::Continue) {
      std::this_thread::yield();
      continue;
    }
    const milliseconds since(static_cast<std::int64_t>(queue.clock().mono_ms() - last_recheck));
    (void)queue.wake_signal(stop, wait_after(outcome, queue.clock().now(), since, timing));
  }
}

namespace {

// Names for the ways reading a file's metadata fails, as stored in last_error.
std::string file_error_kind(const std::error_code& error) {
  switch (static_cast<std::errc>(error.value())) {
    case std::errc::permission_denied:
    case std::errc::operation_not_permitted:
      return "PermissionDenied";
    case std::errc::not_a_directory:
      return "NotADirectory";
    case std::errc::too_many_symbolic_link_levels:
      return "FilesystemLoop";
    case std::errc::filename_too_long:
      return "InvalidFilename";
    case std::errc::io_error:
      return "Io";
    default:
      return "Other";
  }
}

}  // namespace

Result<UniqueFd, QueueResult<StepOutcome>> open_piece_file(Queue& queue, const PieceRow& piece) {
  const std::filesystem::path path(piece.path);
  const std::filesystem::path data = queue.queue_folder().parent_path();
  // The journal takes only pieces inside their meeting's folder.
  if (!lies_inside(queue.queue_folder() / piece.local_id, path))
    return unexpected(hold_piece(queue, piece, "file_missing", "the file is not on disk"));
  auto file = held_folder(data).open_file(path.lexically_relative(data), O_RDONLY | O_NONBLOCK);
  if (!file) {
    if (file.error().error == ENOENT)
      return unexpected(hold_piece(queue, piece, "file_missing", "the file is not on disk"));
    const std::error_code error(file.error().error, std::generic_category());
    return unexpected(
        piece_failed(queue, piece, 0, "file_unreadable (" + file_error_kind(error) + ")", false));
  }
  struct stat info {};
  if (::fstat(file->get(), &info) != 0) {
    const std::error_code error(errno, std::generic_category());
    return unexpected(
        piece_failed(queue, piece, 0, "file_unreadable (" + file_error_kind(error) + ")", false));
  }
  if (!S_ISREG(info.st_mode))
    return unexpected(piece_failed(queue, piece, 0, "file_unreadable (Other)", false));
  if (static_cast<std::uint64_t>(info.st_size) != piece.bytes)
    return unexpected(hold_piece(queue, piece, "file_changed", "the file changed on disk"));
  return std::move(*file);
}

std::int64_t link_lifetime_ms(UtcTime expires_at, UtcTime server_time) {
  const auto lifetime =
      std::chrono::duration_cast<std::chrono::milliseconds>(expires_at - server_time).count();
  return std::clamp<std::int64_t>(lifetime, 0, 3'600'000);
}

bool link_still_usable(const PieceRow& piece, std::int64_t now_ms) {
  if (!piece.link_json || !piece.link_expires_at) return false;
  return *piece.link_expires_at - now_ms >= kLinkMarginMs;
}

QueueResult<void> store_piece_link(Queue& queue, const PieceRow& piece, const std::string& link_json,
                                   std::int64_t lifetime_ms) {
  const std::int64_t expires = queue.now_ms() + lifetime_ms;
  return queue.write([&](sqlite::Connection& c) {
    return db::store_piece_link(c, piece.local_id, piece.track, piece.n, link_json, expires);
  });
}

}  // namespace velmor::queue::worker
