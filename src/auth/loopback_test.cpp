#include "auth/loopback.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "platform/fake/fake_socket_owners.h"
#include "util/testing/other_user.h"

namespace velmor::auth::loopback {
namespace {

using namespace std::chrono_literals;

int connect_to(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  return fd;
}

void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string read_all(int fd) {
  std::string out;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

std::string round_trip(std::uint16_t port, std::string_view request) {
  const int fd = connect_to(port);
  send_all(fd, request);
  return read_all(fd);
}

std::string get(std::uint16_t port, std::string_view target, std::string_view extra = "") {
  return round_trip(port, "GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                              std::to_string(port) + "\r\n" + std::string(extra) + "\r\n");
}

std::string status_line(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

// One running serve on a fresh listener with the state "S".
struct Serving {
  std::uint16_t port = 0;
  std::atomic<int> notices{0};
  std::optional<session::CancelSender> cancel;
  std::future<Result<std::string, SignInFailure>> result;

  std::shared_ptr<platform::SocketOwners> owners;

  explicit Serving(std::chrono::milliseconds wait = 20s, formats::Language language = formats::Language::en,
                   Limits limits = {},
                   std::shared_ptr<platform::SocketOwners> socket_owners = platform::system_socket_owners())
      : owners(std::move(socket_owners)) {
    auto listener = bind_listener();
    EXPECT_TRUE(listener) << listener.error();
    port = listener->port;
    auto channel = session::cancel_channel();
    cancel.emplace(std::move(channel.sender));
    result = std::async(std::launch::async, [this, l = std::move(*listener), receiver = channel.receiver,
                                             wait, language, limits]() mutable {
      return serve(
          std::move(l), "S", language, [this](bool wrong) { notices += wrong ? 1 : 0; }, receiver, wait,
          *owners, limits);
    });
  }
  bool still_waiting() { return result.wait_for(100ms) == std::future_status::timeout; }
};

TEST(SignInValues, AreFreshBase64UrlAndTheChallengeIsS256) {
  EXPECT_EQ(code_challenge_of("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  auto a = make_sign_in_values();
  auto b = make_sign_in_values();
  EXPECT_EQ(a.state.size(), 43u);
  EXPECT_EQ(a.code_verifier.size(), 43u);
  EXPECT_EQ(a.code_challenge, code_challenge_of(a.code_verifier));
  EXPECT_NE(a.state, b.state);
  EXPECT_NE(a.state, a.code_verifier);
  EXPECT_EQ(a.state.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
}

TEST(SignInLink, AppendsDeviceLinkAndSetsTheQuery) {
  auto server = *endpoints::Url::parse("https://velmor.example/base?old=1");
  auto link = sign_in_link(server, "S", "C", "http://127.0.0.1:4000/callback", "Amal's PC",
                           formats::Platform::windows);
  EXPECT_EQ(link.path(), "/base/device/link");
  // Byte for byte, escapes in upper case, as the browser gets it.
  const std::string want =
      "state=S&code_challenge=C&code_challenge_method=S256&redirect_uri=http%3A%2F%2F127.0.0.1%3A4000%"
      "2Fcallback&device_name=Amal%27s+PC&platform=windows";
  EXPECT_EQ(link.query(), want);
  EXPECT_EQ(link.text(), "https://velmor.example/base/device/link?" + want);
  EXPECT_EQ(sign_in_link(*endpoints::Url::parse("https://velmor.example/"), "S", "C", "r", "d",
                         formats::Platform::windows)
                .path(),
            "/device/link");
}

TEST(Listener, BindsAnUnprivilegedLoopbackPort) {
  auto listener = bind_listener();
  ASSERT_TRUE(listener) << listener.error();
  EXPECT_GE(listener->port, 1024);
  EXPECT_EQ(redirect_uri(listener->port), "http://127.0.0.1:" + std::to_string(listener->port) + "/callback");
}

TEST(Listener, RedirectsThatKeepTheSignInWaiting) {
  Serving serving;
  const auto port = serving.port;
  struct Case {
    std::string request;
    std::string status;
    std::string page_text;
  };
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  const std::vector<Case> cases = {
      {"GET /callback?state=S&code= HTTP/1.1\r\n" + host + "\r\n", "HTTP/1.1 400 Bad Request", "lang=\"en\""},
      {"GET /Callback?state=S&code=abc HTTP/1.1\r\n" + host + "\r\n", "HTTP/1.1 404 Not Found", "Not found"},
      {"GET /callback/?state=S&code=abc HTTP/1.1\r\n" + host + "\r\n", "HTTP/1.1 404 Not Found", "Not found"},
      {"POST /callback?state=S&code=abc HTTP/1.1\r\n" + host + "\r\n", "HTTP/1.1 404 Not Found", "Not found"},
      {"GET /callback?state=S&code=abc HTTP/1.1\r\nHost: localhost:" + std::to_string(port) + "\r\n\r\n",
       "HTTP/1.1 400 Bad Request", "<p>"},
      {"GET /callback?state=S&code=abc HTTP/1.1\r\nhOsT: 127.0.0.1:1\r\n\r\n", "HTTP/1.1 400 Bad Request",
       "<p>"},
      {"GET /callback?state=T&code=abc HTTP/1.1\r\n" + host + "\r\n", "HTTP/1.1 400 Bad Request", "<p>"},
      {"GET /callback?code=abc HTTP/1.1\r\n" + host + "\r\n", "HTTP/1.1 400 Bad Request", "<p>"},
      {"GET /callback?state=T&state=S&state=T&code=abc HTTP/1.1\r\n" + host + "\r\n",
       "HTTP/1.1 400 Bad Request", "<p>"},
      {"GET /callback?state=S&code=abc HTTP/2\r\n" + host + "\r\n", "", ""},
      {"GET /callback\r\n" + host + "\r\n", "", ""},
  };
  for (const auto& c : cases) {
    const auto answer = round_trip(port, c.request);
    EXPECT_EQ(status_line(answer), c.status) << c.request;
    EXPECT_NE(answer.find(c.page_text), std::string::npos) << c.request;
  }
  EXPECT_TRUE(serving.still_waiting());
  EXPECT_EQ(serving.notices.load(), 3) << "each wrong or missing state is one notice";

  const auto answer = get(port, "/callback?state=T&state=S&code=abc");
  EXPECT_EQ(status_line(answer), "HTTP/1.1 200 OK") << "the last state counts";
  for (const char* header :
       {"Content-Type: text/html; charset=utf-8", "Cache-Control: no-store", "Referrer-Policy: no-referrer",
        "Content-Security-Policy: default-src 'none'", "Connection: close"}) {
    EXPECT_NE(answer.find(std::string("\r\n") + header + "\r\n"), std::string::npos) << header;
  }
  const auto body = answer.substr(answer.find("\r\n\r\n") + 4);
  EXPECT_NE(answer.find("Content-Length: " + std::to_string(body.size()) + "\r\n"), std::string::npos);
  auto result = serving.result.get();
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, "abc");
}

TEST(Listener, ARequestWithoutHostIsAccepted) {
  Serving serving(20s, formats::Language::ar);
  const auto answer = round_trip(serving.port, "GET /callback?code=x%2By+z&state=S HTTP/1.1\r\n\r\n");
  EXPECT_EQ(status_line(answer), "HTTP/1.1 200 OK");
  EXPECT_NE(answer.find("<html lang=\"ar\" dir=\"rtl\">"), std::string::npos);
  EXPECT_EQ(serving.result.get(), "x+y z");
}

TEST(Listener, TheErrorWinsOverTheCode) {
  struct Case {
    std::string query;
    SignInOutcome outcome;
  };
  for (const auto& c : {Case{"code=abc&state=S&error=server_error", SignInOutcome::failed},
                        Case{"state=S&error=access_denied", SignInOutcome::denied}}) {
    Serving serving;
    EXPECT_EQ(status_line(get(serving.port, "/callback?" + c.query)), "HTTP/1.1 200 OK");
    auto result = serving.result.get();
    ASSERT_FALSE(result) << c.query;
    EXPECT_EQ(result.error().outcome, c.outcome) << c.query;
  }
}

TEST(Listener, HeadsSlowlyOrTooLong) {
  // A head limit far above the slow head's pauses, so only an incomplete head meets it.
  Serving serving(20s, formats::Language::en, Limits{3'000ms, 5'000ms, 128});
  const auto port = serving.port;
  // An oversized head without its end is cut off without an answer.
  EXPECT_EQ(round_trip(port, std::string(16'385, 'a')), "");

  // Both at once: one completes in pieces, the other never does and is closed without an answer.
  const int stalled = connect_to(port);
  send_all(stalled, "GET /callback?state=S&code=late HTTP/1.1\r\n");
  auto incomplete = std::async(std::launch::async, [stalled] { return read_all(stalled); });
  const int slow = connect_to(port);
  const std::string request =
      "GET /callback?state=S&code=slow HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
  for (std::size_t i = 0; i < 4; ++i) {
    const std::size_t from = i * request.size() / 4, to = (i + 1) * request.size() / 4;
    send_all(slow, std::string_view(request).substr(from, to - from));
    std::this_thread::sleep_for(i < 3 ? 100ms : 0ms);
  }
  EXPECT_EQ(status_line(read_all(slow)), "HTTP/1.1 200 OK");
  EXPECT_EQ(incomplete.get(), "") << "an incomplete head gets no answer";
  EXPECT_EQ(serving.result.get(), "slow");
}

TEST(Listener, ConnectionsBeyondTheHandlerLimitAreClosedAtOnce) {
  Serving serving(20s, formats::Language::en, Limits{5'000ms, 5'000ms, 2});
  // The listener takes connections in the order they were made, so these two hold both handlers
  // (they send nothing) by the time it takes the third.
  const int first = connect_to(serving.port);
  const int second = connect_to(serving.port);
  // Closed without an answer: a call held back until a handler is free would be answered.
  EXPECT_EQ(get(serving.port, "/callback?state=S&code=abc"), "");
  ::close(first);
  ::close(second);
  // A handler is free once it has seen its connection end; until then a call is closed at once.
  std::string answer;
  for (const auto until = std::chrono::steady_clock::now() + 60s;
       (answer = get(serving.port, "/callback?state=S&code=abc")).empty() &&
       std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(status_line(answer), "HTTP/1.1 200 OK");
  EXPECT_EQ(serving.result.get(), "abc");
}

std::uint16_t own_port(int fd) {
  sockaddr_in address{};
  socklen_t size = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  return ntohs(address.sin_port);
}

TEST(Listener, OnlyConnectionsOfThisUserAreServed) {
  std::atomic<int> answer{0};  // 0: this user, 1: another user, 2: not in the table
  std::mutex mutex;
  platform::TcpEnds asked;
  auto owners = std::make_shared<platform::fake::FakeSocketOwners>([&](const platform::TcpEnds& ends) {
    std::lock_guard lock(mutex);
    asked = ends;
    const int which = answer.load();
    return which == 0   ? std::optional<uid_t>(::geteuid())
           : which == 1 ? std::optional<uid_t>(::geteuid() + 1)
                        : std::nullopt;
  });
  Serving serving(20s, formats::Language::en, Limits{}, owners);
  for (int stranger : {1, 2}) {
    answer = stranger;
    // A right code and a wrong state alike: closed unanswered, with no notice and no result.
    EXPECT_EQ(get(serving.port, "/callback?state=S&code=evil"), "") << stranger;
    EXPECT_EQ(get(serving.port, "/callback?state=T&code=evil"), "") << stranger;
  }
  EXPECT_TRUE(serving.still_waiting());
  EXPECT_EQ(serving.notices.load(), 0);

  answer = 0;
  const int fd = connect_to(serving.port);
  const auto client_port = own_port(fd);
  send_all(fd, "GET /callback?state=S&code=abc HTTP/1.1\r\n\r\n");
  EXPECT_EQ(status_line(read_all(fd)), "HTTP/1.1 200 OK");
  EXPECT_EQ(serving.result.get(), "abc");
  std::lock_guard lock(mutex);
  // The socket asked about is the browser's: its own end is the client port, its peer the listener.
  EXPECT_EQ(asked.local_address, INADDR_LOOPBACK);
  EXPECT_EQ(asked.local_port, client_port);
  EXPECT_EQ(asked.remote_address, INADDR_LOOPBACK);
  EXPECT_EQ(asked.remote_port, serving.port);
}

// Another local user holds more silent connections than there are handlers: they are closed
// as they come, and the browser's redirect is still served.
TEST(Listener, AnotherUsersFloodLeavesTheHandlersFree) {
  if (!velmor::testing::can_run_as_other_user()) GTEST_SKIP() << "needs root and setpriv";
  Serving serving;
  velmor::testing::OtherUser flood({"/bin/bash", "-c",
                                    "for i in $(seq 140); do exec {fd}<>/dev/tcp/127.0.0.1/" +
                                        std::to_string(serving.port) +
                                        " || exit 1; done; echo held; sleep 60"});
  ASSERT_TRUE(flood.started());
  ASSERT_EQ(flood.read_line(), "held");
  EXPECT_EQ(status_line(get(serving.port, "/callback?state=S&code=abc")), "HTTP/1.1 200 OK");
  EXPECT_EQ(serving.result.get(), "abc");
}

TEST(Listener, CancelAndTimeOutEndTheWait) {
  {
    Serving serving;
    serving.cancel.reset();
    auto result = serving.result.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().outcome, SignInOutcome::cancelled);
  }
  {
    Serving serving(200ms);
    auto result = serving.result.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(outcome_text(result.error().outcome), "timed_out");
  }
}

}  // namespace
}  // namespace velmor::auth::loopback
