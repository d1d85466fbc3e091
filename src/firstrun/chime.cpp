#include "firstrun/chime.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "firstrun/log_target.h"
#include "util/child.h"
#include "util/log.h"

namespace velmor::firstrun {
namespace {

// The program's full path from PATH: the child process is started with a path, never searched.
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
  return play_with_args(player, {path}, delayed);
}

std::optional<std::uint32_t> play_with_args(const std::string& player, std::vector<std::string> args,
                                            bool delayed) {
  const auto program = find_program(player);
  if (!program) {
    log::warn(kLog, "the test sound could not be played: {} was not found", player);
    return std::nullopt;
  }
  // Arguments, never a shell string; the sound's end is nobody's business.
  auto started = start_detached(ChildCommand{*program, std::move(args), {}},
                                std::chrono::milliseconds(delayed ? kChimeDelayMs : 0));
  if (!started) {
    log::warn(kLog, "the test sound could not be played: {}", started.error());
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(*started);
}

std::optional<std::uint32_t> play_test_chime(const std::string& path, bool delayed) {
  // Left to its default, the player hands the server two seconds at once, and the output may play
  // the whole chime out before the call track's listener to this player is connected; in small
  // steps the chime reaches the call track while it sounds.
  return play_with_args("paplay", {"--latency-msec=40", path}, delayed);
}

}  // namespace velmor::firstrun
