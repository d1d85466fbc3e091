#pragma once
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

extern char** environ;

// A second local user for tests where another user is the threat: a program run as the
// unprivileged uid 65534 through setpriv. Tests run as root; elsewhere there is no second user.
namespace velmor::testing {

inline constexpr uid_t kOtherUser = 65534;

inline bool can_run_as_other_user() { return ::geteuid() == 0 && ::access("/usr/bin/setpriv", X_OK) == 0; }

class OtherUser {
 public:
  // Starts the program (a full path) as the other user; its standard output is read back.
  explicit OtherUser(const std::vector<std::string>& program) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return;
    output_ = pipe_fds[0];
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
    std::vector<const char*> argv = {"/usr/bin/setpriv", "--reuid", "65534",
                                     "--regid",          "65534",   "--clear-groups"};
    for (const auto& arg : program) argv.push_back(arg.c_str());
    argv.push_back(nullptr);
    if (::posix_spawn(&pid_, argv[0], &actions, nullptr, const_cast<char**>(argv.data()), environ) != 0)
      pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
  }
  ~OtherUser() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (output_ >= 0) ::close(output_);
  }
  OtherUser(const OtherUser&) = delete;
  OtherUser& operator=(const OtherUser&) = delete;

  bool started() const { return pid_ > 0; }

  // Waits for the program to end; its standard output.
  std::string finish() {
    std::string out;
    char buffer[4096];
    for (ssize_t n; (n = ::read(output_, buffer, sizeof buffer)) != 0;) {
      if (n > 0)
        out.append(buffer, static_cast<std::size_t>(n));
      else if (errno != EINTR)
        break;
    }
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    return out;
  }

  // The next line of its standard output.
  std::string read_line() {
    std::string line;
    char c;
    for (ssize_t n; (n = ::read(output_, &c, 1)) != 0;) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || c == '\n') break;
      line += c;
    }
    return line;
  }

 private:
  pid_t pid_ = -1;
  int output_ = -1;
};

}  // namespace velmor::testing
