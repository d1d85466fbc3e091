#include "transcribe/mod.h"

#include <algorithm>

#include "transcribe/check.h"
#include "transcribe/log_target.h"
#include "transcribe/state.h"
#include "transcribe/track.h"
#include "util/log.h"

namespace velmor::transcribe {
namespace {

using formats::JobState;
using formats::Track;

}  // namespace

std::string_view problem_text(ProcessingProblem problem) {
  static constexpr std::string_view kTexts[] = {
      "download_failed",   "model_mismatch", "no_space",       "load_failed",        "refused",
      "found_gone",        "found_changed",  "found_too_slow", "found_check_failed", "found_failed",
      "found_not_allowed", "engine_crashed",
  };
  return kTexts[static_cast<std::size_t>(problem)];
}

Transcriber::Transcriber(TranscriberParts parts)
    : parts_(std::move(parts)),
      journal_(parts_.folder / "jobs"),
      clock_(parts_.clock ? parts_.clock : SystemClock::shared().get()),
      model_work_(parts_.model_work ? parts_.model_work : std::make_shared<NoModelWork>()),
      track_audio_(parts_.track_audio ? parts_.track_audio : std::make_shared<PieceAudio>()),
      engine_mark_(std::make_shared<EngineWorkMark>(parts_.folder)) {
  journal_.remove_stale_temporaries();
  search_config_ = parts_.search;
  if (!search_config_.disk) search_config_.disk = &local_disk_;
  if (!search_config_.clock) search_config_.clock = clock_;
}

Transcriber::~Transcriber() {
  stop_work();
  std::lock_guard lock(search_thread_mutex_);
  if (search_thread_.joinable()) (void)search_thread_.stop_and_join();
}

void Transcriber::set_install_hold_probe(std::function<bool()> probe) {
  auto shared = probe ? std::make_shared<const std::function<bool()>>(std::move(probe)) : nullptr;
  std::lock_guard lock(probe_mutex_);
  install_hold_probe_ = std::move(shared);
}

bool Transcriber::install_hold() const {
  std::shared_ptr<const std::function<bool()>> probe;
  {
    std::lock_guard lock(probe_mutex_);
    probe = install_hold_probe_;
  }
  return probe && (*probe)();
}

bool Transcriber::gate(const WorkingState& state) const {
  if (state.stored.choice != formats::Choice::device || !state.expected_languages.has_value() ||
      !state.device_transcription)
    return false;
  return parts_.device_ready ? parts_.device_ready(state) : transcribe::device_ready(parts_.facts, state);
}

void Transcriber::keep_recording(const queue::NewMeeting& meeting) {
  const bool keep = with_state([&](WorkingState& state) {
    state.recording_now.insert(meeting.local_id);
    state.begun_this_run.insert(meeting.local_id);
    return gate(state);
  });
  if (keep) {
    jobs::Job job;
    job.local_id = meeting.local_id;
    job.account_user_id = meeting.account_user_id;
    job.state = JobState::collecting;
    job.tracks = meeting.create.tracks.size() == 1 ? std::vector<Track>{Track::mic}
                                                   : std::vector<Track>{Track::mic, Track::call};
    job.expected_languages = with_state([](const WorkingState& state) {
      return state.expected_languages.value_or(std::vector<formats::Language>{});
    });
    if (auto saved = journal_.save_job(job); !saved) {
      log::warn(kLog, "a recording could not be kept for its transcription: {}", saved.error());
    }
  }
  notify_view();
  wake_all();
}

void Transcriber::keep_piece(const std::string& local_id, const pieces::ClosedPiece& piece) {
  // Decided on an unlocked read; add_piece repeats the number check under the journal lock.
  auto job = journal_.load_job(local_id);
  if (!job || job->state != JobState::collecting) return;
  const auto& kept = piece.track == Track::mic ? job->mic : job->call;
  if (std::any_of(kept.begin(), kept.end(), [&](const jobs::PieceRef& p) { return p.n == piece.n; })) return;
  auto path = journal_.keep_piece_file(local_id, piece.track, piece.n, piece.path);
  if (!path) {
    log::warn(kLog, "a piece could not be kept for the transcription: {}", path.error());
    // A transcript with a piece missing is never made.
    (void)journal_.remove_job(local_id);
    return;
  }
  if (!journal_.add_piece(local_id, *path, piece)) {
    // The job went while its piece was being kept (withdrawn or discarded meanwhile): the folder
    // that keeping the piece made again goes too, or it would hold the piece for ever.
    (void)journal_.remove_job(local_id);
  }
}

void Transcriber::queue_job(const std::string& local_id, formats::FinishRequest& finish) {
  const bool allowed = with_state([&](WorkingState& state) {
    state.recording_now.erase(local_id);
    if (state.begun_this_run.erase(local_id) != 0) state.search_reason = SearchReason::recording_queued;
    return gate(state);
  });
  if (auto job = journal_.load_job(local_id)) {
    if (job->mic.size() != finish.pieces.mic) {
      if (job->state == JobState::queued) {
        finish.transcribe_on_device = true;
      } else {
        (void)journal_.remove_job(local_id);
      }
    } else if (job->state == JobState::queued) {
      finish.transcribe_on_device = true;
    } else if (job->call.size() == finish.pieces.call && allowed) {
      job->state = JobState::queued;
      job->mute_timeline.clear();
      for (const auto& span : finish.meta.mute_timeline)
        job->mute_timeline.push_back({span.from_ms, span.to_ms});
      job->pauses.clear();
      for (const auto& span : finish.meta.pauses) job->pauses.push_back({span.from_ms, span.to_ms});
      job->gaps.clear();
      for (const auto& gap : finish.meta.gaps) job->gaps.push_back({gap.from_ms, gap.to_ms});
      if (job->call.empty()) std::erase(job->tracks, Track::call);
      if (auto saved = journal_.save_job(*job); !saved) {
        log::warn(kLog, "the transcription could not be queued: {}", saved.error());
        (void)journal_.remove_job(local_id);
      } else {
        finish.transcribe_on_device = true;
      }
    } else {
      (void)journal_.remove_job(local_id);
    }
  }
  after_job_queued();
  notify_view();
  wake_all();
}

void Transcriber::drop_job(const std::string& local_id) {
  with_state([&](WorkingState& state) {
    state.recording_now.erase(local_id);
    state.begun_this_run.erase(local_id);
  });
  (void)journal_.remove_job(local_id);
  notify_view();
  wake_all();
}

void Transcriber::discard_job(const std::string& local_id) { drop_job(local_id); }

void Transcriber::forget_job(const std::string& local_id) {
  drop_job(local_id);
  save();
}

void Transcriber::settings_applied(bool device_transcription,
                                   std::vector<formats::Language> expected_languages) {
  with_state([&](WorkingState& state) {
    state.device_transcription = device_transcription;
    state.expected_languages = std::move(expected_languages);
  });
  if (!device_transcription) {
    for (const auto& job : journal_.list_jobs()) {
      // A queued job whose transcripts all went (or were refused) has nothing left to withdraw.
      if (job.state != JobState::withdrawn && !jobs::is_complete(job)) journal_.withdraw_job(job.local_id);
    }
  }
  notify_view();
  wake_all();
}

void Transcriber::settings_cleared() {
  with_state([](WorkingState& state) { state.expected_languages.reset(); });
  notify_view();
}

void Transcriber::after_job_queued() {
  const bool device =
      with_state([](const WorkingState& state) { return state.stored.choice == formats::Choice::device; });
  if (!device) return;
  if (parts_.model_follow_up) parts_.model_follow_up();
  wake_all();
}

bool Transcriber::should_stop() const {
  if (stop_.load()) return true;
  return with_state([](const WorkingState& state) {
    if (!state.recording_now.empty()) return true;
    return state.stored.choice == formats::Choice::server && !state.stored.found && !state.model_present &&
           !state.stored.english;
  });
}

std::optional<UnableReason> Transcriber::unable_reason(
    const std::vector<formats::SpeedResult>& speeds) const {
  return transcribe::unable_reason(parts_.facts, speeds);
}

bool Transcriber::auto_download_wanted() const {
  if (stop_.load()) return false;
  return with_state([&](const WorkingState& state) {
    const auto& stored = state.stored;
    if (stored.choice != formats::Choice::device || !state.expected_languages ||
        !state.device_transcription || state.download_unfinished || !state.activity.none())
      return false;
    if (state.problem && !is_found_problem(*state.problem)) return false;
    if (unable_reason(stored.speeds)) return false;
    if (!stored.english) return false;
    if (stored.found || state.model_present) return false;
    const auto& languages = *state.expected_languages;
    const bool arabic_expected =
        std::find(languages.begin(), languages.end(), formats::Language::ar) != languages.end();
    return languages.empty() || arabic_expected || stored.english->format != formats::ModelFormat::whisperkit;
  });
}

SendReaction Transcriber::send_reaction(const api::ApiError& error) {
  switch (error.code.kind()) {
    case api::ApiErrorKind::invalid:
    case api::ApiErrorKind::too_large:
      return SendReaction::refused;
    case api::ApiErrorKind::not_found:
    case api::ApiErrorKind::meeting_closed:
      return SendReaction::gone;
    case api::ApiErrorKind::conflict: {
      // The server has not yet seen every piece: the transcript goes again once they are in.
      const formats::Value* reason =
          error.details && error.details->is_object() ? error.details->find("reason") : nullptr;
      return reason && reason->is_string() && reason->as_string() == "not_uploaded" ? SendReaction::retry
                                                                                    : SendReaction::accepted;
    }
    default:
      return SendReaction::retry;
  }
}

void Transcriber::schedule_send_retry(const std::string& local_id, std::uint64_t now_ms) {
  static constexpr std::uint64_t kDelays[] = {30'000, 60'000, 120'000, 300'000, 600'000, 900'000};
  with_state([&](WorkingState& state) {
    auto& retry = state.send_retries[local_id];
    retry.due_ms = now_ms + kDelays[std::min<std::size_t>(retry.attempts, std::size(kDelays) - 1)];
    ++retry.attempts;
  });
}

namespace {

constexpr std::uint64_t kNoticeEveryMs = 250;

std::uint64_t since(std::uint64_t now, std::uint64_t then) { return now > then ? now - then : 0; }

}  // namespace

bool Transcriber::search_stop_check() const {
  if (stop_.load()) return true;
  return with_state([](const WorkingState& state) {
    return state.search_requests.cancelled() || !state.recording_now.empty();
  });
}

void Transcriber::search_progress(const formats::CheckProgress& progress, bool everywhere) {
  const std::uint64_t now = now_ms();
  const bool notify = with_state([&](WorkingState& state) {
    state.search_progress = progress;
    state.search_everywhere = everywhere;
    if (since(now, state.last_search_notice_ms) < kNoticeEveryMs && progress.received != progress.total)
      return false;
    state.last_search_notice_ms = now;
    return true;
  });
  if (notify) notify_view();
}

bool Transcriber::check_stop_check() const {
  if (stop_.load()) return true;
  return with_state([](const WorkingState& state) { return !state.recording_now.empty(); });
}

void Transcriber::job_progress(double value) {
  with_state([&](WorkingState& state) { state.work_progress = value; });
  notify_view();
}

bool Transcriber::job_chunk_done(const std::string& local_id, formats::Track track,
                                 const formats::TrackWork& work) {
  return journal_.save_track_work(local_id, track, work);
}

void Transcriber::CheckProgressSink::operator()(std::uint64_t bytes) {
  const std::uint64_t now = owner_.now_ms();
  const bool first = bytes == 0 || bytes == model_.bytes;
  if (!first && since(now, last_notice_ms_) < kNoticeEveryMs) return;
  last_notice_ms_ = now;
  owner_.with_state([&](WorkingState& state) {
    state.check_progress =
        formats::CheckProgress{model_.model, model_.variant, model_.source, bytes, model_.bytes};
  });
  owner_.notify_view();
}

void Transcriber::save() {
  std::lock_guard saving(save_mutex_);
  const auto copy = with_state([](const WorkingState& state) { return state.stored; });
  save_state(parts_.folder, copy);
}

void Transcriber::request_model_check() {
  const bool owed = with_state([&](WorkingState& state) {
    const auto in_use = model_in_use(parts_.facts, state);
    if (!in_use || check::find_result(state.stored.speeds, in_use->identity) || !state.activity.none())
      return false;
    state.activity = ModelActivity{ModelActivity::Kind::testing};
    return true;
  });
  if (owed) notify_view();
  wake_all();
}

void Transcriber::set_listener(ProcessingListener listener) {
  auto shared = listener ? std::make_shared<const ProcessingListener>(std::move(listener)) : nullptr;
  std::shared_ptr<const ProcessingListener> previous;
  {
    std::lock_guard lock(listener_mutex_);
    previous = std::exchange(listener_, std::move(shared));
  }
}

void Transcriber::notify_view() {
  // The listener builds the view under the state mutex.
  expect_state_unlocked();
  std::shared_ptr<const ProcessingListener> listener;
  {
    std::lock_guard lock(listener_mutex_);
    listener = listener_;
  }
  if (listener) (*listener)();
}

void Transcriber::wake_all() {
  {
    std::lock_guard lock(state_mutex_);
    ++state_.wakes;
  }
  work_signal_.notify_all();
}

bool Transcriber::wait_for_work(std::uint64_t& seen, std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_mutex_);
  const bool woken =
      work_signal_.wait_for(lock, timeout, [&] { return stop_.load() || state_.wakes != seen; });
  seen = state_.wakes;
  return woken;
}

void Transcriber::stop_work() {
  {
    std::lock_guard lock(state_mutex_);
    stop_.store(true);
  }
  work_signal_.notify_all();
}

void TranscriptionSettingsHook::settings_applied(const settings::AppliedSettings& settings) {
  observer_->settings_applied(settings);
  transcriber_->settings_applied(settings.device_transcription, settings.expected_languages);
}

void TranscriptionSettingsHook::paused_until_changed(std::optional<UtcTime> paused_until) {
  observer_->paused_until_changed(paused_until);
}

void TranscriptionSettingsHook::settings_cleared() {
  observer_->settings_cleared();
  transcriber_->settings_cleared();
}

}  // namespace velmor::transcribe
