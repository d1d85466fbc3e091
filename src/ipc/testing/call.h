#pragma once
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include "ipc/dispatcher.h"

namespace velmor::ipc::testing {

// A command's answer as the calling window receives it.
struct Outcome {
  bool ok = false;
  std::string json;
  bool operator==(const Outcome&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const Outcome& outcome) {
  return out << (outcome.ok ? "ok " : "refused ") << outcome.json;
}

// Calls one command as `call.window` would and waits for its answer, wherever it runs: nothing when
// the dispatcher does not take the call, "no answer" when none comes. Only a lost answer waits
// `wait`; it is no bound on how fast one comes.
inline std::optional<Outcome> call_and_wait(Dispatcher& dispatcher, platform::Desktop& desktop,
                                            const platform::InvokeCall& call,
                                            std::chrono::milliseconds wait = std::chrono::seconds(30)) {
  auto promise = std::make_shared<std::promise<Outcome>>();
  auto answer = promise->get_future();
  {
    platform::Responder responder([promise](bool ok, std::string json) {
      promise->set_value({ok, std::move(json)});
    });
    if (!dispatcher.invoke(desktop, call, responder)) return std::nullopt;
  }
  if (answer.wait_for(wait) != std::future_status::ready) return Outcome{false, "no answer"};
  return answer.get();
}

}  // namespace velmor::ipc::testing
