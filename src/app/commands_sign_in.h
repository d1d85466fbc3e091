#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "endpoints/url.h"
#include "firstrun/level_test.h"
#include "ipc/dispatcher.h"
#include "paths/paths.h"
#include "permissions/permissions.h"
#include "platform/socket_owners.h"
#include "platform/webview.h"
#include "runtime/commands.h"
#include "util/clock.h"
#include "util/result.h"

namespace velmor::runtime {
class RuntimeHandle;
}

// The sign-in, first-run and permission commands.
namespace velmor::app {

// The web application the program signs in to, as set-up chose it.
struct ServerAddress {
  endpoints::Url url;
};

// What these bodies use of the system; tests hand in their own.
struct SignInParts {
  // The server's health check; blocks at most its client's 6 s.
  std::function<bool(const endpoints::Url& address)> healthy;
  // The user's browser, given the address as one argument.
  std::function<Result<void, std::string>(const std::string& url)> open_url;
  std::chrono::milliseconds browser_wait{600'000};
  paths::Environment env = paths::process_environment();
  std::shared_ptr<const Clock> clock = SystemClock::shared();
  std::shared_ptr<const permissions::Permissions> permissions = std::make_shared<permissions::Permissions>();
  // Who opened each connection to the sign-in listener.
  std::shared_ptr<platform::SocketOwners> owners = platform::system_socket_owners();

  // The test's own pair of sources, built on the test's thread.
  std::function<firstrun::TestSources(platform::Desktop&)> test_sources;
  std::function<Result<std::string, std::string>()> chime_path;
  // Empty: paplay.
  firstrun::TestSound::Player player;
  std::uint32_t test_seconds = 10;
  // The test takes 10 s, the controller's gate up to 3 s more; past this the command gives up on
  // the test's thread so that a source that never opens cannot hold every later test.
  std::chrono::milliseconds test_answer_limit{16'000};
  // Empty: a real sleep on `clock`.
  std::function<void(std::uint64_t mono_ms)> sleep_until;
  // Empty: runtime::update_gate.
  std::function<runtime::GateAnswer(runtime::RuntimeHandle&)> gate;
};

// Over the real system: the health client with 6 s, GIO, PulseAudio through the capture services
// that set-up registered, paplay and resources/test-chime.wav.
SignInParts system_sign_in_parts();

void give_sign_in_bodies(ipc::Dispatcher& dispatcher, SignInParts parts);

// "sign-in-notice" to every window, with its Info line.
void notify_sign_in(platform::Desktop& desktop, bool wrong_state);

}  // namespace velmor::app
