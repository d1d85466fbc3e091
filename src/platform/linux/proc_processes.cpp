#include "platform/linux/proc_processes.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <span>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "util/utf8.h"

// Detection reads processes every two seconds, and a listing of /proc touches every one, so these
// reads stay on plain system calls relative to one /proc descriptor, with buffers on the stack.
namespace velmor::platform {
namespace {

std::optional<std::uint32_t> parse_pid(std::string_view text) {
  std::uint32_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// "<pid>/<leaf>" under `proc` (a descriptor of /proc), or "/proc/<pid>/<leaf>" when `proc` is
// AT_FDCWD: relative to an open /proc, the kernel resolves one name fewer per read.
const char* proc_path(std::array<char, 64>& out, int proc, std::uint32_t pid, const char* leaf) {
  std::snprintf(out.data(), out.size(), proc == AT_FDCWD ? "/proc/%u/%s" : "%u/%s", pid, leaf);
  return out.data();
}

std::optional<std::string> exe_name(int proc, std::uint32_t pid) {
  std::array<char, 64> path{};
  std::array<char, 4096> target{};
  const ssize_t length = ::readlinkat(proc, proc_path(path, proc, pid, "exe"), target.data(), target.size());
  if (length <= 0 || static_cast<std::size_t>(length) >= target.size()) return std::nullopt;
  std::string_view full(target.data(), static_cast<std::size_t>(length));
  std::string_view name = full.substr(full.rfind('/') == std::string_view::npos ? 0 : full.rfind('/') + 1);
  constexpr std::string_view kDeleted = " (deleted)";
  if (name.size() > kDeleted.size() && name.ends_with(kDeleted)) name.remove_suffix(kDeleted.size());
  if (name.empty()) return std::nullopt;
  // File names are bytes; the rules and the logs read text.
  return to_utf8_lossy(name);
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The next whitespace-separated word of `rest`, taken off its front.
std::string_view next_word(std::string_view& rest) {
  std::size_t at = 0;
  while (at < rest.size() && is_space(rest[at])) ++at;
  std::size_t end = at;
  while (end < rest.size() && !is_space(rest[end])) ++end;
  const auto word = rest.substr(at, end - at);
  rest.remove_prefix(end);
  return word;
}

}  // namespace

std::optional<std::uint32_t> parse_stat_parent(std::string_view stat) {
  // "pid (command) state ppid ...": the command may hold spaces and parentheses, so read after
  // the last ')'.
  const auto close = stat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = stat.substr(close + 1);
  const auto state = next_word(rest);
  const auto parent = next_word(rest);
  if (state.empty() || parent.empty()) return std::nullopt;
  return parse_pid(parent);
}

namespace {

int open_stat(int proc, std::uint32_t pid) {
  std::array<char, 64> path{};
  return ::openat(proc, proc_path(path, proc, pid, "stat"), O_RDONLY | O_CLOEXEC);
}

std::optional<std::uint32_t> parent_in(int fd) {
  // The parent comes right after the command name, which is at most 15 bytes: the start of the
  // file is enough.
  std::array<char, 512> text{};
  ssize_t length = 0;
  do {
    length = ::pread(fd, text.data(), text.size(), 0);
  } while (length < 0 && errno == EINTR);
  if (length <= 0) return std::nullopt;
  return parse_stat_parent(std::string_view(text.data(), static_cast<std::size_t>(length)));
}

std::optional<std::uint32_t> parent_at(int proc, std::uint32_t pid) {
  const int fd = open_stat(proc, pid);
  if (fd < 0) return std::nullopt;
  auto parent = parent_in(fd);
  ::close(fd);
  return parent;
}

// One process as the rules see it; none when it has ended.
std::optional<ProcessEntry> entry_at(int proc, std::uint32_t pid) {
  auto parent = parent_at(proc, pid);
  if (!parent) return std::nullopt;
  return ProcessEntry{exe_name(proc, pid), pid, *parent};
}

// Calls `each(number, inode)` for every entry of the folder `fd` named by a number (a process in
// /proc, a thread in a process's task folder), in the kernel's order, which is by number; false
// when the listing broke off early. The inode of a process's folder is made anew for each process,
// so it tells a process from a later one that got the same pid. The entries come straight from
// the kernel into `buffer`, many to a call, and are read in place: nothing is allocated or copied
// per entry.
template <class Each>
bool list_numbered(int fd, std::span<std::uint64_t> buffer, Each each) {
  for (;;) {
    const ssize_t got = ::getdents64(fd, buffer.data(), buffer.size_bytes());
    if (got == 0) return true;
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    const auto* bytes = reinterpret_cast<const char*>(buffer.data());
    for (ssize_t at = 0; at < got;) {
      const char* entry = bytes + at;
      std::uint16_t length = 0;
      std::memcpy(&length, entry + offsetof(dirent64, d_reclen), sizeof length);
      if (length == 0) return false;
      at += length;
      // A process's or a thread's folder is its id in decimal; every other name starts otherwise.
      const char* name = entry + offsetof(dirent64, d_name);
      if (*name < '1' || *name > '9') continue;
      std::uint64_t number = 0;
      for (; *name >= '0' && *name <= '9' && number <= UINT32_MAX; ++name)
        number = number * 10 + static_cast<unsigned>(*name - '0');
      if (*name != '\0' || number > UINT32_MAX) continue;
      std::uint64_t inode = 0;
      std::memcpy(&inode, entry + offsetof(dirent64, d_ino), sizeof inode);
      each(static_cast<std::uint32_t>(number), inode);
    }
  }
}

// /proc, opened once for a whole scan; every read goes relative to it.
class ProcDir {
 public:
  ProcDir() : fd_(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}
  ~ProcDir() {
    if (fd_ >= 0) ::close(fd_);
  }
  ProcDir(const ProcDir&) = delete;
  ProcDir& operator=(const ProcDir&) = delete;
  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  // Calls `each(pid, generation)` for every process, by pid (see `list_numbered`); false when the
  // listing broke off early.
  template <class Each>
  bool list(std::span<std::uint64_t> buffer, Each each) {
    return list_numbered(fd_, buffer, each);
  }

 private:
  int fd_;
};

// Room for the kernel's entries of about 2,000 processes at a time.
constexpr std::size_t kListingWords = 8192;

// A listing of /proc costs the kernel a lookup for every process of the machine (most of a poll
// beside 2,000 processes); reading the few that started since the last poll by pid costs a few
// calls each. More pids handed out than this since then, and the listing is the cheaper.
constexpr std::uint32_t kReadByPidAtMost = 256;
// Listed again after this many were taken by pid, so that the links of those that ended go.
constexpr std::size_t kTakenBeforeListing = 1024;

// The last pid the kernel handed out in this pid namespace: the last field of /proc/loadavg.
std::optional<std::uint32_t> last_pid(int proc) {
  const int fd = ::openat(proc, "loadavg", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::array<char, 128> text{};
  ssize_t length = 0;
  do {
    length = ::read(fd, text.data(), text.size());
  } while (length < 0 && errno == EINTR);
  ::close(fd);
  if (length <= 0) return std::nullopt;
  std::string_view rest(text.data(), static_cast<std::size_t>(length));
  while (!rest.empty() && is_space(rest.back())) rest.remove_suffix(1);
  const auto space = rest.rfind(' ');
  if (space == std::string_view::npos) return std::nullopt;
  return parse_pid(rest.substr(space + 1));
}

// A process that started since the last listing, as a listing would give it, with its parent;
// none for a pid that is gone or that names a thread (threads take their ids from the same
// count, and a listing shows only processes).
struct Started {
  ParentLinks::Listed listed;
  std::uint32_t parent = 0;
};
std::optional<Started> started_at(int proc, std::uint32_t pid) {
  std::array<char, 16> name{};
  std::snprintf(name.data(), name.size(), "%u", pid);
  struct stat folder {};
  if (::fstatat(proc, name.data(), &folder, 0) != 0) return std::nullopt;
  const int fd = open_stat(proc, pid);
  if (fd < 0) return std::nullopt;
  std::array<char, 1024> text{};
  ssize_t length = 0;
  do {
    length = ::pread(fd, text.data(), text.size(), 0);
  } while (length < 0 && errno == EINTR);
  ::close(fd);
  if (length <= 0) return std::nullopt;
  const std::string_view stat(text.data(), static_cast<std::size_t>(length));
  const auto parent = parse_stat_parent(stat);
  if (!parent) return std::nullopt;
  // The 38th field, the signal sent to the parent at the end, is -1 for a thread alone.
  std::string_view rest = stat.substr(stat.rfind(')') + 1);
  std::string_view word;
  for (int field = 3; field <= 38; ++field) word = next_word(rest);
  if (word.empty() || word == "-1") return std::nullopt;
  return Started{{pid, static_cast<std::uint64_t>(folder.st_ino)}, *parent};
}

// The threads of `pid`, by id, into `out`; false when the process has ended.
bool thread_ids(int proc, std::uint32_t pid, std::vector<std::uint32_t>& out) {
  std::array<char, 64> path{};
  const int fd = ::openat(proc, proc_path(path, proc, pid, "task"), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  std::array<std::uint64_t, 512> buffer{};
  out.clear();
  const bool listed =
      list_numbered(fd, buffer, [&](std::uint32_t tid, std::uint64_t) { out.push_back(tid); });
  ::close(fd);
  return listed;
}

// Appends the processes that thread `tid` of `pid` started and that still have it for their parent,
// from the kernel's list of them; false when the thread has ended. Between two reads the kernel
// finds its place again by the last child it gave, or by count when that child was reaped
// meanwhile, which can skip one; a small app's list fits in the first read.
bool thread_children(int proc, std::uint32_t pid, std::uint32_t tid, std::vector<std::uint32_t>& out) {
  std::array<char, 96> path{};
  std::snprintf(path.data(), path.size(),
                proc == AT_FDCWD ? "/proc/%u/task/%u/children" : "%u/task/%u/children", pid, tid);
  const int fd = ::openat(proc, path.data(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::array<char, 4096> text{};
  std::uint64_t number = 0;  // above UINT32_MAX: not a pid, and it stays so to its end
  bool ok = true;
  for (;;) {
    const ssize_t length = ::read(fd, text.data(), text.size());
    if (length < 0 && errno == EINTR) continue;
    if (length < 0) ok = false;
    if (length <= 0) break;
    // "pid pid ... ", a number split between two reads carrying over.
    for (const char c : std::string_view(text.data(), static_cast<std::size_t>(length))) {
      if (c >= '0' && c <= '9') {
        if (number <= UINT32_MAX) number = number * 10 + static_cast<unsigned>(c - '0');
        continue;
      }
      if (number != 0 && number <= UINT32_MAX) out.push_back(static_cast<std::uint32_t>(number));
      number = 0;
    }
  }
  if (number != 0 && number <= UINT32_MAX) out.push_back(static_cast<std::uint32_t>(number));
  ::close(fd);
  return ok;
}

}  // namespace

// The stat files of the processes read lately, kept open. A read through a kept file reaches the
// process it was opened for, or fails once that process has ended, even when a new process has
// taken its pid; so a process read again, as the walk up from the microphone users reads the same
// ones every poll, costs one system call instead of three, and its answer is as fresh.
class ProcProcesses::KeptStats {
 public:
  KeptStats() = default;
  KeptStats(const KeptStats&) = delete;
  KeptStats& operator=(const KeptStats&) = delete;
  ~KeptStats() {
    for (const auto& [pid, kept] : files_) ::close(kept.fd);
  }

  std::optional<ProcessEntry> entry(int proc, std::uint32_t pid) {
    const auto parent_pid = parent(proc, pid);
    if (!parent_pid) return std::nullopt;
    return ProcessEntry{exe_name(proc, pid), pid, *parent_pid};
  }

  // Reads `pid` and its ancestors up to the first one already taken, or one that ended.
  void walk_up(int proc, std::uint32_t pid, std::unordered_set<std::uint32_t>& taken,
               std::vector<ProcessEntry>& out) {
    for (int step = 0; step < kMaxTreeDepth && pid != 0 && taken.insert(pid).second; ++step) {
      auto found = entry(proc, pid);
      if (!found) break;
      pid = found->parent_pid;
      out.push_back(std::move(*found));
    }
  }

  // Closes the files that the last few calls did not read: the processes a poll reads change
  // only as apps come and go.
  void end_call() {
    ++call_;
    std::erase_if(files_, [&](const auto& kept) {
      if (call_ - kept.second.used <= kKeptCalls) return false;
      ::close(kept.second.fd);
      return true;
    });
  }

 private:
  static constexpr std::uint64_t kKeptCalls = 4;
  static constexpr std::size_t kMaxFiles = 256;

  std::optional<std::uint32_t> parent(int proc, std::uint32_t pid) {
    if (const auto kept = files_.find(pid); kept != files_.end()) {
      if (auto parent = parent_in(kept->second.fd)) {
        kept->second.used = call_;
        return parent;
      }
      // Ended; the pid may be another process's now.
      ::close(kept->second.fd);
      files_.erase(kept);
    }
    const int fd = open_stat(proc, pid);
    if (fd < 0) return std::nullopt;
    auto parent = parent_in(fd);
    if (parent && files_.size() < kMaxFiles) {
      files_.emplace(pid, Kept{fd, call_});
    } else {
      ::close(fd);
    }
    return parent;
  }

  struct Kept {
    int fd = -1;
    std::uint64_t used = 0;
  };
  std::unordered_map<std::uint32_t, Kept> files_;
  std::uint64_t call_ = 0;
};

ProcProcesses::ProcProcesses(std::size_t children_lists_at_most)
    : children_lists_at_most_(children_lists_at_most),
      children_lists_(::access("/proc/thread-self/children", R_OK) == 0),
      stats_(std::make_unique<KeptStats>()) {}
ProcProcesses::~ProcProcesses() = default;

std::optional<std::uint32_t> parent_pid(std::uint32_t pid) { return parent_at(AT_FDCWD, pid); }

bool in_process_tree(std::uint32_t root, std::uint32_t pid) {
  for (int step = 0; step < 128 && pid > 1; ++step) {
    if (pid == root) return true;
    auto parent = parent_pid(pid);
    if (!parent) return false;
    pid = *parent;
  }
  return pid == root;
}

ProcessScan ProcProcesses::process_list() {
  ProcessScan scan;
  ProcDir proc;
  if (!proc.ok()) {
    scan.complete = false;
    return scan;
  }
  // A failed read ends the walk early; the entries read so far stand.
  std::vector<std::uint64_t> buffer(kListingWords);
  scan.complete = proc.list(buffer, [&](std::uint32_t pid, std::uint64_t) {
    // A process that ended while we looked is left out.
    if (auto entry = entry_at(proc.fd(), pid)) scan.processes.push_back(std::move(*entry));
  });
  return scan;
}

ProcessScan ProcProcesses::lineage(std::span<const std::uint32_t> pids) {
  ProcessScan scan;
  ProcDir proc;
  if (!proc.ok()) {
    scan.complete = false;
    return scan;
  }
  std::lock_guard lock(mutex_);
  std::unordered_set<std::uint32_t> taken;
  for (const auto pid : pids) stats_->walk_up(proc.fd(), pid, taken, scan.processes);
  stats_->end_call();
  return scan;
}

std::vector<std::uint32_t> ProcProcesses::below_by_links(int proc, bool& complete,
                                                         std::span<const std::uint32_t> roots) {
  // Asked before anything is read: a process that starts meanwhile is read now or next time.
  const auto last = last_pid(proc);
  // Pids are handed out in turn until they wrap around at the namespace's highest one.
  const bool by_pid = known_up_to_ && last && *last >= *known_up_to_ &&
                      *last - *known_up_to_ <= kReadByPidAtMost && taken_since_listing_ < kTakenBeforeListing;
  if (by_pid) {
    for (std::uint32_t pid = *known_up_to_ + 1; pid != 0 && pid <= *last; ++pid) {
      const auto started = started_at(proc, pid);
      if (!started) continue;
      links_.add(started->listed, started->parent);
      ++taken_since_listing_;
    }
    known_up_to_ = last;
  } else {
    listing_buffer_.resize(kListingWords);
    listing_.clear();
    complete = list_numbered(proc, listing_buffer_, [&](std::uint32_t pid, std::uint64_t generation) {
      listing_.push_back({pid, generation});
    });
    links_.update(listing_, [&](std::uint32_t pid) { return parent_at(proc, pid); });
    known_up_to_ = complete ? last : std::nullopt;
    taken_since_listing_ = 0;
  }
  // A link kept across a parent that ended but was not yet reaped still leads through that parent
  // to the reaper, so nobody below a root is missed.
  return links_.descendants(roots);
}

std::optional<std::vector<std::uint32_t>> ProcProcesses::children_below(
    int proc, std::span<const std::uint32_t> roots) {
  // Each process's children are read once, so a root below another one, or a loop read while the
  // tree changed, takes nobody twice; the roots themselves count only when below another root.
  std::unordered_set<std::uint32_t> read, found;
  std::vector<std::uint32_t> below, pending(roots.begin(), roots.end()), threads;
  std::size_t lists = 0;
  while (!pending.empty()) {
    const auto pid = pending.back();
    pending.pop_back();
    if (!read.insert(pid).second) continue;
    // A process that ended has no children any more: they went to a reaper.
    if (!thread_ids(proc, pid, threads)) continue;
    lists += threads.size();
    if (lists > children_lists_at_most_) return std::nullopt;
    const auto before = below.size();
    for (const auto tid : threads) thread_children(proc, pid, tid, below);
    for (auto at = before; at < below.size();) {
      if (found.insert(below[at]).second) {
        pending.push_back(below[at++]);
      } else {
        below[at] = below.back();
        below.pop_back();
      }
    }
  }
  std::sort(below.begin(), below.end());
  return below;
}

ProcessScan ProcProcesses::descendants(std::span<const std::uint32_t> roots) {
  ProcessScan scan;
  ProcDir proc;
  if (!proc.ok()) {
    scan.complete = false;
    return scan;
  }
  std::lock_guard lock(mutex_);
  const bool large = std::any_of(roots.begin(), roots.end(), [&](std::uint32_t root) {
    return std::find(large_roots_.begin(), large_roots_.end(), root) != large_roots_.end();
  });
  std::optional<std::vector<std::uint32_t>> below;
  if (children_lists_ && !large) {
    below = children_below(proc.fd(), roots);
    if (below) {
      large_roots_.clear();
      // The links were not kept up to date meanwhile: when they are needed again, /proc is listed
      // (pids may have gone round since).
      known_up_to_.reset();
    } else {
      large_roots_.assign(roots.begin(), roots.end());
    }
  }
  if (!below) below = below_by_links(proc.fd(), scan.complete, roots);
  // The lists and the links only say where to look; what the rules get is read now. A process
  // whose fresh parent lies outside what was found brings its ancestors, so every walk up from an
  // answered process stays inside the answer.
  std::unordered_set<std::uint32_t> taken(roots.begin(), roots.end());
  taken.insert(below->begin(), below->end());
  std::vector<std::uint32_t> outside;
  for (const auto pid : *below) {
    auto entry = stats_->entry(proc.fd(), pid);
    if (!entry) continue;
    if (entry->parent_pid != 0 && !taken.contains(entry->parent_pid)) outside.push_back(entry->parent_pid);
    scan.processes.push_back(std::move(*entry));
  }
  for (const auto pid : outside) stats_->walk_up(proc.fd(), pid, taken, scan.processes);
  stats_->end_call();
  return scan;
}

std::uint32_t ProcProcesses::own_pid() { return static_cast<std::uint32_t>(::getpid()); }

}  // namespace velmor::platform
