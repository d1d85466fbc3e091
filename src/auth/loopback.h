#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "auth/session.h"
#include "endpoints/url.h"
#include "formats/enums.h"
#include "platform/socket_owners.h"
#include "util/result.h"

// The browser sign-in: the one-time PKCE values, the sign-in link, and the listener on
// 127.0.0.1 that takes the browser's redirect to "/callback".
namespace velmor::auth::loopback {

enum class SignInOutcome { denied, timed_out, cancelled, failed, unreachable, finish_unreachable, listener };
std::string_view outcome_text(SignInOutcome outcome);

struct SignInFailure {
  SignInOutcome outcome = SignInOutcome::failed;
  std::string message;  // for listener and failed
  // The code was exchanged, so the account signed in before was signed out on the way.
  bool earlier_signed_out = false;
};

// The one-time values of one sign-in; the verifier never leaves this computer but in the code
// exchange, and none of them is ever logged.
struct SignInValues {
  std::string state;
  std::string code_verifier;
  std::string code_challenge;
};
SignInValues make_sign_in_values();
// base64url without padding of the SHA-256 of the verifier's characters.
std::string code_challenge_of(std::string_view verifier);

// An owned socket.
class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket();
  int fd() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

struct BoundListener {
  Socket socket;
  std::uint16_t port = 0;
};
// A non-blocking listener on 127.0.0.1 on a port the system picks, never below 1024.
Result<BoundListener, std::string> bind_listener();

std::string redirect_uri(std::uint16_t port);

endpoints::Url sign_in_link(const endpoints::Url& server, std::string_view state,
                            std::string_view code_challenge, std::string_view redirect_uri,
                            std::string_view device_name, formats::Platform platform);

struct CallbackRequest {
  std::string method;
  std::string path;
  std::optional<std::string> query;
  std::optional<std::string> host;
};

inline constexpr std::size_t kMaxHeadBytes = 16'384;

struct Limits {
  std::chrono::milliseconds head{5'000};
  std::chrono::milliseconds write{5'000};
  std::size_t max_handlers = 128;
};

// The head of one request, or none when it is incomplete within the limit, too long, not UTF-8
// or not HTTP/1.x.
std::optional<CallbackRequest> read_request_head(int fd, std::chrono::milliseconds limit);
bool write_response(int fd, std::uint16_t status, std::string_view reason, std::string_view body,
                    std::chrono::milliseconds limit);

// application/x-www-form-urlencoded pairs; a later pair with the same key wins in callers.
std::vector<std::pair<std::string, std::string>> decode_form(std::string_view query);

using Notice = std::function<void(bool wrong_state)>;

// Waits up to `wait` for a usable redirect; the code, or why there is none. Only connections
// that `owners` says this process's user opened are served: every local user can reach the
// port, and the link that names it is no secret on this computer (a browser's command line is
// open to all), so any other connection is closed at once, unanswered and uncounted.
Result<std::string, SignInFailure> serve(BoundListener listener, std::string expected_state,
                                         formats::Language page_language, Notice notice,
                                         session::CancelReceiver cancel, std::chrono::milliseconds wait,
                                         platform::SocketOwners& owners, Limits limits = {});

}  // namespace velmor::auth::loopback
