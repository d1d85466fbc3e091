#pragma once
#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

// The desktop's top-level windows as call detection sees them: who owns each visible window and
// its title. Implementations may block briefly (they ask the display server); call them off the
// main thread.
namespace velmor::platform {

struct TopWindow {
  std::uint32_t pid = 0;
  // UTF-8 (ill-formed bytes replaced by U+FFFD), never empty.
  std::string title;
  bool operator==(const TopWindow&) const = default;
};

class WindowList {
 public:
  virtual ~WindowList() = default;
  // The visible top-level windows of the processes in `pids` that have a title, top of the
  // stacking order first. A minimised window counts as visible. Titles of other processes are
  // never read. Without a display the list is empty.
  virtual std::vector<TopWindow> top_windows(const std::unordered_set<std::uint32_t>& pids) = 0;
  // No window is asked about until some process records again: what is kept of the desktop may
  // go, so that nothing piles up meanwhile.
  virtual void idle() {}
};

}  // namespace velmor::platform
