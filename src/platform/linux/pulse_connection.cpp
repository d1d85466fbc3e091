#include "platform/linux/pulse_connection.h"

#include <mutex>

namespace velmor::platform {

struct PulseLoop {
  PulseLoop() = default;
  PulseLoop(const PulseLoop&) = delete;
  PulseLoop& operator=(const PulseLoop&) = delete;
  ~PulseLoop() {
    if (!loop) return;
    pa_threaded_mainloop_stop(loop);
    pa_threaded_mainloop_free(loop);
  }
  pa_threaded_mainloop* loop = nullptr;
};

namespace {

// The running loop, or a new one when none runs.
Result<std::shared_ptr<PulseLoop>, std::string> shared_loop() {
  static std::mutex mutex;
  static std::weak_ptr<PulseLoop> running;
  std::lock_guard guard(mutex);
  if (auto loop = running.lock()) return loop;
  auto loop = std::make_shared<PulseLoop>();
  loop->loop = pa_threaded_mainloop_new();
  if (!loop->loop) return unexpected(std::string("no event loop for the sound server"));
  // Named before it starts: named later, the name would go to the calling thread instead.
  pa_threaded_mainloop_set_name(loop->loop, "velmor-pulse");
  if (pa_threaded_mainloop_start(loop->loop) < 0) {
    pa_threaded_mainloop_free(loop->loop);
    loop->loop = nullptr;
    return unexpected(std::string("the sound server's event thread did not start"));
  }
  running = loop;
  return loop;
}

}  // namespace

void PulseConnection::on_state(pa_context* context, void* userdata) {
  auto* self = static_cast<PulseConnection*>(userdata);
  pa_threaded_mainloop_signal(self->loop_, 0);
  if (context != self->context_) return;
  const auto state = pa_context_get_state(context);
  self->connected_.store(state == PA_CONTEXT_READY);
  if (!self->on_return_ || self->closing_) return;
  if (state == PA_CONTEXT_READY) {
    self->on_return_();
  } else if (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) {
    self->schedule_retry();
  }
}

void PulseConnection::schedule_retry() {
  if (retry_event_ || closing_) return;
  auto* api = pa_threaded_mainloop_get_api(loop_);
  struct timeval at;
  pa_gettimeofday(&at);
  pa_timeval_add(&at, static_cast<pa_usec_t>(retry_.count()) * PA_USEC_PER_MSEC);
  retry_event_ = api->time_new(api, &at, on_retry, this);
}

void PulseConnection::on_retry(pa_mainloop_api* api, pa_time_event* event, const struct timeval*,
                               void* userdata) {
  auto* self = static_cast<PulseConnection*>(userdata);
  api->time_free(event);
  self->retry_event_ = nullptr;
  if (self->closing_) return;
  // The failed context is let go here, outside its own callback.
  if (self->context_) {
    pa_context_set_state_callback(self->context_, nullptr, nullptr);
    pa_context_set_subscribe_callback(self->context_, nullptr, nullptr);
    pa_context_disconnect(self->context_);
    pa_context_unref(self->context_);
    self->context_ = nullptr;
  }
  if (!self->connect_context()) self->schedule_retry();
}

bool PulseConnection::connect_context() {
  context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), client_name_.c_str());
  if (!context_) return false;
  pa_context_set_state_callback(context_, on_state, this);
  // A refused connection also fails the context, whose state change asks for the next try.
  return pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0;
}

void PulseConnection::follow_server(std::function<void()> on_return, std::chrono::milliseconds retry) {
  on_return_ = std::move(on_return);
  retry_ = retry;
  if (context_ && !PA_CONTEXT_IS_GOOD(pa_context_get_state(context_))) schedule_retry();
}

Result<std::unique_ptr<PulseConnection>, std::string> PulseConnection::open(const std::string& client_name) {
  std::unique_ptr<PulseConnection> connection(new PulseConnection());
  connection->client_name_ = client_name;
  connection->shared_ = TRY(shared_loop());
  connection->loop_ = connection->shared_->loop;
  Lock lock(*connection);
  connection->context_ = pa_context_new(pa_threaded_mainloop_get_api(connection->loop_), client_name.c_str());
  if (!connection->context_) return unexpected(std::string("no sound server context"));
  pa_context_set_state_callback(connection->context_, on_state, connection.get());
  if (pa_context_connect(connection->context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    return unexpected(std::string(pa_strerror(pa_context_errno(connection->context_))));
  }
  for (;;) {
    const auto state = pa_context_get_state(connection->context_);
    if (state == PA_CONTEXT_READY) break;
    if (!PA_CONTEXT_IS_GOOD(state)) return unexpected(connection->last_error());
    pa_threaded_mainloop_wait(connection->loop_);
  }
  return connection;
}

PulseConnection::~PulseConnection() {
  if (loop_) {
    // Under the loop's lock: once it is released, no callback of this connection runs again.
    Lock lock(*this);
    closing_ = true;
    if (retry_event_) {
      pa_threaded_mainloop_get_api(loop_)->time_free(retry_event_);
      retry_event_ = nullptr;
    }
    if (context_) {
      pa_context_set_state_callback(context_, nullptr, nullptr);
      pa_context_set_subscribe_callback(context_, nullptr, nullptr);
      pa_context_disconnect(context_);
      pa_context_unref(context_);
      context_ = nullptr;
    }
  }
  shared_.reset();  // the last connection stops the event thread
}

bool PulseConnection::ready() const { return context_ && pa_context_get_state(context_) == PA_CONTEXT_READY; }

std::string PulseConnection::last_error() const {
  const int error = context_ ? pa_context_errno(context_) : 0;
  return error == 0 ? std::string("the sound server connection ended") : std::string(pa_strerror(error));
}

bool PulseConnection::finish(pa_operation* op) {
  if (!op) return false;
  while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(loop_);
  const bool done = pa_operation_get_state(op) == PA_OPERATION_DONE;
  pa_operation_unref(op);
  return done;
}

PulseBatch::PulseBatch(PulseConnection& connection, std::function<void()> run)
    : api_(pa_threaded_mainloop_get_api(connection.loop())), run_(std::move(run)) {
  event_ = api_->defer_new(api_, on_due, this);
  if (event_) api_->defer_enable(event_, 0);
}

PulseBatch::~PulseBatch() {
  if (event_) api_->defer_free(event_);
}

void PulseBatch::request() {
  // Without the event (the loop had no memory for it) each request is answered at once.
  if (event_) {
    api_->defer_enable(event_, 1);
  } else {
    run_();
  }
}

void PulseBatch::on_due(pa_mainloop_api* api, pa_defer_event* event, void* userdata) {
  api->defer_enable(event, 0);
  static_cast<PulseBatch*>(userdata)->run_();
}

}  // namespace velmor::platform
