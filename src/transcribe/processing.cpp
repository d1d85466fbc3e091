#include "transcribe/processing.h"

#include "transcribe/check.h"

namespace velmor::transcribe {

ProcessingView processing_view(const Transcriber& transcriber) {
  const auto& facts = transcriber.facts();
  return transcriber.with_state([&](const WorkingState& state) {
    ProcessingView view;
    if (auto reason = unable_reason(facts, state.stored.speeds)) {
      view.state = {ProcessingState::Kind::unable, reason};
    } else if (!workspace_allows(state)) {
      view.state.kind = ProcessingState::Kind::workspace_off;
    } else {
      view.choice = state.stored.choice;
      switch (state.activity.kind) {
        case ModelActivity::Kind::downloading:
          view.state = {ProcessingState::Kind::downloading, std::nullopt, state.activity.received,
                        state.activity.total};
          break;
        case ModelActivity::Kind::testing:
          view.state.kind = ProcessingState::Kind::testing;
          break;
        case ModelActivity::Kind::none:
          view.state.kind =
              any_route_ready(facts, state) ? ProcessingState::Kind::ready : ProcessingState::Kind::available;
          break;
      }
    }
    view.problem = state.problem;
    if (state.problem && is_found_problem(*state.problem)) view.problem_model = state.problem_model;
    view.model_bytes = facts.official.bytes;
    view.model_present = state.stored.found.has_value() || state.model_present;
    view.found = state.stored.found;
    view.checking = state.check_progress;
    view.core_ml = facts.coreml_helper;
    return view;
  });
}

ProcessingListener processing_notifier(const Transcriber& transcriber,
                                       std::function<void(const ProcessingView&)> emit) {
  return [&transcriber, emit = std::move(emit)] { emit(processing_view(transcriber)); };
}

}  // namespace velmor::transcribe
