#pragma once
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <variant>

#include "capture/records.h"
#include "util/log.h"
#include "util/result.h"
#include "util/sync.h"
#include "util/thread.h"

// Opening an audio input can hang or fail. Every opening runs on a thread of its own and is waited
// for with a deadline; a thread that misses it is never waited for again and releases what it
// opened by itself. A late answer is never used.
namespace velmor::capture {

struct RestartPolicy {
  std::chrono::milliseconds first_delay{500};
  std::chrono::milliseconds base_delay{300};
  std::chrono::milliseconds longest_delay{2000};
  std::chrono::milliseconds attempt_deadline{5000};
  std::uint32_t most_failures = 5;  // failed attempts that are followed by another: 6 attempts in all
};

enum class RestartFailure : std::uint8_t { AttemptWedged, BudgetExhausted };
std::string_view failure_name(RestartFailure failure);

struct RestartRequest {
  enum class Step : std::uint8_t { wait, give_up, superseded };
  std::uint64_t attempt_id = 0;
  Step step = Step::wait;
  std::chrono::milliseconds delay{0};
};

// The restart budget and state of one run of a source, shared by its worker, the restart and the
// source's stop. Each holder keeps the lock only for a few field updates.
class RestartGate {
 public:
  enum class State : std::uint8_t { idle, armed, restarting, exhausted, stopped };

  explicit RestartGate(RestartPolicy policy) : policy_(policy) {}

  void arm();
  // A restart that gave up gets a full budget again (the sound server is back): true when the
  // gate was exhausted and is armed now.
  bool rearm();
  // The first request of a restart, when the gate is armed; nothing when it is stopped or busy.
  std::optional<RestartRequest> begin();
  void stop();
  // The attempt opened a source: true when it still belongs to this restart (the gate is armed
  // again), false when the source is stopping.
  bool attempt_opened(std::uint64_t attempt_id);
  // The attempt failed: the next step of the restart.
  RestartRequest attempt_failed(std::uint64_t attempt_id);
  // The attempt did not answer in time: true when it was current (the gate is now exhausted).
  bool attempt_wedged(std::uint64_t attempt_id);

  State state() const;
  std::uint64_t attempt_id() const;
  std::uint32_t failures_in_a_row() const;

 private:
  mutable std::mutex mutex_;
  State state_ = State::idle;
  std::uint64_t attempt_id_ = 0;
  RestartPolicy policy_;
  std::uint64_t attempt_counter_ = 0;
  std::uint32_t failures_in_a_row_ = 0;
};

using StopTest = std::function<bool()>;

template <class S>
using OpenJob = std::function<Result<S, CaptureError>()>;

// Sleeps `delay` in slices of at most 20 ms; true as soon as the stop test holds.
bool wait_until(std::chrono::milliseconds delay, const StopTest& stop);

namespace restart {

inline constexpr log::Target kLog{"velmor_desktop_lib::capture::restart"};
inline constexpr auto kSlice = std::chrono::milliseconds(20);

template <class S>
using ResultChannel = Channel<Result<S, CaptureError>>;

// Runs `job` on a new thread that sends its one result and ends. When the waiter has gone, the
// result is released on that thread. Nothing when the thread cannot be created (`why` says why).
template <class S>
std::shared_ptr<ResultChannel<S>> spawn_opening(const std::string& thread_name,
                                                std::shared_ptr<OpenJob<S>> job, std::string* why = nullptr) {
  auto channel = std::make_shared<ResultChannel<S>>();
  try {
    std::thread([thread_name, job = std::move(job), channel] {
      set_current_thread_name(thread_name);
      try {
        // A refused send destroys the result here, on the opening thread.
        channel->try_send((*job)());
      } catch (const std::exception& error) {
        log::error(kLog, "{} ended by an exception: {}", thread_name, error.what());
      } catch (...) {
        log::error(kLog, "{} ended by an exception", thread_name);
      }
      channel->close();
    }).detach();
  } catch (const std::system_error& error) {
    if (why) *why = error.what();
    return nullptr;
  }
  return channel;
}

// Waits at most `limit` for the result. `closed` tells a thread that ended without answering.
template <class S>
std::optional<Result<S, CaptureError>> receive(ResultChannel<S>& channel, std::chrono::milliseconds limit,
                                               bool& closed) {
  auto value = channel.recv_for(limit);
  closed = false;
  if (!value && channel.closed()) {
    value = channel.try_recv();
    closed = !value;
  }
  return value;
}

// Tells the opening thread that nobody waits any more; whatever it sends later is released there.
template <class S>
void give_up(ResultChannel<S>& channel) {
  channel.close();
  while (channel.try_recv()) {
  }
}

}  // namespace restart

// The first opening of a source, e.g. the microphone at the start of a recording.
template <class S>
Result<S, CaptureError> start_with_deadline(const std::string& name, std::shared_ptr<OpenJob<S>> job,
                                            std::chrono::milliseconds deadline) {
  std::string why;
  auto channel = restart::spawn_opening<S>("velmor-start-" + name, std::move(job), &why);
  if (!channel) return unexpected(CaptureError::start_failed("no thread for " + name + ": " + why));
  bool closed = false;
  auto value = restart::receive<S>(*channel, deadline, closed);
  if (value) return std::move(*value);
  restart::give_up<S>(*channel);
  if (closed) return unexpected(CaptureError::start_failed(name + " panicked"));
  return unexpected(CaptureError::no_answer(name));
}

template <class S>
struct SwapOutcome {
  enum class Kind : std::uint8_t { swapped, kept, stopped };
  Kind kind = Kind::kept;
  S current;  // the source that records from now on (swapped: the new one)
  S old;      // swapped only: the one that recorded before, for the caller to release
};

// Opens another input while `current` keeps recording.
template <class S>
SwapOutcome<S> swap(S current, std::shared_ptr<OpenJob<S>> job, std::chrono::milliseconds deadline,
                    const StopTest& stop) {
  using Kind = typename SwapOutcome<S>::Kind;
  auto channel = restart::spawn_opening<S>("velmor-swap-attempt", std::move(job));
  if (!channel) return {Kind::kept, std::move(current), S{}};
  const auto until = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    bool closed = false;
    auto value = restart::receive<S>(*channel, restart::kSlice, closed);
    if (value) {
      if (*value) return {Kind::swapped, std::move(**value), std::move(current)};
      log::warn(restart::kLog, "capture: the new source did not open, keeping the one that records: {}",
                value->error().text());
      return {Kind::kept, std::move(current), S{}};
    }
    if (closed) return {Kind::kept, std::move(current), S{}};
    if (stop()) {
      restart::give_up<S>(*channel);
      return {Kind::stopped, std::move(current), S{}};
    }
    if (std::chrono::steady_clock::now() >= until) {
      restart::give_up<S>(*channel);
      log::warn(restart::kLog, "capture: the new source did not open in time, keeping the one that records");
      return {Kind::kept, std::move(current), S{}};
    }
  }
}

struct Stopped {};

template <class S>
using RestartOutcome = std::variant<S, RestartFailure, Stopped>;

// Reopens a source that died: spaced attempts within the gate's budget. `first` is the request the
// caller took from the gate with begin().
template <class S>
RestartOutcome<S> restart_source(RestartGate& gate, std::chrono::milliseconds attempt_deadline,
                                 RestartRequest first, std::shared_ptr<OpenJob<S>> job,
                                 const StopTest& stop) {
  RestartRequest request = first;
  for (;;) {
    if (request.step == RestartRequest::Step::give_up) return RestartFailure::BudgetExhausted;
    if (request.step == RestartRequest::Step::superseded) return Stopped{};
    if (wait_until(request.delay, stop)) {
      gate.stop();
      return Stopped{};
    }
    auto channel = restart::spawn_opening<S>("velmor-restart-attempt", job);
    if (channel) {
      const auto until = std::chrono::steady_clock::now() + attempt_deadline;
      bool failed = false;
      while (!failed) {
        bool closed = false;
        auto value = restart::receive<S>(*channel, restart::kSlice, closed);
        if (value) {
          if (*value) {
            if (gate.attempt_opened(request.attempt_id)) return std::move(**value);
            return Stopped{};  // the source is stopping: the new one is released here
          }
          log::warn(restart::kLog, "capture restart attempt failed: {}", value->error().text());
          failed = true;
        } else if (closed) {
          log::warn(restart::kLog, "capture restart attempt failed: restart attempt panicked");
          failed = true;
        } else if (stop()) {
          restart::give_up<S>(*channel);
          gate.stop();
          return Stopped{};
        } else if (std::chrono::steady_clock::now() >= until) {
          restart::give_up<S>(*channel);
          if (gate.attempt_wedged(request.attempt_id)) return RestartFailure::AttemptWedged;
          return Stopped{};
        }
      }
    }
    request = gate.attempt_failed(request.attempt_id);
  }
}

}  // namespace velmor::capture
