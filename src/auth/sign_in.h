#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "auth/loopback.h"
#include "auth/session.h"
#include "endpoints/url.h"
#include "platform/socket_owners.h"

// The browser sign-in from start to the stored tokens, as the sign-in command runs it.
namespace velmor::auth::sign_in {

struct Steps {
  endpoints::Url server;
  // The server's health check; blocks at most its own limit.
  std::function<bool()> healthy;
  // Has the system browser open the link; a failure is only logged by the caller.
  std::function<void(const endpoints::Url&)> open_browser;
  // true: a redirect with a wrong state; false: the browser was opened.
  loopback::Notice notice;
  std::chrono::milliseconds wait{600'000};
  loopback::Limits limits;
  // Who opened each connection to the listener: only the user's own connections are served.
  std::shared_ptr<platform::SocketOwners> owners = platform::system_socket_owners();
};

// Blocks until signed in or ended; the failure's outcome text is what the command reports.
Result<session::SignedInAccount, loopback::SignInFailure> run(session::Session& session,
                                                              std::string_view locale, const Steps& steps);

}  // namespace velmor::auth::sign_in
