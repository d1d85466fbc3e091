#pragma once
#include <pulse/pulseaudio.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "util/result.h"

namespace velmor::platform {

// The program's one event thread for the sound server, "velmor-pulse": every connection runs on
// it, so one wake-up serves every stream and watch. It lives while any connection does.
struct PulseLoop;

// One client connection to the sound server on the shared event thread. Callbacks run on that
// thread with the loop's lock held; everything else takes the lock (Lock) first. A callback never
// takes the lock nor waits for an answer: the thread that would give it is the one it runs on.
class PulseConnection {
 public:
  static Result<std::unique_ptr<PulseConnection>, std::string> open(const std::string& client_name);
  ~PulseConnection();

  pa_threaded_mainloop* loop() const { return loop_; }
  pa_context* context() const { return context_; }
  bool ready() const;  // call with the lock held
  // The same answer without the lock, from any thread: for a reader that asks on every packet and
  // would otherwise contend with the event thread for the lock.
  bool connected() const { return connected_.load(); }
  std::string last_error() const;  // call with the lock held

  // Keeps the connection across restarts of the sound server: once it fails, a new one is tried
  // every `retry` on the event thread, and `on_return` runs there (lock held) each time one is
  // ready again. The context changes then: callers take context() afresh. Call with the lock held.
  void follow_server(std::function<void()> on_return,
                     std::chrono::milliseconds retry = std::chrono::milliseconds(500));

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
  static void on_state(pa_context* context, void* userdata);
  static void on_retry(pa_mainloop_api* api, pa_time_event* event, const struct timeval*, void* userdata);
  // A new context, connecting; false when even the attempt could not be made.
  bool connect_context();
  void schedule_retry();

  std::shared_ptr<PulseLoop> shared_;
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  std::string client_name_;
  std::function<void()> on_return_;
  std::chrono::milliseconds retry_{500};
  pa_time_event* retry_event_ = nullptr;
  bool closing_ = false;
  std::atomic<bool> connected_{false};  // the current context is ready
};

// Runs `run` once on the event thread after the callbacks of the current wake-up, however often
// they asked for it: the server hands over one fragment of a stream in several blocks, each in a
// callback of its own, and whoever waits for the sound should hear of it once, when all of it is
// there. Made and dropped with the connection's lock held, before the connection goes.
class PulseBatch {
 public:
  PulseBatch(PulseConnection& connection, std::function<void()> run);
  ~PulseBatch();
  PulseBatch(const PulseBatch&) = delete;
  PulseBatch& operator=(const PulseBatch&) = delete;

  // On the event thread.
  void request();

 private:
  static void on_due(pa_mainloop_api* api, pa_defer_event* event, void* userdata);

  pa_mainloop_api* api_;
  pa_defer_event* event_ = nullptr;
  std::function<void()> run_;
};

}  // namespace velmor::platform
