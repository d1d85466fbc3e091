#include "transcribe/model_commands.h"

#include "transcribe/download.h"

#include <algorithm>

#include "transcribe/check.h"
#include "transcribe/found/choice.h"
#include "transcribe/log_target.h"
#include "transcribe/processing.h"
#include "util/log.h"

namespace velmor::transcribe {
namespace {

using formats::Choice;
using formats::ModelFormat;
using formats::ModelProvider;
using formats::ModelServes;
using Error = ModelCommandError;

bool needs_core_ml(const found::FoundModel& m) {
  return m.provider == ModelProvider::whisperkit || m.provider == ModelProvider::fluidaudio;
}

// The result of the last search, when one has ended and none runs now.
const found::SearchResult* ended_search(const WorkingState& state) {
  if (state.search_requests.running() || !state.search_result) return nullptr;
  return &*state.search_result;
}

std::optional<formats::SpeedResult> stored_result(const WorkingState& state, const found::FoundModel& m) {
  if (!m.sha256) return std::nullopt;
  return check::find_result(state.stored.speeds, *m.sha256);
}

// The refusal a model's stored check gives, if any.
std::optional<Error> check_refusal(const WorkingState& state, std::string_view identity) {
  const auto result = check::find_result(state.stored.speeds, identity);
  if (!result) return std::nullopt;
  if (result->could_not_run) return Error::could_not_run;
  if (!result->passed) return Error::too_slow;
  return std::nullopt;
}

std::optional<Error> device_refusal(const Transcriber& t, const WorkingState& state) {
  if (!device_usable(t.facts(), state.stored.speeds)) return Error::unable;
  if (!workspace_allows(state)) return Error::workspace_off;
  return std::nullopt;
}

enum class FoundCheck : std::uint8_t { fine, not_allowed, gone };

}  // namespace

std::string_view model_command_error_text(ModelCommandError error) {
  static constexpr std::string_view kTexts[] = {"unable",    "workspace_off", "busy",
                                                "not_found", "could_not_run", "too_slow"};
  return kTexts[static_cast<std::size_t>(error)];
}

std::optional<formats::ChosenModel> chosen_from_found(const found::FoundModel& m) {
  if (m.reason || !m.serves || !m.sha256) return std::nullopt;
  const bool whisper_cpp = m.format == ModelFormat::whisper_cpp;
  if (whisper_cpp && !m.official) return std::nullopt;
  formats::ChosenModel chosen;
  chosen.path = m.path;
  chosen.model = m.model;
  chosen.sha256 = *m.sha256;
  chosen.bytes = m.bytes;
  chosen.modified_ms = m.modified_ms;
  chosen.source = m.source;
  chosen.format = m.format;
  chosen.serves = *m.serves;
  chosen.tokenizer = m.tokenizer;
  chosen.name = whisper_cpp ? m.official->name : m.name;
  chosen.variant = whisper_cpp ? m.official->variant : std::string();
  return chosen;
}

void recheck_found_model(Transcriber& t, bool strict) {
  const auto path = t.with_state([](const WorkingState& state) {
    return state.stored.found ? std::optional(state.stored.found->path) : std::nullopt;
  });
  if (!path) return;
  const auto& config = t.search_config();
  const auto resolved = found::resolve_links(t.model_disk(), config.home, config.platform, *path, strict);
  FoundCheck outcome = FoundCheck::gone;
  switch (resolved.kind) {
    case found::ResolveOutcome::Kind::is_protected:
      return;  // the system would ask the user; the model is looked at once the user acts
    case found::ResolveOutcome::Kind::denied:
      outcome = FoundCheck::not_allowed;
      break;
    case found::ResolveOutcome::Kind::resolved: {
      const auto facts = t.model_disk().stat(resolved.path);
      if (facts) {
        outcome = FoundCheck::fine;
      } else if (facts.error() == std::errc::permission_denied) {
        outcome = FoundCheck::not_allowed;
      }
      break;
    }
    case found::ResolveOutcome::Kind::failed:
      break;
  }
  const bool changed = t.with_state([&](WorkingState& state) {
    auto& found = state.stored.found;
    // Another command may have changed the model meanwhile: only the one looked at is judged.
    if (!found || found->path != *path) return false;
    switch (outcome) {
      case FoundCheck::fine:
        if (state.problem != ProcessingProblem::found_not_allowed) return false;
        state.problem.reset();
        state.problem_model.reset();
        return true;
      case FoundCheck::not_allowed:
        if (state.problem == ProcessingProblem::found_not_allowed && state.problem_model == found)
          return false;
        state.problem = ProcessingProblem::found_not_allowed;
        state.problem_model = found;
        return true;
      case FoundCheck::gone:
        state.problem = ProcessingProblem::found_gone;
        state.problem_model = std::move(found);
        found.reset();
        if (!state.stored.english) state.stored.choice = Choice::server;
        return true;
    }
    return false;
  });
  if (!changed) return;
  t.save();
  t.notify_view();
}

Result<bool, ModelCommandError> choose_processing(Transcriber& t, Choice choice) {
  recheck_found_model(t, true);
  const bool device = choice == Choice::device;
  if (device) t.with_state([](WorkingState& state) { state.search_reason = SearchReason::user_choice; });

  std::vector<std::string> picked_english, picked_main;
  const auto refused = t.with_state([&](WorkingState& state) -> std::optional<Error> {
    if (device) {
      if (auto refusal = device_refusal(t, state)) return refusal;
    }
    auto& stored = state.stored;
    stored.choice = choice;
    state.problem.reset();
    // The model of the problem just cleared is not picked again by this same choice.
    const auto left_out = std::exchange(state.problem_model, std::nullopt);
    if (!device) return std::nullopt;
    if (const auto* result = ended_search(state)) {
      const std::optional<std::filesystem::path> leave_out =
          left_out ? std::optional(left_out->path) : std::nullopt;
      std::vector<found::FoundModel> candidates;
      for (const auto& m : result->found) {
        if (is_candidate(m, stored_result(state, m), leave_out, t.facts().coreml_helper))
          candidates.push_back(m);
      }
      std::optional<formats::ChosenModel> english, main;
      if (!stored.english && !stored.english_large) {
        if (const auto* m = rank_english_models(candidates)) english = chosen_from_found(*m);
      }
      if (!stored.found && !state.model_present) {
        if (const auto* m = rank_bilingual_models(candidates)) main = chosen_from_found(*m);
      }
      if (english) {
        picked_english.push_back(english->model);
        stored.english = std::move(english);
      }
      if (main) {
        picked_main.push_back(main->model);
        stored.found = std::move(main);
      }
    }
    state.download_unfinished = false;
    return std::nullopt;
  });
  if (refused) return unexpected(*refused);
  for (const auto& model : picked_english)
    log::info(kLog, "English calls will use {} (found on this computer)", model);
  for (const auto& model : picked_main)
    log::info(kLog, "Arabic calls will use {} (found on this computer)", model);
  t.save();

  const bool download = t.with_state([&](WorkingState& state) {
    if (!device) {
      if (state.download_cancel) state.download_cancel->store(true);
      return false;
    }
    const auto& stored = state.stored;
    if (!state.activity.none() || stored.found || state.model_present) return false;
    if (!state.expected_languages || state.expected_languages->empty()) return true;
    const auto& languages = *state.expected_languages;
    if (std::find(languages.begin(), languages.end(), formats::Language::ar) != languages.end()) return true;
    // English alone is expected: an English model that runs without the large model does.
    return !(stored.english && stored.english->format == ModelFormat::whisperkit);
  });
  t.request_model_check();
  t.notify_view();
  t.wake_all();
  return download;
}

bool look_for_models(Transcriber& t, bool everywhere) {
  if (everywhere) t.with_state([](WorkingState& state) { state.search_reason = SearchReason::user_search; });
  recheck_found_model(t, !everywhere);
  const bool start = t.with_state([&](WorkingState& state) {
    if (state.search_requests.ask(everywhere) != found::SearchRequests::Ask::start) return false;
    state.search_result.reset();
    state.search_progress.reset();
    state.search_everywhere = everywhere;
    return true;
  });
  if (start) t.notify_view();
  return start;
}

Result<void, ModelCommandError> use_found_model(Transcriber& t, const std::filesystem::path& path) {
  recheck_found_model(t, true);
  struct Outcome {
    std::optional<Error> refused;
    bool english = false;
  };
  const Outcome outcome = t.with_state([&](WorkingState& state) -> Outcome {
    if (auto refusal = device_refusal(t, state)) return {refusal};
    if (!state.activity.none()) return {Error::busy};
    const auto* result = ended_search(state);
    if (!result) return {Error::not_found};
    const auto listed =
        std::find_if(result->found.begin(), result->found.end(), [&](const found::FoundModel& m) {
          if (!same_model_path(m.path, path) || m.reason || !m.serves) return false;
          return m.format == ModelFormat::whisper_cpp ? m.official.has_value() : m.sha256.has_value();
        });
    if (listed == result->found.end()) return {Error::not_found};
    if (listed->serves == ModelServes::english) return {std::nullopt, true};
    if (needs_core_ml(*listed) && !t.facts().coreml_helper) return {Error::not_found};
    auto chosen = chosen_from_found(*listed);
    if (!chosen) return {Error::not_found};
    if (auto refusal = check_refusal(state, chosen->sha256)) return {refusal};
    state.stored.found = std::move(chosen);
    state.stored.choice = Choice::device;
    state.search_reason = SearchReason::user_choice;
    state.problem.reset();
    state.problem_model.reset();
    return {};
  });
  if (outcome.refused) return unexpected(*outcome.refused);
  if (outcome.english) return pick_english_model(t, path);
  t.save();
  t.request_model_check();
  t.notify_view();
  t.wake_all();
  return {};
}

Result<void, ModelCommandError> pick_english_model(Transcriber& t,
                                                   const std::optional<std::filesystem::path>& path) {
  const auto refused = t.with_state([&](WorkingState& state) -> std::optional<Error> {
    if (auto refusal = device_refusal(t, state)) return refusal;
    auto& stored = state.stored;
    if (!path) {
      stored.english.reset();
      stored.english_large = true;
    } else {
      const auto* result = ended_search(state);
      if (!t.facts().coreml_helper || !result) return Error::not_found;
      const auto listed = std::find_if(
          result->found.begin(), result->found.end(),
          [&](const found::FoundModel& m) { return same_model_path(m.path, *path) && needs_core_ml(m); });
      if (listed == result->found.end()) return Error::not_found;
      auto chosen = chosen_from_found(*listed);
      if (!chosen) return Error::not_found;
      if (auto refusal = check_refusal(state, chosen->sha256)) return refusal;
      state.search_reason = SearchReason::user_choice;
      stored.english = std::move(chosen);
      stored.english_large = false;
    }
    if (state.problem_model && state.problem && *state.problem != ProcessingProblem::found_not_allowed) {
      state.problem.reset();
      state.problem_model.reset();
    }
    return std::nullopt;
  });
  if (refused) return unexpected(*refused);
  t.save();
  t.notify_view();
  t.wake_all();
  return {};
}

Result<void, std::string> remove_model(Transcriber& t) {
  const bool had_found = t.with_state([](WorkingState& state) {
    if (state.download_cancel) state.download_cancel->store(true);
    const bool had = state.stored.found.has_value();
    state.stored.found.reset();
    if (had) state.problem_model.reset();
    state.stored.choice = Choice::server;
    return had;
  });
  t.save();

  Result<void, std::string> outcome;
  // A found model belongs to the program that downloaded it: only the program's own file goes.
  if (!had_found) {
    const auto& official = t.facts().official;
    if (auto deleted = model::delete_official(official); !deleted) outcome = unexpected(deleted.error());
    const bool present = model::official_present(official);
    t.with_state([&](WorkingState& state) { state.model_present = present; });
  }

  // Jobs that still wait for their transcription go to the server instead.
  const auto& journal = t.journal();
  for (const auto& job : journal.list_jobs()) {
    if (job.state == formats::JobState::withdrawn) continue;
    const bool waiting = job.state == formats::JobState::collecting ||
                         std::any_of(job.tracks.begin(), job.tracks.end(), [&](formats::Track track) {
                           return formats::track_work(job, track).status == formats::TrackStatus::pending;
                         });
    if (waiting) journal.withdraw_job(job.local_id);
  }
  t.notify_view();
  t.wake_all();
  return outcome;
}

void cancel_model_search(Transcriber& t) {
  t.with_state([](WorkingState& state) {
    if (state.search_requests.running()) state.search_requests.cancel();
  });
}

void cancel_model_download(Transcriber& t) { model::cancel_download(t); }

Result<void, std::string> Transcriber::start_model_search() {
  found::SearchThreadParts search;
  search.config = &search_config_;
  search.state_lock = &state_mutex_;
  search.requests = &state_.search_requests;
  search.found_models_lock = &found_models_mutex_;
  search.cache_file = parts_.folder / found::kHashCacheFile;
  search.stop = [this] { return search_stop_check(); };
  search.progress = [this](const formats::CheckProgress& progress) {
    search_progress(progress,
                    with_state([](const WorkingState& s) { return s.search_requests.everywhere(); }));
  };
  // Called with the state mutex held.
  search.publish = [this](found::SearchResult result) {
    state_.search_result = std::move(result);
    state_.search_progress.reset();
  };
  search.stopping = [this] { return stop_.load(); };
  search.notify = [this] { notify_view(); };
  auto body = [search = std::move(search)](std::stop_token) { found::model_search_main(search); };

  Result<void, std::string> started;
  {
    std::lock_guard lock(search_thread_mutex_);
    // The previous search has published its result; only its last notice may still run.
    if (search_thread_.joinable()) (void)search_thread_.join_for(NamedThread::kDefaultJoinTimeout);
    if (parts_.start_search_thread) {
      auto thread = parts_.start_search_thread(std::move(body));
      if (thread) {
        search_thread_ = std::move(*thread);
      } else {
        started = unexpected(thread.error());
      }
    } else {
      try {
        search_thread_ = NamedThread("model-search", std::move(body));
      } catch (const std::exception& error) {
        started = unexpected(std::string(error.what()));
      }
    }
  }
  if (started) return started;
  // Left "looking", the search would refuse every later one: it ends here, stopped, with nothing.
  with_state([](WorkingState& state) {
    const bool everywhere = state.search_requests.everywhere();
    while (state.search_requests.finish(true)) {
    }
    state.search_result = found::SearchResult{{}, {}, everywhere, true};
    state.search_progress.reset();
  });
  notify_view();
  return started;
}

}  // namespace velmor::transcribe
