#include "auth/loopback.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <list>
#include <mutex>
#include <set>
#include <thread>

#include "locale/locale.h"
#include "util/log.h"
#include "util/sync.h"
#include "util/utf8.h"

namespace velmor::auth::loopback {
namespace {

using Clock = std::chrono::steady_clock;
constexpr log::Target kLog{"velmor_desktop_lib::auth::loopback"};

std::string errno_text(int error) { return std::strerror(error); }

std::string base64url(const unsigned char* bytes, std::size_t size) {
  std::string out(sodium_base64_encoded_len(size, sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes, size, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  out.resize(std::strlen(out.c_str()));
  return out;
}

std::string random_value() {
  unsigned char bytes[32];
  randombytes_buf(bytes, sizeof bytes);
  auto text = base64url(bytes, sizeof bytes);
  sodium_memzero(bytes, sizeof bytes);
  return text;
}

int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1'000'000));
}

// Waits for the socket to be ready; false at the deadline or on failure.
bool wait_ready(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    const int left = remaining_ms(deadline);
    if (left == 0) return false;
    pollfd p{fd, events, 0};
    const int ready = ::poll(&p, 1, left);
    if (ready > 0) return true;
    if (ready == 0) return false;
    if (errno != EINTR) return false;
  }
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string decode_form_part(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
               hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

struct ListenerState {
  std::string expected_host;
  std::string expected_state;
  bool arabic = false;
  Notice notice;
  Limits limits;
  Channel<Result<std::string, SignInFailure>> results;

  std::mutex mutex;
  std::set<int> open;  // connections still being handled, so that the end of serving can cut them
  bool ended = false;
};

void close_connection(ListenerState& state, int fd) {
  std::lock_guard lock(state.mutex);
  state.open.erase(fd);
  ::close(fd);
}

void handle_request(int fd, ListenerState& state) {
  std::optional<Result<std::string, SignInFailure>> result;
  bool wrong_state = false;
  auto page = [&](const char* key) { return locale::sign_in_page(state.arabic, key); };

  auto head = read_request_head(fd, state.limits.head);
  if (head) {
    if (head->method != "GET" || head->path != "/callback") {
      write_response(
          fd, 404, "Not Found",
          "<!doctype html><html><head><meta charset=\"utf-8\"><title>Velmor</title></head><body>Not "
          "found</body></html>",
          state.limits.write);
    } else if (head->host && *head->host != state.expected_host) {
      write_response(fd, 400, "Bad Request", page("auth.callback.invalid"), state.limits.write);
    } else {
      std::optional<std::string> code, got_state, error;
      for (auto& [key, value] : decode_form(head->query.value_or(""))) {
        if (key == "code")
          code = std::move(value);
        else if (key == "state")
          got_state = std::move(value);
        else if (key == "error")
          error = std::move(value);
      }
      if (!got_state || *got_state != state.expected_state) {
        write_response(fd, 400, "Bad Request", page("auth.callback.invalid"), state.limits.write);
        wrong_state = true;
      } else if (error) {
        if (*error == "access_denied") {
          write_response(fd, 200, "OK", page("auth.callback.cancelled"), state.limits.write);
          result = unexpected(SignInFailure{SignInOutcome::denied, {}});
        } else {
          write_response(fd, 200, "OK", page("auth.callback.failed"), state.limits.write);
          result = unexpected(SignInFailure{SignInOutcome::failed, "the sign-in page reported an error"});
        }
      } else if (code && !code->empty()) {
        write_response(fd, 200, "OK", page("auth.callback.done"), state.limits.write);
        result = std::move(*code);
      } else {
        write_response(fd, 400, "Bad Request", page("auth.callback.invalid"), state.limits.write);
      }
    }
  }
  close_connection(state, fd);
  if (wrong_state && state.notice) state.notice(true);
  if (result) state.results.try_send(std::move(*result));
}

}  // namespace

std::string_view outcome_text(SignInOutcome outcome) {
  switch (outcome) {
    case SignInOutcome::denied:
      return "denied";
    case SignInOutcome::timed_out:
      return "timed_out";
    case SignInOutcome::cancelled:
      return "cancelled";
    case SignInOutcome::failed:
      return "failed";
    case SignInOutcome::unreachable:
      return "unreachable";
    case SignInOutcome::finish_unreachable:
      return "finish_unreachable";
    case SignInOutcome::listener:
      return "listener";
  }
  return "failed";
}

std::string code_challenge_of(std::string_view verifier) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size());
  return base64url(digest, sizeof digest);
}

SignInValues make_sign_in_values() {
  if (sodium_init() < 0) std::abort();  // no random source: nothing about a sign-in can be trusted
  SignInValues values;
  values.state = random_value();
  values.code_verifier = random_value();
  values.code_challenge = code_challenge_of(values.code_verifier);
  return values;
}

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Socket::~Socket() {
  if (fd_ >= 0) ::close(fd_);
}

Result<BoundListener, std::string> bind_listener() {
  std::uint16_t last = 0;
  for (int attempt = 0; attempt < 64; ++attempt) {
    Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket) return unexpected(errno_text(errno));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    if (::bind(socket.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(socket.fd(), SOMAXCONN) != 0) {
      return unexpected(errno_text(errno));
    }
    socklen_t size = sizeof address;
    if (::getsockname(socket.fd(), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      return unexpected(errno_text(errno));
    }
    const std::uint16_t port = ntohs(address.sin_port);
    if (port >= 1024) {
      const int flags = ::fcntl(socket.fd(), F_GETFL);
      if (flags < 0 || ::fcntl(socket.fd(), F_SETFL, flags | O_NONBLOCK) != 0)
        return unexpected(errno_text(errno));
      return BoundListener{std::move(socket), port};
    }
    last = port;
  }
  return unexpected("no unprivileged port (Some(" + std::to_string(last) + "))");
}

std::string redirect_uri(std::uint16_t port) {
  return "http://127.0.0.1:" + std::to_string(port) + "/callback";
}

endpoints::Url sign_in_link(const endpoints::Url& server, std::string_view state,
                            std::string_view code_challenge, std::string_view redirect,
                            std::string_view device_name, formats::Platform platform) {
  return server.with_segments({"device", "link"})
      .with_query({{"state", std::string(state)},
                   {"code_challenge", std::string(code_challenge)},
                   {"code_challenge_method", "S256"},
                   {"redirect_uri", std::string(redirect)},
                   {"device_name", std::string(device_name)},
                   {"platform", platform == formats::Platform::mac ? "mac" : "windows"}});
}

std::vector<std::pair<std::string, std::string>> decode_form(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  std::size_t start = 0;
  while (start <= query.size()) {
    std::size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    const std::string_view part = query.substr(start, end - start);
    if (!part.empty()) {
      const std::size_t eq = part.find('=');
      if (eq == std::string_view::npos) {
        pairs.emplace_back(decode_form_part(part), std::string());
      } else {
        pairs.emplace_back(decode_form_part(part.substr(0, eq)), decode_form_part(part.substr(eq + 1)));
      }
    }
    start = end + 1;
  }
  return pairs;
}

std::optional<CallbackRequest> read_request_head(int fd, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  std::string collected;
  char buffer[2048];
  for (;;) {
    if (!wait_ready(fd, POLLIN, deadline)) return std::nullopt;
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (got <= 0) return std::nullopt;
    collected.append(buffer, static_cast<std::size_t>(got));
    if (collected.size() >= 4) {
      const std::size_t end = collected.find("\r\n\r\n");
      if (end != std::string::npos) {
        const std::string_view head(collected.data(), end);
        if (!is_valid_utf8(head)) return std::nullopt;
        std::vector<std::string_view> lines;
        for (std::size_t at = 0;;) {
          const std::size_t next = head.find("\r\n", at);
          lines.push_back(
              head.substr(at, next == std::string_view::npos ? std::string_view::npos : next - at));
          if (next == std::string_view::npos) break;
          at = next + 2;
        }
        std::vector<std::string_view> pieces;
        for (std::size_t at = 0;;) {
          const std::size_t next = lines[0].find(' ', at);
          pieces.push_back(
              lines[0].substr(at, next == std::string_view::npos ? std::string_view::npos : next - at));
          if (next == std::string_view::npos) break;
          at = next + 1;
        }
        if (pieces.size() < 3 || !pieces[2].starts_with("HTTP/1.")) return std::nullopt;
        CallbackRequest request;
        request.method = pieces[0];
        const std::size_t mark = pieces[1].find('?');
        request.path = pieces[1].substr(0, mark);
        if (mark != std::string_view::npos) request.query = std::string(pieces[1].substr(mark + 1));
        for (std::size_t i = 1; i < lines.size(); ++i) {
          const std::size_t colon = lines[i].find(':');
          if (colon == std::string_view::npos || colon != 4) continue;
          std::string name(lines[i].substr(0, 4));
          for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
          if (name != "host") continue;
          std::string_view value = lines[i].substr(colon + 1);
          while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
          while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
          request.host = std::string(value);
          break;
        }
        return request;
      }
    }
    if (collected.size() > kMaxHeadBytes) return std::nullopt;
  }
}

bool write_response(int fd, std::uint16_t status, std::string_view reason, std::string_view body,
                    std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  std::string out =
      "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
      "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\nCache-Control: no-store\r\nReferrer-Policy: no-referrer\r\nContent-Security-Policy: "
      "default-src 'none'\r\nConnection: close\r\n\r\n";
  out += body;
  std::size_t sent = 0;
  while (sent < out.size()) {
    const ssize_t n = ::send(fd, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && wait_ready(fd, POLLOUT, deadline)) continue;
    return false;
  }
  ::shutdown(fd, SHUT_WR);
  return true;
}

Result<std::string, SignInFailure> serve(BoundListener listener, std::string expected_state,
                                         formats::Language page_language, Notice notice,
                                         session::CancelReceiver cancel, std::chrono::milliseconds wait,
                                         platform::SocketOwners& owners, Limits limits) {
  auto state = std::make_shared<ListenerState>();
  state->expected_host = "127.0.0.1:" + std::to_string(listener.port);
  state->expected_state = std::move(expected_state);
  state->arabic = page_language == formats::Language::ar;
  state->notice = std::move(notice);
  state->limits = limits;

  struct Handler {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::list<Handler> handlers;
  auto reap = [&] {
    for (auto it = handlers.begin(); it != handlers.end();) {
      if (it->done->load()) {
        it->thread.join();
        it = handlers.erase(it);
      } else {
        ++it;
      }
    }
  };

  const uid_t own_user = ::geteuid();
  bool stranger_logged = false;
  // The connection's own end as its opener sees it: the peer's address, then ours.
  auto opened_by_us = [&](const sockaddr_in& peer) {
    const auto owner =
        owners.owner({ntohl(peer.sin_addr.s_addr), ntohs(peer.sin_port), INADDR_LOOPBACK, listener.port});
    if (owner == own_user) return true;
    if (!std::exchange(stranger_logged, true))
      log::warn(kLog, "the sign-in listener refused a connection that is not this user's");
    return false;
  };

  const auto deadline = Clock::now() + wait;
  std::optional<Result<std::string, SignInFailure>> outcome;
  while (!outcome) {
    if (auto result = state->results.try_recv()) {
      outcome = std::move(*result);
      break;
    }
    if (cancel.fired()) {
      outcome = unexpected(SignInFailure{SignInOutcome::cancelled, {}});
      break;
    }
    if (Clock::now() >= deadline) {
      outcome = unexpected(SignInFailure{SignInOutcome::timed_out, {}});
      break;
    }
    reap();
    pollfd p{listener.socket.fd(), POLLIN, 0};
    const int ready = ::poll(&p, 1, std::min(50, std::max(1, remaining_ms(deadline))));
    if (ready <= 0) continue;
    // A bounded batch, so a stream of connections never keeps the result, the cancel and the
    // deadline from being looked at.
    for (int batch = 0; batch < 64; ++batch) {
      sockaddr_in peer{};
      socklen_t peer_size = sizeof peer;
      const int fd = ::accept4(listener.socket.fd(), reinterpret_cast<sockaddr*>(&peer), &peer_size,
                               SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) {
        const int error = errno;
        if (error == EAGAIN || error == EWOULDBLOCK) break;
        if (error == ECONNABORTED || error == EINTR || error == EMFILE || error == ENFILE ||
            error == ENOBUFS || error == ENOMEM) {
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          break;
        }
        outcome = unexpected(SignInFailure{SignInOutcome::listener, errno_text(error)});
        break;
      }
      if (peer_size != sizeof peer || peer.sin_family != AF_INET || !opened_by_us(peer)) {
        ::close(fd);
        continue;
      }
      reap();
      if (handlers.size() >= limits.max_handlers) {
        ::close(fd);
        continue;
      }
      {
        std::lock_guard lock(state->mutex);
        state->open.insert(fd);
      }
      auto done = std::make_shared<std::atomic<bool>>(false);
      handlers.push_back(Handler{std::thread([state, fd, done] {
                                   try {
                                     handle_request(fd, *state);
                                   } catch (...) {
                                     close_connection(*state, fd);
                                   }
                                   done->store(true);
                                 }),
                                 done});
    }
  }

  // The handlers still running are abandoned: their connections are cut so they end at once.
  {
    std::lock_guard lock(state->mutex);
    state->ended = true;
    for (int fd : state->open) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& handler : handlers) handler.thread.join();
  return std::move(*outcome);
}

}  // namespace velmor::auth::loopback
