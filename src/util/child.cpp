#include "util/child.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

extern char** environ;

namespace velmor {
namespace {

std::string system_text(int error) { return std::strerror(error); }

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

struct Pipe {
  int read = -1;
  int write = -1;
  bool open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    read = fds[0];
    write = fds[1];
    return true;
  }
  void close() {
    close_fd(read);
    close_fd(write);
  }
};

// The environment the child gets: ours, with the extra variables set over it. Made before the
// fork, because the child of a program with threads may not allocate.
std::vector<std::string> child_environment(const ChildCommand& command) {
  std::vector<std::string> out;
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view text(*entry);
    const auto equals = text.find('=');
    const std::string_view name = text.substr(0, equals);
    bool replaced = false;
    for (const auto& [key, value] : command.extra_environment) replaced = replaced || name == key;
    if (!replaced) out.emplace_back(text);
  }
  for (const auto& [key, value] : command.extra_environment) out.push_back(key + "=" + value);
  return out;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (auto& text : texts) out.push_back(text.data());
  out.push_back(nullptr);
  return out;
}

// What execve takes, made before the fork.
struct ExecParts {
  explicit ExecParts(const ChildCommand& command)
      : program(command.program.string()), env_texts(child_environment(command)) {
    argv_texts.push_back(program);
    for (const auto& argument : command.arguments) argv_texts.push_back(argument);
    argv = pointers(argv_texts);
    envp = pointers(env_texts);
  }
  ExecParts(const ExecParts&) = delete;
  ExecParts& operator=(const ExecParts&) = delete;
  std::string program;
  std::vector<std::string> argv_texts;
  std::vector<std::string> env_texts;
  std::vector<char*> argv;
  std::vector<char*> envp;
};

// Between fork and exec: only calls that are safe in the child of a program with threads.
[[noreturn]] void become_child(const char* program, char* const* argv, char* const* envp, pid_t parent,
                               int in, int out, int err, int report) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // The parent may have died before the signal was asked for.
  if (::getppid() != parent) ::_exit(127);
  sigset_t none;
  ::sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) {
    const int error = errno;
    (void)!::write(report, &error, sizeof error);
    ::_exit(127);
  }
  // Whatever else this program holds open, also without its own close-on-exec mark, stays here.
  ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  ::execve(program, argv, envp);
  const int error = errno;
  (void)!::write(report, &error, sizeof error);
  ::_exit(127);
}

}  // namespace

Result<pid_t, std::string> start_detached(const ChildCommand& command, std::chrono::milliseconds delay) {
  ExecParts exec(command);
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(delay);
  const timespec wait{static_cast<time_t>(whole.count()),
                      static_cast<long>(std::chrono::nanoseconds(delay - whole).count())};

  const pid_t pid = ::fork();
  if (pid < 0) return tl::unexpected(system_text(errno));
  if (pid == 0) {
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    timespec left = wait;
    while ((left.tv_sec > 0 || left.tv_nsec > 0) && ::nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
    ::execve(exec.program.c_str(), exec.argv.data(), exec.envp.data());
    ::_exit(127);
  }
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return pid;
}

Result<ChildProcess, std::string> ChildProcess::start(const ChildCommand& command) {
  ExecParts exec(command);

  Pipe in, out, err, report;
  if (!in.open() || !out.open() || !err.open() || !report.open()) {
    const std::string text = system_text(errno);
    in.close(), out.close(), err.close(), report.close();
    return tl::unexpected(text);
  }
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    const std::string text = system_text(errno);
    in.close(), out.close(), err.close(), report.close();
    return tl::unexpected(text);
  }
  if (pid == 0)
    become_child(exec.program.c_str(), exec.argv.data(), exec.envp.data(), parent, in.read, out.write, err.write,
                 report.write);

  close_fd(in.read);
  close_fd(out.write);
  close_fd(err.write);
  close_fd(report.write);
  // The report pipe closes on exec: nothing read means the program runs.
  int child_error = 0;
  ssize_t got;
  do {
    got = ::read(report.read, &child_error, sizeof child_error);
  } while (got < 0 && errno == EINTR);
  close_fd(report.read);

  ChildProcess child;
  child.pid_ = pid;
  child.input_ = in.write;
  child.output_ = out.read;
  child.error_ = err.read;
  if (got == static_cast<ssize_t>(sizeof child_error)) {
    child.wait();
    return tl::unexpected(system_text(child_error));
  }
  return child;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      input_(std::exchange(other.input_, -1)),
      output_(std::exchange(other.output_, -1)),
      error_(std::exchange(other.error_, -1)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    kill_and_wait();
    close_all();
    pid_ = std::exchange(other.pid_, -1);
    input_ = std::exchange(other.input_, -1);
    output_ = std::exchange(other.output_, -1);
    error_ = std::exchange(other.error_, -1);
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  kill_and_wait();
  close_all();
}

void ChildProcess::close_all() {
  close_fd(input_);
  close_fd(output_);
  close_fd(error_);
}

Result<void, std::string> ChildProcess::write_input(std::string_view bytes) {
  if (input_ < 0) return tl::unexpected(system_text(EBADF));
  // A child that closed its input would raise SIGPIPE for the whole program: hold the signal on
  // this thread for the write, and take a pending one back before letting it through again.
  sigset_t pipe_only, previous;
  ::sigemptyset(&pipe_only);
  ::sigaddset(&pipe_only, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_only, &previous);
  int failure = 0;
  while (!bytes.empty()) {
    const ssize_t wrote = ::write(input_, bytes.data(), bytes.size());
    if (wrote < 0) {
      if (errno == EINTR) continue;
      failure = errno;
      break;
    }
    bytes.remove_prefix(static_cast<std::size_t>(wrote));
  }
  if (failure == EPIPE) {
    const timespec no_wait{0, 0};
    while (::sigtimedwait(&pipe_only, nullptr, &no_wait) == SIGPIPE) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (failure != 0) return tl::unexpected(system_text(failure));
  return {};
}

void ChildProcess::close_input() { close_fd(input_); }

int ChildProcess::take_output() { return std::exchange(output_, -1); }
int ChildProcess::take_error() { return std::exchange(error_, -1); }

int ChildProcess::kill_and_wait() {
  if (pid_ <= 0) return -1;
  ::kill(pid_, SIGKILL);
  return wait();
}

int ChildProcess::wait() {
  if (pid_ <= 0) return -1;
  int status = 0;
  pid_t got;
  do {
    got = ::waitpid(pid_, &status, 0);
  } while (got < 0 && errno == EINTR);
  pid_ = -1;
  return got < 0 ? -1 : status;
}

// ---- LineReader ----

LineReader::LineReader(int fd, OnLine on_line, OnEnd on_end) : fd_(fd) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
    wake_read_ = fds[0];
    wake_write_ = fds[1];
  }
  thread_ = std::thread([this, on_line = std::move(on_line), on_end = std::move(on_end)]() mutable {
    run(std::move(on_line), std::move(on_end));
  });
}

LineReader::~LineReader() {
  stop();
  close_fd(wake_read_);
  close_fd(wake_write_);
}

void LineReader::stop() {
  std::lock_guard lock(stop_mutex_);
  if (wake_write_ >= 0) {
    const char byte = 1;
    (void)!::write(wake_write_, &byte, 1);
  }
  if (thread_.joinable()) thread_.join();
}

void LineReader::run(OnLine on_line, OnEnd on_end) {
  std::string pending;
  char buffer[8192];
  bool going = fd_ >= 0;
  bool ended = false;
  while (going) {
    pollfd watch[2] = {{fd_, POLLIN, 0}, {wake_read_, POLLIN, 0}};
    const int ready = ::poll(watch, wake_read_ >= 0 ? 2 : 1, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (wake_read_ >= 0 && (watch[1].revents & POLLIN)) break;
    if (!(watch[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    const ssize_t got = ::read(fd_, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      ended = got == 0;
      break;
    }
    pending.append(buffer, static_cast<std::size_t>(got));
    std::size_t start = 0;
    for (std::size_t end; going && (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
      std::string line = pending.substr(start, end - start);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      going = on_line(std::move(line));
    }
    pending.erase(0, start);
  }
  if (going && ended && !pending.empty()) {
    if (pending.back() == '\r') pending.pop_back();
    on_line(std::move(pending));
  }
  close_fd(fd_);
  if (on_end) on_end();
}

}  // namespace velmor
