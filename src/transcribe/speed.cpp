#include "transcribe/speed.h"

#include <cmath>
#include <optional>
#include <string>

#include "transcribe/check.h"
#include "transcribe/log_target.h"
#include "transcribe/model.h"
#include "transcribe/model_checks.h"
#include "transcribe/state.h"
#include "util/log.h"

namespace velmor::transcribe {
namespace {

// What one run of a check came to.
struct RunOutcome {
  enum class Kind : std::uint8_t { result, failure, stopped, nothing };
  Kind kind = Kind::nothing;
  formats::SpeedResult result;
  std::string failure;

  static RunOutcome of(formats::SpeedResult result) { return {Kind::result, std::move(result), {}}; }
  static RunOutcome failed(std::string text) { return {Kind::failure, {}, std::move(text)}; }
  static RunOutcome of_error(const EngineError& error) {
    return error.kind == EngineError::Stopped ? RunOutcome{Kind::stopped, {}, {}} : failed(error.message());
  }
};

std::string joined(const std::vector<Seg>& segments) {
  std::string text;
  for (const auto& segment : segments) {
    if (!text.empty()) text.push_back(' ');
    text += segment.text;
  }
  return text;
}

SampleClip english_sample(const Transcriber& transcriber) {
  const auto& source = transcriber.models().samples.english;
  return source ? source() : SampleClip(unexpected(std::string(kSampleMissing)));
}

SampleClip spoken(const Transcriber& transcriber, const std::string& text) {
  const auto& speak = transcriber.models().samples.speak;
  return speak ? speak(text, false)
               : SampleClip(unexpected(std::string("this computer has no speech command")));
}

// The timed pass and, for a found model in another format than whisper.cpp, the words of the
// English and the Arabic clip.
RunOutcome run_speed_test(Transcriber& transcriber, const UsedModel& used, const StopCheck& should_stop) {
  auto clip = english_sample(transcriber);
  if (!clip) return RunOutcome::failed(clip.error());
  auto engine = main_engine(transcriber);
  if (!engine) {
    if (engine.error().stopped) return RunOutcome{RunOutcome::Kind::stopped, {}, {}};
    // A file found changed has been given up already; nothing is left to test.
    if (engine.error().changed) return {};
    return RunOutcome::failed(engine.error().text);
  }

  auto pass = check::timed_pass(**engine, used.identity, *clip, transcriber.clock(), should_stop);
  if (!pass) return RunOutcome::of_error(pass.error());
  if (!used.found || used.found->format == formats::ModelFormat::whisper_cpp)
    return RunOutcome::of(pass->result);

  const bool english_right =
      check::word_match_rate(check::kEnglishReference, pass->text) >= check::kEnglishWordsRight;
  bool arabic_right = false;
  if (english_right) {
    auto arabic = spoken(transcriber, std::string(check::kArabicReference));
    if (!arabic) {
      log::warn(kLog, "the Arabic check could not be spoken: {}", arabic.error());
    } else {
      auto segments = (*engine)->transcribe(*arabic, EngineLanguage::ar, should_stop);
      if (!segments) return RunOutcome::of_error(segments.error());
      arabic_right =
          check::word_match_rate(check::kArabicReference, joined(*segments)) >= check::kArabicWordsRight;
    }
  }
  if (!english_right || !arabic_right) {
    log::warn(
        kLog,
        "the large-v3 model wrote the wrong words for a known clip (English right: {}, Arabic right: {})",
        english_right, arabic_right);
    pass->result.passed = false;
    pass->result.wrong_text = true;
  }
  return RunOutcome::of(pass->result);
}

bool interrupted_now(const Transcriber& transcriber, const WorkingState& state) {
  return !state.recording_now.empty() || transcriber.stop_requested();
}

// Lines decided under the state mutex and written after it is released.
class LaterLines {
 public:
  template <class... Args>
  void info(fmt::format_string<Args...> format, Args&&... args) {
    lines_.emplace_back(log::Level::info, fmt::format(format, std::forward<Args>(args)...));
  }
  template <class... Args>
  void warn(fmt::format_string<Args...> format, Args&&... args) {
    lines_.emplace_back(log::Level::warn, fmt::format(format, std::forward<Args>(args)...));
  }
  void write() {
    for (const auto& [level, message] : lines_) {
      if (log::enabled(level)) log::write(level, kLog, message);
    }
    lines_.clear();
  }

 private:
  std::vector<std::pair<log::Level, std::string>> lines_;
};

}  // namespace

void speed_test(Transcriber& transcriber) {
  const auto used = transcriber.with_state([&](WorkingState& state) {
    auto in_use = model_in_use(transcriber, state);
    if (in_use) {
      state.stored.testing = check::pass_key(in_use->identity);
    } else {
      // The model went while the test was owed: nothing is left to test.
      state.activity = ModelActivity{};
    }
    return in_use;
  });
  if (!used) {
    transcriber.notify_view();
    return;
  }
  // A crash during the run leaves the key behind: the next start runs the test once more, and
  // records it as failed when it never ends again.
  transcriber.save();

  const RunOutcome outcome = run_speed_test(transcriber, *used, [&] { return transcriber.should_stop(); });

  const auto& official = transcriber.facts().official;
  std::shared_ptr<SpeechEngine> released;
  bool delete_official = false;
  bool settled = false;
  LaterLines lines;
  transcriber.with_state([&](WorkingState& state) {
    state.stored.testing.reset();
    // A quit stops the test too; what a pass that was stopped answers says nothing of the model.
    if (outcome.kind == RunOutcome::Kind::stopped ||
        (outcome.kind == RunOutcome::Kind::failure && transcriber.stop_requested()) ||
        (outcome.kind == RunOutcome::Kind::result && interrupted_now(transcriber, state))) {
      lines.info("the speed test was interrupted by a recording: it runs again after the call");
      return;
    }
    state.activity = ModelActivity{};
    if (outcome.kind == RunOutcome::Kind::nothing) return;
    // The test has its result: a model the run before ended in may be loaded again (or is out).
    settled = true;
    if (state.problem == ProcessingProblem::engine_crashed) state.problem.reset();
    const bool tested_found = used->found.has_value();
    const bool same_found = tested_found && state.stored.found &&
                            state.stored.found->path == used->found->path &&
                            state.stored.found->sha256 == used->found->sha256;
    const bool official_bytes = check::equal_ignoring_case(used->identity, official.sha256);

    if (outcome.kind == RunOutcome::Kind::result) {
      const auto& result = outcome.result;
      lines.info("speed test: real-time factor {:.2f} ({} ms for {} ms of audio)", result.real_time_factor,
                 result.took_ms, result.audio_ms);
      check::record_result(state.stored.speeds, result);
      if (!tested_found && !result.passed) {
        state.stored.choice = formats::Choice::server;
        released = std::exchange(state.engines.main, nullptr);
        delete_official = true;
      }
      if (tested_found && !result.passed && same_found) {
        std::optional<ProcessingProblem> problem;
        if (!official_bytes)
          problem =
              result.wrong_text ? ProcessingProblem::found_check_failed : ProcessingProblem::found_too_slow;
        released = give_up_found_model(state, problem);
      }
      return;
    }
    lines.warn("the speed test could not run: {}", outcome.failure);
    if (!tested_found) {
      state.problem = ProcessingProblem::load_failed;
      state.problem_reason = refusal_of(outcome.failure);
      state.stored.choice = formats::Choice::server;
    } else if (same_found) {
      released = give_up_found_model(state, ProcessingProblem::found_failed);
      state.problem_reason = refusal_of(outcome.failure);
    }
  });
  released.reset();
  lines.write();
  transcriber.save();
  // Only once the result is saved: a run that ends in between owes the check again.
  if (settled) {
    transcriber.engine_mark()->release(used->identity);
    forget_unfinished_check(transcriber.folder());
  }
  if (delete_official) {
    // A model too slow for this computer is not kept on its disk.
    (void)model::delete_official(official);
    transcriber.with_state([](WorkingState& state) { state.model_present = false; });
  }
  transcriber.notify_view();
}

WorkerStep check_english_run(Transcriber& transcriber) {
  auto& busy = *transcriber.worker_busy();
  busy.exchange(true, std::memory_order_seq_cst);
  if (transcriber.install_hold()) {
    busy.store(false, std::memory_order_seq_cst);
    return WorkerStep::idle;
  }

  const auto tested = transcriber.with_state([&](WorkingState& state) {
    if (state.stored.english) {
      state.stored.testing = check::pass_key(state.stored.english->sha256);
      state.english_check = true;
    }
    return state.stored.english;
  });
  if (!tested) {
    busy.store(false, std::memory_order_seq_cst);
    return WorkerStep::again;
  }
  transcriber.save();
  transcriber.notify_view();

  const auto should_stop = [&] { return transcriber.should_stop(); };
  const RunOutcome outcome = [&]() -> RunOutcome {
    if (check_english_model(transcriber) != CheckOutcome::usable) return {};
    auto clip = english_sample(transcriber);
    if (!clip) return RunOutcome::failed(EngineError::load(clip.error()).message());
    auto engine = english_engine(transcriber);
    if (!engine) return engine.error().changed ? RunOutcome{} : RunOutcome::failed(engine.error().text);
    auto pass = check::timed_pass(**engine, tested->sha256, *clip, transcriber.clock(), should_stop);
    if (!pass) return RunOutcome::of_error(pass.error());
    const double rate = check::word_match_rate(check::kEnglishReference, pass->text);
    if (!(rate >= check::kEnglishWordsRight)) {
      log::warn(kLog, "the English model wrote the wrong words for the check's sample ({:.0f}% right)",
                rate * 100);
      pass->result.passed = false;
      pass->result.wrong_text = true;
    }
    return RunOutcome::of(pass->result);
  }();

  std::shared_ptr<SpeechEngine> released;
  LaterLines lines;
  bool settled = false;
  transcriber.with_state([&](WorkingState& state) {
    state.stored.testing.reset();
    state.english_check = false;
    const bool same = state.stored.english && state.stored.english->path == tested->path &&
                      state.stored.english->sha256 == tested->sha256;
    const auto give_up = [&](ProcessingProblem problem) {
      if (!same) return;
      state.problem = problem;
      state.problem_model = tested;
      state.stored.english.reset();
      state.engines.english_checked.reset();
      released = std::exchange(state.engines.english, nullptr);
    };
    const bool dropped = outcome.kind == RunOutcome::Kind::nothing ||
                         outcome.kind == RunOutcome::Kind::stopped ||
                         (outcome.kind == RunOutcome::Kind::failure && transcriber.stop_requested()) ||
                         (outcome.kind == RunOutcome::Kind::result && interrupted_now(transcriber, state));
    settled = !dropped;
    if (dropped) {
      lines.info("the English model's check was interrupted: it runs again later");
    } else if (outcome.kind == RunOutcome::Kind::failure) {
      lines.warn("the English model could not run its check: {}", outcome.failure);
      check::record_result(state.stored.speeds, check::failed_result(tested->sha256));
      give_up(ProcessingProblem::found_failed);
    } else {
      const auto& result = outcome.result;
      lines.info("check of the English model: real-time factor {:.3f}, words right: {}, passed {}",
                 result.real_time_factor, !result.wrong_text, result.passed);
      check::record_result(state.stored.speeds, result);
      if (!result.passed)
        give_up(result.wrong_text ? ProcessingProblem::found_check_failed
                                  : ProcessingProblem::found_too_slow);
    }
  });
  released.reset();
  lines.write();
  transcriber.save();
  if (settled) forget_unfinished_check(transcriber.folder());
  transcriber.notify_view();
  busy.store(false, std::memory_order_seq_cst);
  return WorkerStep::again;
}

}  // namespace velmor::transcribe
