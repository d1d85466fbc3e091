// The injected answers that stand in for a route: errors, dropped and slow bodies, redirects.
#include <httplib.h>

#include <thread>

#include "tools/devserver/state.h"

namespace velmor::devserver {

std::optional<Fault> DevServer::State::take_fault(const httplib::Request& req) {
  std::lock_guard lock(mutex);
  for (auto it = faults.begin(); it != faults.end(); ++it) {
    if (!it->method.empty() && it->method != req.method) continue;
    if (!it->path.empty() && req.path.find(it->path) == std::string::npos) continue;
    Fault fault = *it;
    if (it->times > 0 && --it->times == 0) faults.erase(it);
    return fault;
  }
  return std::nullopt;
}

void DevServer::State::serve_fault(const Fault& fault, httplib::Response& res) {
  switch (fault.kind) {
    case Fault::Kind::token_expired:
      send_error(res, 401, "token_expired", "the access token has expired");
      return;
    case Fault::Kind::error: {
      if (fault.code.empty()) {
        res.status = fault.status;
        res.set_content(fault.body, fault.content_type);
        return;
      }
      Json details = nullptr;
      if (fault.retry_after) details = Json{{"retryAfter", *fault.retry_after}};
      send_error(res, fault.status, fault.code, fault.message, details);
      return;
    }
    case Fault::Kind::redirect:
      res.status = fault.status;
      res.set_header("Location", fault.location);
      return;
    case Fault::Kind::drop: {
      res.status = fault.status == 500 ? 200 : fault.status;
      const std::size_t length = fault.announce.value_or(1024);
      res.set_content_provider(length, fault.content_type,
                               [](std::size_t, std::size_t, httplib::DataSink&) { return false; });
      return;
    }
    case Fault::Kind::slow:
    case Fault::Kind::answer: {
      res.status = fault.kind == Fault::Kind::slow && fault.status == 500 ? 200 : fault.status;
      auto body = std::make_shared<std::string>(fault.body);
      const int delay = fault.delay_ms;
      const std::size_t step = fault.kind == Fault::Kind::slow ? 1 : 64 * 1024;
      auto writer = [this, body, delay, step](std::size_t offset, httplib::DataSink& sink) {
        if (delay > 0) {
          for (int waited = 0; waited < delay && !stopping; waited += 10)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (stopping) return false;
        if (offset >= body->size()) return false;  // announced more than there is: stall, then close
        const std::size_t n = std::min(step, body->size() - offset);
        return sink.write(body->data() + offset, n);
      };
      if (fault.chunked) {
        res.set_chunked_content_provider(fault.content_type,
                                         [body, writer](std::size_t offset, httplib::DataSink& sink) {
                                           if (offset >= body->size()) {
                                             sink.done();
                                             return true;
                                           }
                                           return writer(offset, sink);
                                         });
      } else {
        const std::size_t length = fault.announce.value_or(body->size());
        res.set_content_provider(
            length, fault.content_type,
            [this, body, writer, length](std::size_t offset, std::size_t, httplib::DataSink& sink) {
              if (offset >= body->size() && length > body->size()) {
                while (!stopping) std::this_thread::sleep_for(std::chrono::milliseconds(10));
                return false;
              }
              return writer(offset, sink);
            });
      }
      return;
    }
  }
}

}  // namespace velmor::devserver
