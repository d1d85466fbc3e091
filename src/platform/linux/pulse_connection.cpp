#include "platform/linux/pulse_connection.h"

namespace velmor::platform {
namespace {

void on_context_state(pa_context*, void* userdata) {
  pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(userdata), 0);
}

}  // namespace

Result<std::unique_ptr<PulseConnection>, std::string> PulseConnection::open(const std::string& client_name) {
  std::unique_ptr<PulseConnection> connection(new PulseConnection());
  connection->loop_ = pa_threaded_mainloop_new();
  if (!connection->loop_) return unexpected(std::string("no event loop for the sound server"));
  connection->context_ = pa_context_new(pa_threaded_mainloop_get_api(connection->loop_), client_name.c_str());
  if (!connection->context_) return unexpected(std::string("no sound server context"));
  pa_context_set_state_callback(connection->context_, on_context_state, connection->loop_);
  if (pa_context_connect(connection->context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    return unexpected(std::string(pa_strerror(pa_context_errno(connection->context_))));
  }
  if (pa_threaded_mainloop_start(connection->loop_) < 0) {
    return unexpected(std::string("the sound server's event thread did not start"));
  }
  pa_threaded_mainloop_set_name(connection->loop_, "velmor-pulse");
  Lock lock(*connection);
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
    pa_threaded_mainloop_lock(loop_);
    if (context_) {
      pa_context_set_state_callback(context_, nullptr, nullptr);
      pa_context_set_subscribe_callback(context_, nullptr, nullptr);
      pa_context_disconnect(context_);
    }
    pa_threaded_mainloop_unlock(loop_);
    pa_threaded_mainloop_stop(loop_);
  }
  if (context_) pa_context_unref(context_);
  if (loop_) pa_threaded_mainloop_free(loop_);
}

bool PulseConnection::ready() const { return pa_context_get_state(context_) == PA_CONTEXT_READY; }

std::string PulseConnection::last_error() const {
  const int error = pa_context_errno(context_);
  return error == 0 ? std::string("the sound server connection ended") : std::string(pa_strerror(error));
}

bool PulseConnection::finish(pa_operation* op) {
  if (!op) return false;
  while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(loop_);
  const bool done = pa_operation_get_state(op) == PA_OPERATION_DONE;
  pa_operation_unref(op);
  return done;
}

}  // namespace velmor::platform
