#include "platform/webview.h"

namespace velmor::platform {

struct Responder::State {
  std::mutex mutex;
  Sink sink;
  bool answered = false;

  ~State() {
    if (!answered && sink) sink(false, "\"the command was not answered\"");
  }
};

Responder::Responder(Sink sink) : state_(std::make_shared<State>()) { state_->sink = std::move(sink); }

void Responder::resolve(std::string json) const {
  Sink sink;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->answered) return;
    state_->answered = true;
    sink = std::move(state_->sink);
  }
  if (sink) sink(true, std::move(json));
}

void Responder::reject(std::string json) const {
  Sink sink;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->answered) return;
    state_->answered = true;
    sink = std::move(state_->sink);
  }
  if (sink) sink(false, std::move(json));
}

bool Responder::answered() const {
  std::lock_guard lock(state_->mutex);
  return state_->answered;
}

}  // namespace velmor::platform
