#pragma once
#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "platform/audio.h"

// Walks over the parent links of the process tree: up from a process to the top, and down from
// a process to everything it started.
namespace velmor::platform {

// Parent walks stop after this many steps; a real tree is never this deep, a list read while it
// changed can hold a loop.
inline constexpr int kMaxTreeDepth = 256;

// `pids` found in `processes` and every ancestor of theirs, each once, in the order reached.
std::vector<ProcessEntry> lineage_in(const std::vector<ProcessEntry>& processes,
                                     std::span<const std::uint32_t> pids);
// The processes below `roots` in `processes`, each once, in `processes` order.
std::vector<ProcessEntry> descendants_in(const std::vector<ProcessEntry>& processes,
                                         std::span<const std::uint32_t> roots);

// The parent of every process, kept from one listing of the processes to the next. A process's
// parent changes only when that parent ends (the child then moves to a reaper), so a link is read
// again only for a process that is new, or whose parent is gone or is another process now. The
// generation tells apart two processes that had the same pid one after the other.
//
// This runs on every poll over every process, so the work that grows with the machine is one walk
// of the listing beside the kept links (both by pid: /proc lists processes that way); lookups,
// reads and the index of children change only for processes that came, went or moved.
class ParentLinks {
 public:
  struct Listed {
    std::uint32_t pid = 0;
    std::uint64_t generation = 0;  // never 0
  };

  // Takes the processes running now, best by pid (another order costs a sort); `read_parent(pid)`
  // answers a process's parent, none when it has ended. Answers how many parents were read.
  template <class ReadParent>
  std::size_t update(std::span<const Listed> listing, ReadParent&& read_parent) {
    const auto& to_read = take_listing(listing);
    for (const auto at : to_read) settle(at, read_parent(links_[at].pid));
    return to_read.size();
  }

  // Takes one process that started since the last listing (a pid above every listed one, or one
  // listed again) with its parent; none when it has ended. A link of the same process stays.
  void add(Listed started, std::optional<std::uint32_t> parent);

  // The listed processes below `roots`, each once, by pid; the roots themselves are left out
  // unless one lies below another.
  std::vector<std::uint32_t> descendants(std::span<const std::uint32_t> roots) const;
  std::optional<std::uint32_t> parent(std::uint32_t pid) const;

 private:
  struct Link {
    std::uint32_t pid = 0;
    std::uint32_t parent = 0;
    std::uint64_t generation = 0;
    // The parent's generation when the link was read; 0 when the parent was not listed then.
    std::uint64_t parent_generation = 0;
    bool known = false;  // false until its parent is read, and after a read found it ended
  };

  // Replaces the links by the listing, keeping what still holds; answers the links (indices)
  // whose parent is to be read, by pid.
  const std::vector<std::size_t>& take_listing(std::span<const Listed> listing);
  // Records the parent read for links_[at]; none when the process has ended.
  void settle(std::size_t at, std::optional<std::uint32_t> parent);
  std::uint64_t generation_of(std::uint32_t pid) const;
  void add_child(std::uint32_t parent, std::uint32_t child);
  void remove_child(std::uint32_t parent, std::uint32_t child);

  std::vector<Link> links_;  // by pid, one per listed process
  // The pids of the known links under each parent pid.
  std::unordered_map<std::uint32_t, std::vector<std::uint32_t>> children_;
  // Kept only so that their room is reused from one update to the next.
  std::vector<Listed> sorted_;
  std::vector<Link> next_;
  std::vector<Link> gone_;
  std::vector<std::size_t> to_read_;
};

}  // namespace velmor::platform
