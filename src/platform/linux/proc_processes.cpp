#include "platform/linux/proc_processes.h"

#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "util/utf8.h"

namespace velmor::platform {
namespace {

std::optional<std::uint32_t> parse_pid(std::string_view text) {
  std::uint32_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

std::optional<std::string> exe_name(std::uint32_t pid) {
  std::error_code error;
  auto target = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
  if (error) return std::nullopt;
  auto name = target.filename().string();
  constexpr std::string_view kDeleted = " (deleted)";
  if (name.size() > kDeleted.size() && name.ends_with(kDeleted)) name.resize(name.size() - kDeleted.size());
  if (name.empty()) return std::nullopt;
  // File names are bytes; the rules and the logs read text.
  return to_utf8_lossy(name);
}

}  // namespace

std::optional<std::uint32_t> parse_stat_parent(const std::string& stat) {
  // "pid (command) state ppid ...": the command may hold spaces and parentheses, so read after
  // the last ')'.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(stat.substr(close + 1));
  std::string state;
  std::string parent;
  if (!(rest >> state >> parent)) return std::nullopt;
  return parse_pid(parent);
}

std::optional<std::uint32_t> parent_pid(std::uint32_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  if (!file) return std::nullopt;
  std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  return parse_stat_parent(stat);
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
  std::error_code error;
  std::filesystem::directory_iterator entries("/proc", error);
  if (error) {
    scan.complete = false;
    return scan;
  }
  try {
    for (const auto& entry : entries) {
      auto pid = parse_pid(entry.path().filename().string());
      if (!pid) continue;
      auto parent = parent_pid(*pid);
      if (!parent) continue;  // ended while we looked
      scan.processes.push_back({exe_name(*pid), *pid, *parent});
    }
  } catch (const std::filesystem::filesystem_error&) {
    scan.complete = false;  // the entries read so far stand
  }
  return scan;
}

std::uint32_t ProcProcesses::own_pid() { return static_cast<std::uint32_t>(::getpid()); }

}  // namespace velmor::platform
