#include "transcribe/worker.h"

#include <algorithm>

#include "transcribe/check.h"
#include "transcribe/log_target.h"
#include "transcribe/priority.h"
#include "util/log.h"

namespace velmor::transcribe {
namespace {

using formats::JobState;
using formats::Language;
using formats::TrackStatus;

std::uint64_t since(std::uint64_t now, std::uint64_t then) { return now > then ? now - then : 0; }

// A track that still has work: no entry yet, or one that waits.
bool track_open(const formats::Job& job, formats::Track track) {
  auto entry = job.work.find(std::string(formats::enum_text(track)));
  return entry == job.work.end() || entry->second.status == TrackStatus::pending;
}

bool has_open_track(const formats::Job& job) {
  return std::any_of(job.tracks.begin(), job.tracks.end(),
                     [&](formats::Track track) { return track_open(job, track); });
}

// The owed speed test of the model in use. Answers idle or again.
bool owed_speed_test(Transcriber& t, bool recording) {
  if (recording) return true;
  const bool dropped = t.with_state([&](WorkingState& s) {
    const auto& official = t.facts().official;
    const bool official_in_use = !s.stored.found;
    const std::string identity = official_in_use ? official.sha256 : s.stored.found->sha256;
    const bool drop =
        (official_in_use && !s.model_present) || check::find_result(s.stored.speeds, identity).has_value();
    if (drop) s.activity = ModelActivity{};
    return drop;
  });
  if (dropped) {
    t.notify_view();
    return false;
  }

  WorkerBusy busy(t);
  if (t.install_hold()) return true;
  const CheckOutcome outcome = t.model_work().check_model_in_use(t);
  if (outcome == CheckOutcome::usable) {
    t.model_work().speed_test(t);
    return false;
  }
  t.with_state([](WorkingState& s) { s.activity = ModelActivity{}; });
  t.notify_view();
  return outcome != CheckOutcome::given_up;
}

// Whether this computer can still transcribe the queued jobs, or some model is on its way.
bool device_possible(const Transcriber& t, const WorkingState& s) {
  const auto& facts = t.facts();
  if (!capable(facts.machine) || official_check_failed(facts, s.stored.speeds) ||
      s.engines.load_failures >= kMostLoadFailures)
    return false;
  // The official file in use but absent, and nothing coming: no model is on its way.
  return s.stored.found || s.model_present || s.stored.english || !s.activity.none();
}

// Hands every queued job with work left back to the server.
void give_up_queued_jobs(Transcriber& t) {
  bool any = false;
  for (const auto& job : t.journal().list_jobs()) {
    if (job.state != JobState::queued || !has_open_track(job)) continue;
    t.journal().withdraw_job(job.local_id);
    any = true;
  }
  if (any) t.notify_view();
}

// Lets engines go after two minutes without use, or once their model is gone; then idle.
bool release_idle_engines(Transcriber& t) {
  const std::uint64_t now = t.now_ms();
  std::shared_ptr<SpeechEngine> main;
  std::shared_ptr<SpeechEngine> english;
  t.with_state([&](WorkingState& s) {
    const bool unused = since(now, s.engines.last_use_ms) > kEngineKeepMs - 1;
    if (unused || (!s.stored.found && !s.model_present)) main = std::move(s.engines.main);
    if (unused || !s.stored.english) english = std::move(s.engines.english);
  });
  // The engines end here, outside the state lock: ending one may stop a helper process.
  return true;
}

}  // namespace

bool run_next_job(Transcriber& t) {
  auto& model_work = t.model_work();
  const auto [testing, recording] = t.with_state([](const WorkingState& s) {
    return std::pair{s.activity.kind == ModelActivity::Kind::testing, !s.recording_now.empty()};
  });

  if (testing) return owed_speed_test(t, recording);

  if (!recording) {
    const auto english = t.with_state([&](const WorkingState& s) -> std::optional<formats::ChosenModel> {
      if (s.stored.choice != formats::Choice::device || !capable(t.facts().machine) ||
          !t.facts().coreml_helper || !s.recording_now.empty() || t.stop_requested() || !s.stored.english)
        return std::nullopt;
      if (check::find_result(s.stored.speeds, s.stored.english->sha256)) return std::nullopt;
      return s.stored.english;
    });
    if (english && model_work.english_model_reachable(t)) return model_work.check_english_run(t);
  }

  bool swept = false;
  if (!t.with_state([&](const WorkingState& s) { return device_possible(t, s); })) {
    give_up_queued_jobs(t);
    swept = true;
  }

  std::vector<Language> languages;
  const bool go = t.with_state([&](const WorkingState& s) {
    languages = s.expected_languages.value_or(std::vector<Language>{Language::ar, Language::en});
    const std::uint64_t now = t.now_ms();
    return any_route_ready(t.facts(), s) && s.recording_now.empty() && !swept &&
           now >= s.engines.not_before_ms && !t.stop_requested();
  });
  if (!go) return release_idle_engines(t);

  const auto& meetings = t.parts().meetings;
  for (const auto& job : t.journal().list_jobs()) {
    if (job.state != JobState::queued) continue;
    if (meetings) {
      const auto known = meetings->knows_meeting(job.local_id);
      if (known == queue::MeetingKnown::no) {
        (void)t.journal().remove_job(job.local_id);
        continue;
      }
      // A journal that cannot say now is asked again at a later step; the job is left alone.
      if (known == queue::MeetingKnown::unknown) continue;
    }
    for (formats::Track track : job.tracks) {
      if (track_open(job, track)) return run_track(t, job, track, languages);
    }
  }
  return release_idle_engines(t);
}

void worker_main(Transcriber& t, std::stop_token stop) {
  system_priority().lower_this_thread();
  std::stop_callback wake_on_stop(stop, [&t] { t.wake_all(); });
  std::uint64_t seen = t.with_state([](const WorkingState& s) { return s.wakes; });
  while (!stop.stop_requested() && !t.stop_requested()) {
    if (!run_next_job(t)) continue;
    if (stop.stop_requested() || t.stop_requested()) break;
    t.wait_for_work(seen, kWorkerNap);
  }
}

NamedThread start_worker(std::shared_ptr<Transcriber> transcriber) {
  return NamedThread("transcribe", [transcriber = std::move(transcriber)](std::stop_token stop) {
    worker_main(*transcriber, stop);
  });
}

}  // namespace velmor::transcribe
