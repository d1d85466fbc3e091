#include "session/recovery.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>

#include "pieces/writer.h"
#include "queue/files.h"
#include "session/controller.h"
#include "session/log_target.h"
#include "util/atomic_file.h"
#include "util/log.h"

namespace velmor::session {
namespace {

std::string_view folder_name(formats::Track track) { return formats::enum_text(track); }

bool has_row(const std::vector<JournalPiece>& rows, formats::Track track, std::uint32_t n) {
  return std::ranges::any_of(rows, [&](const JournalPiece& row) { return row.track == track && row.n == n; });
}

formats::PieceFact* find_piece(formats::RecordingFacts& facts, formats::Track track, std::uint32_t n) {
  for (auto& piece : facts.pieces) {
    if (piece.track == track && piece.n == n) return &piece;
  }
  return nullptr;
}

void set_piece(formats::RecordingFacts& facts, formats::Track track, std::uint32_t n, std::uint64_t start,
               std::uint64_t duration) {
  if (auto* piece = find_piece(facts, track, n)) {
    piece->start_offset_ms = start;
    piece->duration_ms = duration;
    return;
  }
  formats::PieceFact fact;
  fact.track = track;
  fact.n = n;
  fact.start_offset_ms = start;
  fact.duration_ms = duration;
  facts.pieces.push_back(fact);
}

// The track folder of a meeting, opened from the data folder held since its first use and never
// through a link in the place of the meeting's folder or its own.
Result<UniqueFd, std::string> open_track_folder(const std::filesystem::path& queue_folder,
                                                const std::string& local_id, formats::Track track,
                                                bool create) {
  return held_folder(queue_folder.parent_path())
      .open(queue_folder.filename() / local_id / std::string(folder_name(track)), create);
}

// The piece numbers of a track folder, ascending. Names that are not pieces of ours are ignored;
// of two names with the same number ("+7.opus" beside "0007.opus") the first listed is kept. A
// folder that a link stands in for lists nothing: what it leads to is not this meeting's.
std::vector<std::pair<std::uint32_t, std::filesystem::path>> listed_pieces(
    const std::filesystem::path& queue_folder, const std::string& local_id, formats::Track track) {
  std::vector<std::pair<std::uint32_t, std::filesystem::path>> found;
  const auto track_folder = queue_folder / local_id / folder_name(track);
  auto folder = open_track_folder(queue_folder, local_id, track, false);
  if (!folder) {
    std::error_code error;
    if (std::filesystem::is_symlink(track_folder, error) ||
        std::filesystem::is_symlink(track_folder.parent_path(), error))
      log::warn(kLog, "a link stands in a track folder's place: left alone");
    return found;
  }
  auto names = folder_names(folder->get());
  if (!names) return found;
  for (const auto& name : *names) {
    auto n = pieces::writer::parse_piece_number(name);
    if (!n) continue;
    if (std::ranges::any_of(found, [&](const auto& piece) { return piece.first == *n; })) {
      log::warn(kLog, "two piece files have the number {}: {} is left alone", *n, name);
      continue;
    }
    found.emplace_back(*n, track_folder / name);
  }
  std::ranges::sort(found, {}, &std::pair<std::uint32_t, std::filesystem::path>::first);
  return found;
}

}  // namespace

std::uint64_t repaired_piece_start(const formats::RecordingFacts& facts, formats::Track track,
                                   std::uint32_t n) {
  std::uint64_t start = 0;
  // A later piece of the track that the facts know bounds what can lie before this one.
  std::optional<std::uint64_t> next_start;
  for (const auto& piece : facts.pieces) {
    if (piece.track != track) continue;
    if (piece.n < n) {
      start = std::max(start, piece.start_offset_ms + piece.duration_ms);
    } else if (piece.n > n) {
      next_start = std::min(next_start.value_or(piece.start_offset_ms), piece.start_offset_ms);
    }
  }
  // Nothing is written during a gap or a pause (a pause closes the open pieces), so a piece that
  // began after one starts where the latest of them ended.
  const auto raise_to = [&](std::uint64_t end) {
    if (!next_start || end <= *next_start) start = std::max(start, end);
  };
  for (const auto& gap : facts.gaps) raise_to(gap.to_ms);
  for (const auto& pause : facts.pauses) raise_to(pause.to_ms);
  return start;
}

formats::RecordingFacts facts_from_create_body(const std::string& local_id,
                                               const std::string& account_user_id,
                                               const formats::CreateMeetingRequest& create,
                                               bool private_pending) {
  formats::RecordingFacts facts;
  facts.local_id = local_id;
  facts.account_user_id = account_user_id;
  facts.started_at = create.started_at;
  facts.trigger = create.trigger;
  facts.app = create.app;
  facts.surface = create.app_surface;
  facts.window_title = create.window_title;
  facts.tracks = create.tracks;
  facts.app_version = create.app_version;
  facts.os = create.os;
  facts.private_ = create.private_ || private_pending;
  facts.input_device = formats::kDefaultInputDevice;
  return facts;
}

std::uint64_t last_piece_end(const formats::RecordingFacts& facts) {
  std::uint64_t end = 0;
  for (const auto& piece : facts.pieces) end = std::max(end, piece.start_offset_ms + piece.duration_ms);
  return end;
}

std::uint64_t first_track_end(const formats::RecordingFacts& facts) {
  std::optional<std::uint64_t> first;
  for (auto track : facts.tracks) {
    std::optional<std::uint64_t> end;
    for (const auto& piece : facts.pieces) {
      if (piece.track == track) end = std::max(end.value_or(0), piece.start_offset_ms + piece.duration_ms);
    }
    if (end) first = std::min(first.value_or(*end), *end);
  }
  return first.value_or(0);
}

namespace {

// A kill during a meeting's first facts write leaves its folder with nothing in it, or only its
// empty track folders: nothing is lost by removing them. rmdir takes a folder only when empty.
template <class ThisRun>
void remove_if_left_empty(const std::filesystem::path& folder, const ThisRun& belongs_to_this_run) {
  if (!meta::is_meeting_id(folder.filename().string()) || belongs_to_this_run(folder.filename().string()))
    return;
  std::error_code error;
  if (std::filesystem::is_symlink(folder, error) || !std::filesystem::is_directory(folder, error)) return;
  (void)::rmdir((folder / "mic").c_str());
  (void)::rmdir((folder / "call").c_str());
  if (::rmdir(folder.c_str()) == 0) log::info(kLog, "an empty meeting folder was removed");
}

// Whether an earlier start set the folder's facts aside.
bool has_set_aside_facts(const std::filesystem::path& folder) {
  std::error_code error;
  std::filesystem::directory_iterator it(folder, error);
  if (error) return false;
  return std::ranges::any_of(it, [](const std::filesystem::directory_entry& entry) {
    return entry.path().filename().string().starts_with(meta::kSetAsidePrefix);
  });
}

std::optional<UtcTime> modified_at(const std::filesystem::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return std::nullopt;
  return UtcTime(std::chrono::duration_cast<UtcTicks>(std::chrono::seconds(info.st_mtim.tv_sec) +
                                                      std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
}

std::optional<UtcTime> born_at(const std::filesystem::path& path) {
  struct statx info {};
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME, &info) != 0 ||
      (info.stx_mask & STATX_BTIME) == 0)
    return std::nullopt;
  return UtcTime(std::chrono::duration_cast<UtcTicks>(std::chrono::seconds(info.stx_btime.tv_sec) +
                                                      std::chrono::nanoseconds(info.stx_btime.tv_nsec)));
}

}  // namespace

namespace controller {

Result<formats::RecordingFacts, std::string> SessionController::facts_from_folder(
    const std::string& local_id) {
  if (machine_.user_id.empty()) return unexpected(std::string("nobody is signed in to send it for"));
  auto folder = TRY(meta::meeting_folder(queue_folder_, local_id));
  if (!repair_) return unexpected(std::string("its pieces cannot be read"));
  formats::RecordingFacts facts;
  facts.local_id = local_id;
  facts.account_user_id = machine_.user_id;
  // What the call was is lost with the facts.
  facts.trigger = formats::Trigger::manual;
  facts.app = formats::CallApp::unknown;
  // Whether the user made it private is lost too: it is sent private rather than shared against a
  // choice that was made.
  facts.private_ = true;
  facts.app_version = machine_.app_version;
  facts.os = machine_.os;
  // The meeting began no later than its folder was made, nor later than any piece was last written
  // less the audio of its track up to that piece's end.
  const UtcTime now = clock_->now();
  UtcTime started = born_at(folder).value_or(now);
  for (auto track : {formats::Track::mic, formats::Track::call}) {
    std::uint64_t track_end_ms = 0;
    bool any = false;
    for (const auto& [n, path] : listed_pieces(queue_folder_, local_id, track)) {
      const auto written = modified_at(path);
      auto scanned = repair_->scan(path);
      const auto* repaired = scanned ? std::get_if<RepairedPiece>(&*scanned) : nullptr;
      if (!repaired) continue;
      any = true;
      track_end_ms += repaired->duration_ms;
      if (written) started = std::min(started, *written - std::chrono::milliseconds(track_end_ms));
    }
    if (any) facts.tracks.push_back(track);
  }
  if (facts.tracks.empty()) return unexpected(std::string("it holds no piece that can be sent"));
  facts.started_at = std::min(started, now);
  return facts;
}

void SessionController::recover_journal() {
  std::vector<formats::RecordingFacts> unfinished;
  std::vector<formats::RecordingFacts> from_journal;
  const auto belongs_to_this_run = [&](const std::string& local_id) {
    const auto* current = machine::current_recording(machine_);
    if (current && current->facts.local_id == local_id) return true;
    return std::ranges::any_of(machine_.finished,
                               [&](const auto& facts) { return facts.local_id == local_id; });
  };
  const auto is_unfinished = [&](const std::string& local_id) {
    return std::ranges::any_of(unfinished, [&](const auto& facts) { return facts.local_id == local_id; });
  };

  // Discards first: a meeting the user discarded is never finished, whatever its facts and its row.
  recover_discards();
  const auto discarded = [&](const std::string& local_id) { return discards_to_store_.contains(local_id); };
  // The private marks of meetings whose facts are gone already: finished before the journal had them.
  recover_private_marks();

  // Meeting folders whose facts.json could not be read: the journal's own record finishes them, or,
  // when the journal lacks the meeting, what the folder holds.
  std::vector<std::string> unreadable;
  std::vector<formats::RecordingFacts> from_folder;
  std::error_code error;
  std::filesystem::directory_iterator it(queue_folder_, error);
  if (!error) {
    for (const auto& entry : it) {
      remove_stale_temporary_files(entry.path());
      remove_stale_temporary_files(entry.path() / "mic");
      remove_stale_temporary_files(entry.path() / "call");
      const std::string name = entry.path().filename().string();
      const auto file = entry.path() / "facts.json";
      // Through the data folder held since its first use, never through a link in a meeting
      // folder's place: what the recovery reads and repairs is this program's own.
      auto folder = held_folder(queue_folder_.parent_path()).open(queue_folder_.filename() / name);
      if (!folder) {
        if (entry.is_symlink(error)) log::warn(kLog, "a link stands in a meeting folder's place: left alone");
        continue;
      }
      auto read = meta::read_facts_in(folder->get());
      if (!read) {
        if (auto aside = meta::set_facts_aside(folder->get(), clock_->now()); aside) {
          log::warn(kLog, "the unreadable facts file of meeting {} was set aside as {}", name, *aside);
        } else {
          log::error(kLog, "the unreadable facts file of meeting {} could not be set aside: {}", name,
                     aside.error());
        }
        if (meta::is_meeting_id(name)) unreadable.push_back(name);
        continue;
      }
      if (!*read) {
        // An earlier start set the facts aside but could not send the meeting: it is tried again.
        if (meta::is_meeting_id(name) && has_set_aside_facts(entry.path())) {
          unreadable.push_back(name);
          continue;
        }
        remove_if_left_empty(entry.path(), belongs_to_this_run);
        continue;
      }
      auto facts = std::move(*read);
      if (belongs_to_this_run(facts->local_id) || discarded(facts->local_id)) continue;
      // The id inside the file names the folder that the finish and the discard will touch, so
      // it must be a meeting id and must be this very folder.
      auto own =
          meta::is_meeting_id(facts->local_id)
              ? meta::meeting_folder(queue_folder_, facts->local_id)
              : Result<std::filesystem::path, std::string>(unexpected(std::string("not a meeting id")));
      if (!own || *own / "facts.json" != file) {
        log::error(kLog, "a facts file sits in another meeting's folder: ignored");
        continue;
      }
      auto known = queue_->meeting(facts->local_id);
      if (!known) {
        // Left for the next start rather than guessed at.
        log::error(kLog, "a meeting could not be looked up in the journal: {}", known.error());
        continue;
      }
      recover_private_mark(*facts);
      if (!*known) {
        if (auto added =
                queue_->add_meeting(facts->local_id, facts->account_user_id, meta::create_request(*facts));
            added) {
          unfinished.push_back(std::move(*facts));
        } else {
          log::error(kLog, "a meeting could not be queued again: {}", added.error());
        }
      } else if ((*known)->state != MeetingState::recording) {
        meta::remove_facts(queue_folder_, facts->local_id);
      } else {
        unfinished.push_back(std::move(*facts));
      }
    }
  }

  for (const auto& local_id : unreadable) {
    if (belongs_to_this_run(local_id) || discarded(local_id)) continue;
    auto known = queue_->meeting(local_id);
    if (!known) {
      log::error(kLog, "a meeting could not be looked up in the journal: {}", known.error());
      continue;
    }
    // The journal's record of a meeting still recording finishes it below; any other state is done.
    if (*known) continue;
    auto rebuilt = facts_from_folder(local_id);
    if (!rebuilt) {
      log::error(kLog, "meeting {} could not be recovered from its folder ({}): its audio is left on disk",
                 local_id, rebuilt.error());
      continue;
    }
    if (auto added = queue_->add_meeting(local_id, rebuilt->account_user_id, meta::create_request(*rebuilt));
        !added) {
      log::error(kLog, "a meeting could not be queued again: {}", added.error());
      log::error(kLog, "meeting {} could not be recovered from its folder: its audio is left on disk",
                 local_id);
      continue;
    }
    log::warn(kLog, "meeting {} has no readable facts and is not in the journal: finished from its folder",
              local_id);
    from_folder.push_back(std::move(*rebuilt));
  }
  const auto is_rebuilt = [&](const std::string& local_id) {
    return std::ranges::any_of(from_folder, [&](const auto& facts) { return facts.local_id == local_id; });
  };

  for (const auto& local_id : queue_->all_meetings()) {
    if (is_unfinished(local_id) || is_rebuilt(local_id) || belongs_to_this_run(local_id) ||
        discarded(local_id))
      continue;
    auto known = queue_->meeting(local_id);
    if (!known || !*known || (*known)->state != MeetingState::recording) continue;
    auto create = queue_->meeting_create_body(local_id);
    if (!create) {
      log::error(kLog, "a meeting's create body could not be read from the journal");
      continue;
    }
    log::warn(kLog, "a meeting has no usable facts: finished from the journal");
    from_journal.push_back(
        facts_from_create_body(local_id, (*known)->account_user_id, *create, (*known)->private_pending));
  }

  for (auto* list : {&unfinished, &from_journal}) {
    for (auto& facts : *list) {
      for (const auto& row : queue_->meeting_pieces(facts.local_id)) {
        set_piece(facts, row.track, row.n, row.start_offset_ms, row.duration_ms);
      }
    }
  }

  std::ranges::stable_sort(unfinished, {}, &formats::RecordingFacts::started_at);
  std::optional<formats::RecordingFacts> newest;
  if (!unfinished.empty()) {
    newest = std::move(unfinished.back());
    unfinished.pop_back();
  }
  for (auto* list : {&unfinished, &from_journal, &from_folder}) {
    for (auto& facts : *list) {
      recover_pieces(facts);
      finish(facts, last_piece_end(facts));
    }
  }
  if (newest) {
    recover_pieces(*newest);
    const std::uint64_t end = last_piece_end(*newest);
    const std::string local_id = newest->local_id;
    machine_.unfinished_facts = std::move(*newest);
    feed(event::UnfinishedFound{local_id, end});
  }
}

std::vector<std::string> SessionController::meetings_with_mark(bool (*has)(const std::filesystem::path&,
                                                                           const std::string&)) const {
  std::vector<std::string> marked;
  std::error_code error;
  std::filesystem::directory_iterator it(queue_folder_, error);
  if (error) return marked;
  for (const auto& entry : it) {
    const std::string local_id = entry.path().filename().string();
    if (meta::is_meeting_id(local_id) && has(queue_folder_, local_id)) marked.push_back(local_id);
  }
  return marked;
}

void SessionController::recover_discards() {
  for (const auto& local_id : meetings_with_mark(&queue::worker::has_discard_mark)) {
    if (discards_to_store_.contains(local_id)) continue;
    // The facts of a discarded meeting are not wanted any more; the mark alone stands for it.
    meta::remove_facts(queue_folder_, local_id);
    if (!store_discard(local_id)) discards_to_store_.insert(local_id);
  }
}

void SessionController::recover_private_marks() {
  for (const auto& local_id : meetings_with_mark(&queue::worker::has_private_mark)) {
    if (private_to_store_.contains(local_id) || discards_to_store_.contains(local_id)) continue;
    if (!store_private(local_id)) private_to_store_.insert(local_id);
  }
}

void SessionController::recover_private_mark(const formats::RecordingFacts& facts) {
  if (!facts.private_) return;
  auto known = queue_->meeting(facts.local_id);
  // A meeting the journal lacks is entered again with a private create body.
  if (!known || !*known || (*known)->private_pending) return;
  auto create = queue_->meeting_create_body(facts.local_id);
  if (create && create->private_) return;
  if (!store_private(facts.local_id)) keep_private_mark(facts.local_id);
}

void SessionController::recover_pieces(formats::RecordingFacts& facts) {
  auto folder = meta::meeting_folder(queue_folder_, facts.local_id);
  if (!folder || !repair_) return;
  const auto known = queue_->meeting_pieces(facts.local_id);
  const auto has_track = [&](formats::Track track) {
    return std::ranges::find(facts.tracks, track) != facts.tracks.end();
  };

  // Of this pass: the journal's first refusal, and whether it took any piece.
  std::optional<std::string> refusal;
  bool taken = false;
  for (auto track : {formats::Track::mic, formats::Track::call}) {
    if (!has_track(track)) continue;
    for (const auto& [n, path] : listed_pieces(queue_folder_, facts.local_id, track)) {
      if (has_row(known, track, n)) continue;
      auto scanned = repair_->scan(path);
      if (!scanned) {
        log::error(kLog, "a piece could not be recovered: {}", scanned.error());
        continue;
      }
      const auto* repaired = std::get_if<RepairedPiece>(&*scanned);
      if (!repaired) {
        log::warn(kLog, "a piece file is not an Ogg stream: left alone");
        continue;
      }
      const auto* known_piece = find_piece(facts, track, n);
      const std::uint64_t start =
          known_piece ? known_piece->start_offset_ms : repaired_piece_start(facts, track, n);
      pieces::ClosedPiece closed;
      closed.track = track;
      closed.n = n;
      closed.path = path;
      closed.bytes = repaired->bytes;
      closed.sha256 = repaired->sha256;
      closed.start_offset_ms = start;
      closed.duration_ms = repaired->duration_ms;
      // The facts keep where the piece lies even when the journal refuses it, so the next try (the
      // tick's, or the next start's) queues it at the same place, not after a gap that came later.
      set_piece(facts, track, n, start, repaired->duration_ms);
      if (auto added = queue_->add_piece(facts.local_id, closed); !added) {
        if (!refusal) refusal = added.error();
      } else {
        taken = true;
      }
    }
  }
  if (refusal) {
    if (!std::exchange(recovered_refused_, true))
      log::error(kLog, "a recovered piece could not be queued: {}", *refusal);
  } else if (taken && std::exchange(recovered_refused_, false)) {
    log::info(kLog, "the recovered pieces could be queued now");
  }

  if (facts.tracks.size() < 2) return;
  const auto rows = queue_->meeting_pieces(facts.local_id);
  if (rows.empty()) return;
  std::uint32_t top = 0;
  for (const auto& row : rows) top = std::max(top, row.n);
  // Every number on one track gets its twin on the other, so the two tracks line up piece by piece.
  for (std::uint32_t n = 0;; ++n) {
    for (auto track : facts.tracks) {
      if (has_row(rows, track, n)) continue;
      auto twin = std::ranges::find_if(
          rows, [&](const JournalPiece& row) { return row.n == n && row.track != track; });
      if (twin == rows.end()) continue;
      const auto path = *folder / folder_name(track) / pieces::writer::piece_file_name(n);
      std::error_code error;
      if (std::filesystem::exists(path, error) || error) continue;
      // Only into the meeting's own track folder: never through a link that stands in its place.
      if (auto own = open_track_folder(queue_folder_, facts.local_id, track, true); !own) {
        log::error(kLog, "a silent piece could not be written: {}", own.error());
        continue;
      }
      auto silent = repair_->write_silent_piece(path);
      if (!silent) {
        log::error(kLog, "a silent piece could not be written: {}", silent.error());
        continue;
      }
      pieces::ClosedPiece closed;
      closed.track = track;
      closed.n = n;
      closed.path = path;
      closed.bytes = silent->bytes;
      closed.sha256 = silent->sha256;
      closed.start_offset_ms = twin->start_offset_ms;
      closed.duration_ms = 20;
      if (auto added = queue_->add_piece(facts.local_id, closed); added) {
        set_piece(facts, track, n, twin->start_offset_ms, 20);
      } else {
        log::error(kLog, "a silent piece could not be queued: {}", added.error());
      }
    }
    if (n == top) break;
  }
}

}  // namespace controller
}  // namespace velmor::session
