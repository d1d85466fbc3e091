#pragma once
// A loopback TCP peer for tests that must see requests byte for byte (header order, exact
// header sets) or that need a peer which never answers. Header-only; test code only.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velmor::api::testing {

class WireServer {
 public:
  // `answer` is sent after each request head (and its Content-Length body) arrived; with
  // `never_answer` the connection is held open and silent until the server stops. With
  // `drop_second`, the connection stays open after the answer, and a second request on it is
  // read and then met by closing the connection, as a server does that drops an idle one just
  // as the request arrives.
  explicit WireServer(std::string answer, bool never_answer = false, bool drop_second = false)
      : answer_(std::move(answer)), never_answer_(never_answer), drop_second_(drop_second) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 8) != 0) return;
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~WireServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }

  int port() const { return port_; }
  std::string url(std::string_view path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  // Each request as it came: head and body.
  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // The header lines of request `i`, in wire order, without the request line.
  std::vector<std::string> header_lines(std::size_t i = 0) const {
    auto all = requests();
    std::vector<std::string> lines;
    if (i >= all.size()) return lines;
    const std::string head = all[i].substr(0, all[i].find("\r\n\r\n"));
    std::size_t start = head.find("\r\n");
    while (start != std::string::npos) {
      start += 2;
      const std::size_t end = head.find("\r\n", start);
      lines.push_back(head.substr(start, end == std::string::npos ? std::string::npos : end - start));
      start = end;
    }
    return lines;
  }
  std::string request_line(std::size_t i = 0) const {
    auto all = requests();
    return i < all.size() ? all[i].substr(0, all[i].find("\r\n")) : std::string();
  }

 private:
  bool wait_readable(int fd) {
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20) > 0) return true;
    }
    return false;
  }

  void run() {
    while (wait_readable(fd_)) {
      const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      serve(conn);
      ::close(conn);
    }
  }

  void serve(int conn) {
    if (!serve_one(conn) || !drop_second_) return;
    (void)serve_one(conn, false);
  }

  // Reads one request and, when `answer`, answers it; false when the peer went first.
  bool serve_one(int conn, bool answer = true) {
    std::string got;
    char buf[65536];
    while (true) {
      const auto head_end = got.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        std::size_t body = 0;
        std::string lower = got.substr(0, head_end);
        for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (auto at = lower.find("\r\ncontent-length:"); at != std::string::npos)
          body = std::stoul(lower.substr(at + 17));
        if (got.size() >= head_end + 4 + body) break;
      }
      if (!wait_readable(conn)) return false;
      const ssize_t n = ::recv(conn, buf, sizeof buf, 0);
      if (n <= 0) return false;
      got.append(buf, static_cast<std::size_t>(n));
    }
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(got);
    }
    if (!answer) return false;
    if (never_answer_) {
      while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      return false;
    }
    ::send(conn, answer_.data(), answer_.size(), MSG_NOSIGNAL);
    return true;
  }

  std::string answer_;
  bool never_answer_;
  bool drop_second_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
};

}  // namespace velmor::api::testing
