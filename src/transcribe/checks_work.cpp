#include "transcribe/checks_work.h"

#include "transcribe/model_checks.h"
#include "transcribe/speed.h"

namespace velmor::transcribe {
namespace {

class ChecksModelWork final : public ModelWork {
 public:
  CheckOutcome check_model_in_use(Transcriber& t) override { return transcribe::check_model_in_use(t); }
  void speed_test(Transcriber& t) override { transcribe::speed_test(t); }
  bool english_model_reachable(Transcriber& t) override { return transcribe::english_model_reachable(t); }
  bool check_english_run(Transcriber& t) override { return transcribe::check_english_run(t) == WorkerStep::idle; }
  EngineFor engine_for(Transcriber& t, Route route) override {
    auto got = transcribe::engine_for(t, route);
    return {std::move(got.engine), got.hint == EngineHint::wait};
  }
  void english_load_failed(Transcriber& t, const std::string& error) override {
    transcribe::english_load_failed(t, error);
  }
};

}  // namespace

std::shared_ptr<ModelWork> checks_model_work() { return std::make_shared<ChecksModelWork>(); }

}  // namespace velmor::transcribe
