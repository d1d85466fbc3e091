// One track of a queued job: its language plan, the engine that may transcribe it, the run, and
// what the outcome means for the job.
#include <algorithm>

#include "transcribe/check.h"
#include "transcribe/lang.h"
#include "transcribe/log_target.h"
#include "transcribe/model_checks.h"
#include "transcribe/worker.h"
#include "util/log.h"

namespace velmor::transcribe {
namespace {

using formats::Language;
using formats::Track;

std::string failure_key(const std::string& local_id, Track track) {
  return local_id + "/" + std::string(formats::enum_text(track));
}

std::string language_text(const std::optional<Language>& language) {
  if (!language) return "None";
  return *language == Language::ar ? "Some(Ar)" : "Some(En)";
}

// The track run is over: the processing view stops showing it.
void end_transcribing(Transcriber& t) {
  t.with_state([](WorkingState& s) { s.work_progress.reset(); });
  t.notify_view();
}

// A plan only the English model may take: English, nothing Arabic heard or expected, speech found.
bool english_only(const formats::Plan& plan) {
  const bool arabic_recovery =
      std::any_of(plan.recovery.begin(), plan.recovery.end(),
                  [](const std::optional<Language>& language) { return language == Language::ar; });
  return plan.language == Language::en && !plan.arabic && !arabic_recovery && plan.speech;
}

// A model whose scores are not numbers: the English one is given up as one that cannot load; the
// model in use is given up (a found one) or set aside with the choice back on the server (the
// program's own), its earlier result dropped, so that choosing this computer again checks it
// first, and the check then says why it is not used.
void model_writes_nothing(Transcriber& t, bool english_engine, const std::string& text) {
  if (english_engine) {
    t.model_work().english_load_failed(t, text);
    return;
  }
  log::warn(kLog, "the model in use writes scores that are not numbers: it is not used");
  std::shared_ptr<SpeechEngine> released;
  t.with_state([&](WorkingState& s) {
    const auto in_use = model_in_use(t, s);
    if (in_use) {
      std::erase_if(s.stored.speeds, [&](const formats::SpeedResult& r) {
        return check::equal_ignoring_case(r.model_sha256, in_use->identity);
      });
    }
    if (s.stored.found) {
      released = give_up_found_model(s, ProcessingProblem::found_failed);
    } else {
      released = std::exchange(s.engines.main, nullptr);
      s.problem = ProcessingProblem::load_failed;
      s.problem_model.reset();
      if (!s.stored.english) s.stored.choice = formats::Choice::server;
    }
    s.problem_reason = ModelRefusal::not_finite;
  });
  released.reset();
  t.save();
  t.notify_view();
}

}  // namespace

bool run_track(Transcriber& t, const formats::Job& queued, Track track,
               const std::vector<Language>& default_languages) {
  auto& model_work = t.model_work();
  // The plan and the run read the languages from the job.
  formats::Job job = queued;
  if (job.expected_languages.empty()) job.expected_languages = default_languages;
  TrackWork work = formats::track_work(job, track);

  struct Readiness {
    bool main = false;
    bool english = false;
    bool english_probe = false;
  };
  const auto ready = t.with_state([&](const WorkingState& s) {
    Readiness r;
    r.main = main_route_ready(t.facts(), s);
    r.english = english_route_ready(t.facts(), s);
    r.english_probe = r.english && s.stored.english->format == formats::ModelFormat::whisperkit;
    return r;
  });

  const auto save_work = [&](const TrackWork& changed) {
    (void)t.journal().save_track_work(job.local_id, track, changed);
  };
  const StopCheck should_stop = [&t] { return t.should_stop(); };

  if (!work.planned) {
    std::optional<Route> probe;
    if (ready.main) {
      probe = Route::main;
    } else if (ready.english_probe) {
      probe = Route::english;
    }
    std::shared_ptr<SpeechEngine> probe_engine;
    if (probe) {
      auto got = model_work.engine_for(t, *probe);
      if (!got.engine) return got.wait;
      probe_engine = std::move(got.engine);
    }
    auto planned = lang::plan_language(t.track_audio(), probe_engine.get(), job, track, std::move(work),
                                       should_stop, save_work);
    if (!planned) return track_failed(t, job.local_id, track, probe == Route::english, planned.error());
    work = std::move(*planned);
  }

  const formats::Plan& plan = *work.planned;
  std::optional<Route> route;
  if (english_only(plan)) {
    if (ready.english) {
      route = Route::english;
    } else if (ready.main) {
      route = Route::main;
    }
  } else if (!plan.speech) {
    route = ready.main ? Route::main : Route::english;
  } else if (ready.main) {
    route = Route::main;
  }
  if (!route) {
    log::info(kLog, "no model on this computer for this recording's language ({}): the server transcribes it",
              language_text(plan.language));
    t.journal().withdraw_job(job.local_id);
    t.notify_view();
    return false;
  }

  auto got = model_work.engine_for(t, *route);
  if (!got.engine) return got.wait;
  const std::shared_ptr<SpeechEngine> engine = std::move(got.engine);

  // Chunks made by another engine are dropped: one transcript never mixes two engines' segments.
  work.use_engine(engine_identity(*engine));
  save_work(work);

  t.with_state([](WorkingState& s) { s.work_progress = 0.0; });
  t.notify_view();

  auto result =
      track::TrackRun(t.parts().chunk_sec)
          .transcribe_track(t.track_audio(), *engine, job, track, std::move(work), t.parts().engine_kind,
                            should_stop, save_work, [&t](float fraction) { t.job_progress(fraction); });

  const std::uint64_t now = t.now_ms();
  t.with_state([&](WorkingState& s) {
    s.work_progress.reset();
    s.engines.last_use_ms = now;
  });

  if (!result) return track_failed(t, job.local_id, track, route == Route::english, result.error());

  if (auto saved = t.journal().write_body(job.local_id, track, result->request); !saved) {
    log::warn(kLog, "the transcript could not be written: {}", saved.error());
    // The track stays pending with its chunks in the journal; it waits a minute, so a full disk
    // never turns into a loop of runs.
    const std::uint64_t retry_at = t.now_ms() + kBodyRetryMs;
    t.with_state(
        [&](WorkingState& s) { s.engines.not_before_ms = std::max(s.engines.not_before_ms, retry_at); });
    t.notify_view();
    return true;
  }
  auto& done = result->work;
  (void)t.journal().finish_track(job.local_id, track, std::move(done.segments), std::move(done.planned),
                                 std::move(done.engine), done.done_sec);
  t.notify_view();
  return false;
}

bool track_failed(Transcriber& t, const std::string& local_id, Track track, bool english_engine,
                  const TrackError& error) {
  switch (error.kind) {
    case TrackError::Audio:
      log::warn(kLog, "a recording's audio could not be read for its transcription: {}", error.text);
      t.journal().withdraw_job(local_id);
      end_transcribing(t);
      return false;
    case TrackError::Stopped:
      // Nothing else changes: the track resumes from its last saved chunk.
      end_transcribing(t);
      return false;
    case TrackError::Failed: {
      log::warn(kLog, "the transcription of a track failed: {}", error.text);
      if (refusal_of(error.text) == ModelRefusal::not_finite) {
        // Every pass of this model fails the same way: it is taken out of use at once, and the
        // recording goes to the server.
        model_writes_nothing(t, english_engine, error.text);
        t.journal().withdraw_job(local_id);
        end_transcribing(t);
        return false;
      }
      const std::uint32_t failures =
          t.with_state([&](WorkingState& s) { return ++s.track_failures[failure_key(local_id, track)]; });
      if (failures >= kMostTrackFailures) t.journal().withdraw_job(local_id);
      end_transcribing(t);
      return false;
    }
    case TrackError::ModelLoad:
      if (english_engine) {
        t.model_work().english_load_failed(t, error.text);
        return false;
      }
      {
        log::warn(kLog, "the speech model could not be loaded: {}", error.text);
        const std::uint64_t now = t.now_ms();
        std::shared_ptr<SpeechEngine> released;
        t.with_state([&](WorkingState& s) {
          s.work_progress.reset();
          released = std::move(s.engines.main);
          s.problem = ProcessingProblem::load_failed;
          s.problem_reason = refusal_of(error.text);
          s.engines.not_before_ms =
              now + (s.engines.load_failures == 0 ? kFirstLoadWaitMs : kLaterLoadWaitMs);
          ++s.engines.load_failures;
        });
        released.reset();
        t.notify_view();
        return true;
      }
    case TrackError::EnglishOnly:
      log::info(kLog, "the English model heard {}: the track goes to large-v3, or to the server", error.text);
      (void)t.journal().restart_track_arabic(local_id, track);
      end_transcribing(t);
      return false;
  }
  return false;
}

}  // namespace velmor::transcribe
