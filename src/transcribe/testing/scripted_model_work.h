#pragma once
// Model checks and engines as the test scripted them: each route answers its engine (kept in the
// Transcriber's slot as a real load would) or a hint, and every call is counted.
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "transcribe/check.h"
#include "transcribe/mod.h"
#include "transcribe/model_work.h"

namespace velmor::transcribe::testing {

class ScriptedModelWork final : public ModelWork {
 public:
  CheckOutcome check_model_in_use(Transcriber&) override {
    ++checks;
    return outcome;
  }
  void speed_test(Transcriber& t) override {
    ++speed_tests;
    t.with_state([&](WorkingState& s) {
      formats::SpeedResult result;
      result.model_sha256 = s.stored.found ? s.stored.found->sha256 : t.facts().official.sha256;
      result.engine_id = check::pass_id(result.model_sha256);
      result.passed = true;
      check::record_result(s.stored.speeds, result);
      s.activity = ModelActivity{};
    });
  }
  bool english_model_reachable(Transcriber&) override { return english_reachable; }
  bool check_english_run(Transcriber&) override {
    ++english_checks;
    return false;
  }
  EngineFor engine_for(Transcriber& t, Route route) override {
    asked.push_back(route);
    auto engine = route == Route::main ? main : english;
    if (!engine) return {nullptr, wait};
    const std::uint64_t now = t.now_ms();
    t.with_state([&](WorkingState& s) {
      (route == Route::main ? s.engines.main : s.engines.english) = engine;
      s.engines.last_use_ms = now;
    });
    return {engine, false};
  }
  void english_load_failed(Transcriber&, const std::string& error) override {
    english_failures.push_back(error);
  }

  CheckOutcome outcome = CheckOutcome::usable;
  bool english_reachable = false;
  bool wait = true;  // the hint of a route without an engine
  std::shared_ptr<SpeechEngine> main;
  std::shared_ptr<SpeechEngine> english;
  std::atomic<int> checks{0};
  std::atomic<int> speed_tests{0};
  std::atomic<int> english_checks{0};
  std::vector<Route> asked;
  std::vector<std::string> english_failures;
};

}  // namespace velmor::transcribe::testing
