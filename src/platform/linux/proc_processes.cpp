#include "platform/linux/proc_processes.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <string_view>

#include "util/utf8.h"

// A detection poll walks every process every two seconds, so these reads stay on plain system
// calls with buffers on the stack.
namespace velmor::platform {
namespace {

std::optional<std::uint32_t> parse_pid(std::string_view text) {
  std::uint32_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// "/proc/<pid>/<leaf>" in `out`.
const char* proc_path(std::array<char, 64>& out, std::uint32_t pid, const char* leaf) {
  std::snprintf(out.data(), out.size(), "/proc/%u/%s", pid, leaf);
  return out.data();
}

std::optional<std::string> exe_name(std::uint32_t pid) {
  std::array<char, 64> path{};
  std::array<char, 4096> target{};
  const ssize_t length = ::readlink(proc_path(path, pid, "exe"), target.data(), target.size());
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

std::optional<std::uint32_t> parent_pid(std::uint32_t pid) {
  std::array<char, 64> path{};
  const int fd = ::open(proc_path(path, pid, "stat"), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  // The parent comes right after the command name, which is at most 15 bytes: the start of the
  // file is enough.
  std::array<char, 512> text{};
  ssize_t length = 0;
  do {
    length = ::read(fd, text.data(), text.size());
  } while (length < 0 && errno == EINTR);
  ::close(fd);
  if (length <= 0) return std::nullopt;
  return parse_stat_parent(std::string_view(text.data(), static_cast<std::size_t>(length)));
}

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
  DIR* proc = ::opendir("/proc");
  if (!proc) {
    scan.complete = false;
    return scan;
  }
  for (;;) {
    errno = 0;  // readdir tells its end from a failure only through errno
    const dirent* entry = ::readdir(proc);
    if (!entry) {
      // A failed read ends the walk early; the entries read so far stand.
      if (errno != 0) scan.complete = false;
      break;
    }
    auto pid = parse_pid(entry->d_name);
    if (!pid) continue;
    auto parent = parent_pid(*pid);
    if (!parent) continue;  // ended while we looked
    scan.processes.push_back({exe_name(*pid), *pid, *parent});
  }
  ::closedir(proc);
  return scan;
}

std::uint32_t ProcProcesses::own_pid() { return static_cast<std::uint32_t>(::getpid()); }

}  // namespace velmor::platform
