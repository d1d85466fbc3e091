#include "firstrun/chime.h"

#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "util/log.h"

namespace velmor::firstrun {
namespace {

constexpr log::Target kLog{"velmor_desktop_lib::firstrun"};

// The program's full path from PATH, looked up before the fork: the child may only do what is
// safe between fork and exec in a program with threads.
std::optional<std::string> find_program(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    const std::size_t end = std::min(dirs.find(':', start), dirs.size());
    const std::string dir = dirs.substr(start, end - start);
    if (!dir.empty()) {
      const std::string candidate = dir + "/" + name;
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    start = end + 1;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::uint32_t> play_with(const std::string& player, const std::string& path, bool delayed) {
  const auto program = find_program(player);
  if (!program) {
    log::warn(kLog, "the test sound could not be played: {} was not found", player);
    return std::nullopt;
  }
  // Everything the child touches is made here.
  std::vector<char*> argv{const_cast<char*>(program->c_str()), const_cast<char*>(path.c_str()), nullptr};
  const timespec wait{kChimeDelayMs / 1000, 0};
  const pid_t pid = ::fork();
  if (pid < 0) {
    log::warn(kLog, "the test sound could not be played: {}", std::strerror(errno));
    return std::nullopt;
  }
  if (pid == 0) {
    if (delayed) {
      timespec left = wait;
      while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
      }
    }
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  // The sound's end is nobody's business; the thread only reaps the player.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return static_cast<std::uint32_t>(pid);
}

std::optional<std::uint32_t> play_test_chime(const std::string& path, bool delayed) {
  return play_with("paplay", path, delayed);
}

}  // namespace velmor::firstrun
