#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/audio.h"
#include "platform/process_tree.h"

namespace velmor::platform {

// The process table from /proc. A process's name is its executable's file name (the exe link),
// which a program cannot set for itself the way it can its command name.
class ProcProcesses final : public Processes {
 public:
  // How many of the kernel's children lists (one per thread) `descendants` reads at most before it
  // takes the kept links instead: the lists cost a few calls per thread below the roots, the links
  // a pass over the processes that started since the last poll, or over all of them.
  static constexpr std::size_t kChildrenListsAtMost = 64;

  explicit ProcProcesses(std::size_t children_lists_at_most = kChildrenListsAtMost);
  ~ProcProcesses() override;
  ProcProcesses(const ProcProcesses&) = delete;
  ProcProcesses& operator=(const ProcProcesses&) = delete;

  ProcessScan process_list() override;
  std::uint32_t own_pid() override;
  // Read now, process by process, up the parent links. The stat files of the processes read are
  // kept open for the next polls (see `KeptStats`).
  ProcessScan lineage(std::span<const std::uint32_t> pids) override;
  // Finds the processes below the roots from the kernel's lists of each thread's children while
  // they are few, else through the parent links kept from the last such call (see `ParentLinks`);
  // what it answers is read now. /proc is listed only now and then: in between, the processes
  // that started since are read by pid, the kernel handing out pids in turn.
  ProcessScan descendants(std::span<const std::uint32_t> roots) override;

 private:
  class KeptStats;
  // The processes below `roots` by pid, from the children lists; none when there are more lists
  // to read than allowed.
  std::optional<std::vector<std::uint32_t>> children_below(int proc, std::span<const std::uint32_t> roots);
  // The processes below `roots` by pid, through the kept links brought up to date first;
  // `complete` turns false when a listing of /proc broke off.
  std::vector<std::uint32_t> below_by_links(int proc, bool& complete, std::span<const std::uint32_t> roots);

  const std::size_t children_lists_at_most_;
  // The kernel keeps children lists (it may be built without them).
  const bool children_lists_;
  std::mutex mutex_;
  // The roots of the last call that had too many threads below them for the children lists:
  // while one of them is asked about, the links are taken straight away.
  std::vector<std::uint32_t> large_roots_;
  std::unique_ptr<KeptStats> stats_;
  ParentLinks links_;
  // The last pid handed out when the links were last brought up to date; none before a listing.
  std::optional<std::uint32_t> known_up_to_;
  // Processes taken by pid since the last listing: the links of those that ended meanwhile go
  // only with the next listing.
  std::size_t taken_since_listing_ = 0;
  // Kept only so that their room is reused from one listing to the next.
  std::vector<std::uint64_t> listing_buffer_;
  std::vector<ParentLinks::Listed> listing_;
};

// The parent of `pid`, from /proc/<pid>/stat; absent when the process is gone.
std::optional<std::uint32_t> parent_pid(std::uint32_t pid);
// Whether `pid` is `root` or descends from it.
bool in_process_tree(std::uint32_t root, std::uint32_t pid);
// The parent id from the text of a /proc/<pid>/stat file.
std::optional<std::uint32_t> parse_stat_parent(std::string_view stat);

}  // namespace velmor::platform
