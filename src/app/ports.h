#pragma once
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "util/result.h"
#include "util/sync.h"

namespace velmor::transcribe {
class Transcriber;
}

// What the shell needs of its neighbours. Set-up puts each one that exists into the framework's
// state store, under these types; the shell looks them up each time and does without the absent.
namespace velmor::app {

// The preferences of this computer, read under their lock.
class PrefsPort {
 public:
  virtual ~PrefsPort() = default;
  virtual Result<bool, std::string> first_run_done() = 0;
  // "system", "light" or "dark".
  virtual Result<std::string, std::string> appearance() = 0;
};

// The sign-in `Session`.
class SessionPort {
 public:
  virtual ~SessionPort() = default;
  virtual bool signed_in() = 0;
  // Cancels a pending browser sign-in; nothing when none waits.
  virtual void cancel_sign_in() = 0;
};

// The remembered account.
class AccountPort {
 public:
  virtual ~AccountPort() = default;
  virtual bool has_account() = 0;
};

// On-device transcription.
class TranscriptionPort {
 public:
  virtual ~TranscriptionPort() = default;
  virtual void stop_work() = 0;
  // After stop_work: waits at most `timeout` for the worker to give up its pass or check and
  // clear what it marked for a crash; true when it did. A check cut short there runs again at the
  // next start instead of counting as one that ended the program.
  virtual bool wait_stopped(std::chrono::milliseconds /*timeout*/) { return true; }
  // Raised while the worker runs a job or a check; the updater does not install meanwhile.
  // Empty without a worker.
  virtual std::shared_ptr<const std::atomic<bool>> worker_busy() const { return nullptr; }
  // The updater's hold: while it answers true the worker starts no model check.
  virtual void set_install_hold(std::function<bool()> /*holding*/) {}
  // The transcription object the processing commands act on.
  virtual std::shared_ptr<transcribe::Transcriber> transcriber() { return nullptr; }
  // One download of the program's own model, run to its end; the processing commands call it on
  // a task thread of its own after their answer is decided.
  virtual void download_model() {}
};

// The recording controller, as the exit path reaches it.
class ControllerPort {
 public:
  virtual ~ControllerPort() = default;
  virtual std::uint64_t mono_ms() = 0;
  // Sends the user's Stop at `mono_ms`; the sender logs its own failure.
  virtual void send_stop(std::uint64_t mono_ms) = 0;
  // Asks for a barrier; true when the controller answered within `timeout`.
  virtual bool barrier(std::chrono::milliseconds timeout) = 0;
};

// Rung by a successful browser sign-in (and a resumed one): the settings refresh reads at once.
struct SettingsRefreshNotice : Notify {};

// One first-run test at a time, for every window: set while a test runs.
struct FirstRunTestState {
  std::atomic<bool> running{false};
};

}  // namespace velmor::app
