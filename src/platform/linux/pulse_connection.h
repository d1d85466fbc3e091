#pragma once
#include <pulse/pulseaudio.h>

#include <memory>
#include <string>

#include "util/result.h"

namespace velmor::platform {

// One client connection to the sound server with its own event thread. Callbacks run on that
// thread with the connection's lock held; everything else takes the lock (Lock) first.
class PulseConnection {
 public:
  static Result<std::unique_ptr<PulseConnection>, std::string> open(const std::string& client_name);
  ~PulseConnection();

  pa_threaded_mainloop* loop() const { return loop_; }
  pa_context* context() const { return context_; }
  bool ready() const;              // call with the lock held
  std::string last_error() const;  // call with the lock held

  // Waits (lock held) until `op` is done or cancelled, then releases it; false when cancelled.
  bool finish(pa_operation* op);
  void signal() { pa_threaded_mainloop_signal(loop_, 0); }

  class Lock {
   public:
    explicit Lock(const PulseConnection& c) : loop_(c.loop_) { pa_threaded_mainloop_lock(loop_); }
    ~Lock() { pa_threaded_mainloop_unlock(loop_); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    pa_threaded_mainloop* loop_;
  };

 private:
  PulseConnection() = default;
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
};

}  // namespace velmor::platform
