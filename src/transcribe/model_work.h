#pragma once
// The units of model work the transcription worker hands off: the checks of the model in use and
// of the English model, the speed test, and the engines of the two routes. The worker decides
// when; these decide how. The set-up plugs in the real checks; tests plug in scripted ones.
#include <cstdint>
#include <memory>
#include <string>

#include "transcribe/engine.h"

namespace velmor::transcribe {

class Transcriber;

// What a check of a model found.
enum class CheckOutcome : std::uint8_t {
  usable,
  given_up,     // a problem was set and the model taken out of use
  not_now,      // access denied, or the check was stopped; the model stays
  unreachable,  // the model cannot be reached now (a drive not attached); nothing changed
};

enum class Route : std::uint8_t { main, english };

// An engine, or none with what the worker should do next: wait (idle) or carry on (again).
struct EngineFor {
  std::shared_ptr<SpeechEngine> engine;
  bool wait = false;
};

class ModelWork {
 public:
  virtual ~ModelWork() = default;
  virtual CheckOutcome check_model_in_use(Transcriber& transcriber) = 0;
  // Runs the owed speed and accuracy test of the model in use and stores its result.
  virtual void speed_test(Transcriber& transcriber) = 0;
  virtual bool english_model_reachable(Transcriber& transcriber) = 0;
  // The English model's check run; answers idle (true) or again (false).
  virtual bool check_english_run(Transcriber& transcriber) = 0;
  virtual EngineFor engine_for(Transcriber& transcriber, Route route) = 0;
  virtual void english_load_failed(Transcriber& transcriber, const std::string& error) = 0;
};

// What a build without model checks does: no model is ever checked or loaded, so jobs wait and
// the processing view keeps showing why.
class NoModelWork final : public ModelWork {
 public:
  CheckOutcome check_model_in_use(Transcriber&) override { return CheckOutcome::not_now; }
  void speed_test(Transcriber&) override {}
  bool english_model_reachable(Transcriber&) override { return false; }
  bool check_english_run(Transcriber&) override { return true; }
  EngineFor engine_for(Transcriber&, Route) override { return {nullptr, true}; }
  void english_load_failed(Transcriber&, const std::string&) override {}
};

}  // namespace velmor::transcribe
