// One running instance per user: the first start holds a lock file and listens on a Unix socket
// beside it; a later start connects, hands over its arguments and working folder, waits for the
// acknowledgement and ends. Both sides check that the peer is the same user.
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/shell.h"
#include "util/atomic_file.h"
#include "util/clock.h"
#include "util/log.h"
#include "util/thread.h"

namespace velmor::platform {
namespace {

constexpr log::Target kInstanceLog{"velmor_desktop_lib::platform::single_instance"};
constexpr std::size_t kMaxMessage = 64 * 1024;
constexpr int kIoTimeoutMs = 2000;
// Starts that come together wait in the queue while the running instance reads them one by one.
constexpr int kBacklog = 32;
// A second start waits this long at most for the whole hand-over, however the running instance
// behaves (stopped, busy, or a first start that holds the lock a moment before it listens).
constexpr std::uint64_t kHandOverLimitMs = 5000;
// How often a waiting second start tries again and looks at its deadline.
constexpr int kRetryMs = 50;

std::string errno_text(const char* what) { return fmt::format("{}: {}", what, std::strerror(errno)); }

using Fd = UniqueFd;

bool peer_is_us(int fd) {
  ucred cred{};
  socklen_t size = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0) return false;
  return cred.uid == getuid();
}

bool wait_io(int fd, short events, int timeout_ms) {
  pollfd p{fd, events, 0};
  int r;
  do {
    r = ::poll(&p, 1, timeout_ms);
  } while (r < 0 && errno == EINTR);
  return r > 0 && (p.revents & events);
}

// Waits for the socket in short slices until the clock passes the deadline, so a second start
// ends in time even when the running instance never answers.
bool wait_io_until(int fd, short events, const Clock& clock, std::uint64_t deadline_ms) {
  while (clock.mono_ms() < deadline_ms) {
    if (wait_io(fd, events, kRetryMs)) return true;
  }
  return false;
}

bool write_all(int fd, std::string_view data, const Clock& clock, std::uint64_t deadline_ms) {
  while (!data.empty()) {
    if (!wait_io_until(fd, POLLOUT, clock, deadline_ms)) return false;
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads until the peer closes its side, the limit, or the deadline.
std::optional<std::string> read_all(int fd, std::size_t limit, const Clock& clock,
                                    std::uint64_t deadline_ms) {
  std::string out;
  char buffer[4096];
  while (true) {
    if (!wait_io_until(fd, POLLIN, clock, deadline_ms)) return std::nullopt;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return out;
    out.append(buffer, static_cast<std::size_t>(n));
    if (out.size() > limit) return std::nullopt;
  }
}

// The arguments and the folder, each ended by a NUL byte; the folder comes first.
std::string encode(const SecondStart& start) {
  std::string out = start.cwd;
  out.push_back('\0');
  for (const auto& arg : start.args) {
    out += arg;
    out.push_back('\0');
  }
  return out;
}

std::optional<SecondStart> decode(const std::string& data) {
  if (data.empty() || data.back() != '\0') return std::nullopt;
  SecondStart start;
  std::size_t begin = 0;
  bool first = true;
  while (begin < data.size()) {
    const auto end = data.find('\0', begin);
    std::string part = data.substr(begin, end - begin);
    if (first) {
      start.cwd = std::move(part);
      first = false;
    } else {
      start.args.push_back(std::move(part));
    }
    begin = end + 1;
  }
  return start;
}

// The folder must be ours, a real folder and closed to everybody else. It is held open from
// here on, so what was checked is what the lock and the socket go into.
Result<Fd, std::string> open_instance_folder(const std::string& folder) {
  return open_private_folder(folder, "the instance folder", FolderLink::refuse);
}

// The socket's path, or the same place through the held folder where the path is too long for
// a socket address.
Result<sockaddr_un, std::string> socket_address(const std::string& folder, int folder_fd) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string path = folder + "/instance.sock";
  if (path.size() >= sizeof address.sun_path) path = fmt::format("/proc/self/fd/{}/instance.sock", folder_fd);
  if (path.size() >= sizeof address.sun_path) return unexpected(std::string("the socket path is too long"));
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return address;
}

// The running instance serves every second start on its own: a slow or silent client holds its
// own slot until its time is up and delays no other.
class SocketInstanceLock final : public InstanceLock {
 public:
  SocketInstanceLock(Fd lock_file, Fd listener, Fd wake)
      : lock_file_(std::move(lock_file)), listener_(std::move(listener)), wake_(std::move(wake)) {
    thread_ = NamedThread("single-instance", [this](std::stop_token stop) { serve(stop); });
  }

  ~SocketInstanceLock() override { thread_.stop_and_join(std::chrono::milliseconds(1000)); }

  void listen(std::function<void(SecondStart)> on_second_start) override {
    std::deque<SecondStart> early;
    {
      std::lock_guard lock(mutex_);
      handler_ = std::move(on_second_start);
      early.swap(waiting_);
    }
    for (auto& start : early) handler_(std::move(start));
  }

 private:
  struct Client {
    Fd fd;
    std::string data;
    std::chrono::steady_clock::time_point deadline;
  };

  static constexpr std::size_t kMaxClients = 16;

  void serve(std::stop_token stop) {
    // Between starts the thread sleeps in poll; the stop wakes it through the eventfd.
    std::stop_callback wake_on_stop(stop, [this] {
      const std::uint64_t one = 1;
      (void)!::write(wake_.get(), &one, sizeof one);
    });
    std::vector<Client> clients;
    while (!stop.stop_requested()) {
      const auto now = std::chrono::steady_clock::now();
      // A client whose time is up is dropped; its start is lost, never the instance's.
      std::erase_if(clients, [&](const Client& c) {
        if (c.deadline > now) return false;
        unreadable_start();
        return true;
      });
      // No client: wait for the next start or the stop, without a time-out.
      int timeout_ms = -1;
      for (const auto& c : clients) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(c.deadline - now).count() + 1;
        const int client_ms = static_cast<int>(std::clamp<long long>(left, 0, kIoTimeoutMs));
        timeout_ms = timeout_ms < 0 ? client_ms : std::min(timeout_ms, client_ms);
      }
      std::vector<pollfd> fds;
      fds.push_back({listener_.get(), POLLIN, 0});
      fds.push_back({wake_.get(), POLLIN, 0});
      for (const auto& c : clients) fds.push_back({c.fd.get(), POLLIN, 0});
      const int ready = ::poll(fds.data(), fds.size(), timeout_ms);
      if (ready <= 0) continue;
      // Clients first: their indices follow the list as it was polled.
      std::vector<std::size_t> finished;
      for (std::size_t i = 0; i < clients.size(); ++i) {
        if (fds[i + 2].revents == 0) continue;
        if (read_some(clients[i])) finished.push_back(i);
      }
      for (auto i = finished.rbegin(); i != finished.rend(); ++i)
        clients.erase(clients.begin() + static_cast<long>(*i));
      if (fds[0].revents & POLLIN) accept_clients(clients);
    }
  }

  void accept_clients(std::vector<Client>& clients) {
    while (true) {
      Fd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
      if (!client) return;
      if (!peer_is_us(client.get())) {
        log::warn(kInstanceLog, "a start by another user was refused");
        continue;
      }
      if (clients.size() >= kMaxClients) {
        unreadable_start();
        continue;
      }
      clients.push_back({std::move(client),
                         {},
                         std::chrono::steady_clock::now() + std::chrono::milliseconds(kIoTimeoutMs)});
    }
  }

  // True when the client is done with: its start was delivered, or it failed.
  bool read_some(Client& client) {
    char buffer[4096];
    while (true) {
      const ssize_t n = ::recv(client.fd.get(), buffer, sizeof buffer, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
      if (n < 0) {
        unreadable_start();
        return true;
      }
      if (n == 0) break;
      client.data.append(buffer, static_cast<std::size_t>(n));
      if (client.data.size() > kMaxMessage) {
        unreadable_start();
        return true;
      }
    }
    auto start = decode(client.data);
    if (!start) {
      unreadable_start();
      return true;
    }
    // Taken before it is confirmed, so a start that was answered "ok" is never lost. Two bytes
    // always fit an empty socket buffer; a peer that is gone by now loses only its answer.
    deliver(std::move(*start));
    (void)::send(client.fd.get(), "ok", 2, MSG_NOSIGNAL | MSG_DONTWAIT);
    return true;
  }

  // One line until a start comes through again: a client that keeps the queue busy (silent or
  // too many at once) must not fill the log.
  void unreadable_start() {
    if (!std::exchange(unreadable_logged_, true)) log::warn(kInstanceLog, "a second start could not be read");
  }

  void deliver(SecondStart start) {
    unreadable_logged_ = false;
    std::function<void(SecondStart)> handler;
    {
      std::lock_guard lock(mutex_);
      if (!handler_) {
        waiting_.push_back(std::move(start));
        return;
      }
      handler = handler_;
    }
    handler(std::move(start));
  }

  Fd lock_file_;
  Fd listener_;
  Fd wake_;
  bool unreadable_logged_ = false;  // the serving thread's own
  std::mutex mutex_;
  std::function<void(SecondStart)> handler_;
  std::deque<SecondStart> waiting_;
  NamedThread thread_;
};

// Connects without blocking: a running instance that does not accept (stopped, or its queue
// full) leaves the start trying again until its deadline rather than waiting in connect.
Result<Fd, std::string> connect_until(const sockaddr_un& address, const Clock& clock,
                                      std::uint64_t deadline_ms) {
  std::string last_error = "no running instance answered";
  while (clock.mono_ms() < deadline_ms) {
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return unexpected(errno_text("cannot create a socket"));
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return fd;
    // A Unix socket connects at once or not at all; EAGAIN is a full queue.
    last_error = errno_text("cannot reach the running instance");
    std::this_thread::sleep_for(std::chrono::milliseconds(kRetryMs));
  }
  return unexpected(last_error);
}

Result<void, std::string> hand_over(const sockaddr_un& address, const SecondStart& start,
                                    const Clock& clock) {
  const std::uint64_t deadline_ms = clock.mono_ms() + kHandOverLimitMs;
  auto fd = TRY(connect_until(address, clock, deadline_ms));
  if (!peer_is_us(fd.get())) return unexpected(std::string("the running instance belongs to another user"));
  if (!write_all(fd.get(), encode(start), clock, deadline_ms))
    return unexpected(std::string("the start could not be handed over"));
  ::shutdown(fd.get(), SHUT_WR);
  auto answer = read_all(fd.get(), 16, clock, deadline_ms);
  if (!answer || *answer != "ok")
    return unexpected(std::string("the running instance did not confirm the start"));
  return {};
}

}  // namespace

Result<InstanceClaim, std::string> claim_single_instance_in(const std::string& folder,
                                                            const SecondStart& start, const Clock& clock) {
  auto folder_fd = TRY(open_instance_folder(folder));
  auto address = TRY(socket_address(folder, folder_fd.get()));

  Fd lock_file(::openat(folder_fd.get(), "instance.lock", O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock_file) return unexpected(errno_text("cannot open the instance lock"));
  if (::flock(lock_file.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) return unexpected(errno_text("cannot take the instance lock"));
    TRY(hand_over(address, start, clock));
    return InstanceClaim{};
  }

  // We hold the lock, so a socket file left there is from a run that ended.
  ::unlinkat(folder_fd.get(), "instance.sock", 0);
  Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!listener) return unexpected(errno_text("cannot create the instance socket"));
  const mode_t old_mask = ::umask(077);
  const int bound = ::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  ::umask(old_mask);
  if (bound != 0) return unexpected(errno_text("cannot bind the instance socket"));
  if (::listen(listener.get(), kBacklog) != 0)
    return unexpected(errno_text("cannot listen on the instance socket"));
  Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return unexpected(errno_text("cannot create the instance wake-up"));
  return InstanceClaim{
      std::make_unique<SocketInstanceLock>(std::move(lock_file), std::move(listener), std::move(wake))};
}

Result<InstanceClaim, std::string> claim_single_instance(const std::string& app_id,
                                                         const std::filesystem::path& private_folder,
                                                         const SecondStart& start) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && runtime[0] == '/')
    return claim_single_instance_in(std::string(runtime) + "/" + app_id, start);
  // Without a runtime folder, a place no other user can reach: /tmp would let anyone who made
  // the name first keep the program from starting.
  if (private_folder.empty() || !private_folder.is_absolute())
    return unexpected(std::string("no private folder for the instance socket"));
  TRY(create_private_dirs(private_folder.parent_path()));
  return claim_single_instance_in(private_folder.string(), start);
}

Result<UniqueFd, DataFolderLockError> lock_data_folder(const std::filesystem::path& data_dir) {
  const auto unavailable = [](std::string detail) {
    return unexpected(DataFolderLockError{DataFolderLockError::Kind::unavailable, std::move(detail)});
  };
  if (data_dir.has_parent_path()) {
    if (auto made = create_private_dirs(data_dir.parent_path()); !made) return unavailable(made.error());
  }
  auto folder = open_private_folder(data_dir, "the data folder", FolderLink::follow, false);
  if (!folder) return unavailable(folder.error());
  constexpr int kFlags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  Fd lock_file(::openat(folder->get(), "instance.lock", O_RDWR | O_CREAT | kFlags, 0600));
  // A lock file that is there serves read-only too: a data folder that cannot be written to now
  // still keeps a second program out.
  if (!lock_file && (errno == EROFS || errno == EACCES))
    lock_file = Fd(::openat(folder->get(), "instance.lock", O_RDONLY | kFlags));
  if (!lock_file) return unavailable(errno_text("cannot open the data folder's lock"));
  struct stat st {};
  if (::fstat(lock_file.get(), &st) != 0)
    return unavailable(errno_text("cannot inspect the data folder's lock"));
  if (!S_ISREG(st.st_mode)) return unavailable("the data folder's lock is not a file");
  if (::flock(lock_file.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK)
      return unexpected(DataFolderLockError{DataFolderLockError::Kind::held,
                                            "another process holds the data folder's lock"});
    return unavailable(errno_text("cannot take the data folder's lock"));
  }
  return lock_file;
}

}  // namespace velmor::platform
