#include "transcribe/machine.h"

#include <sched.h>
#include <sys/sysinfo.h>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include <algorithm>
#include <charconv>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

namespace velmor::transcribe {
namespace {

constexpr std::uint32_t bit(int n) { return 1u << n; }

std::uint64_t multiply_saturating(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > UINT64_MAX / a) return UINT64_MAX;
  return a * b;
}

}  // namespace

bool processor_ok(const CpuFeatures& cpu) {
  const bool fma = (cpu.leaf1_ecx & bit(12)) != 0;
  const bool xsave = (cpu.leaf1_ecx & bit(26)) != 0;
  const bool osxsave = (cpu.leaf1_ecx & bit(27)) != 0;
  const bool avx = (cpu.leaf1_ecx & bit(28)) != 0;
  const bool f16c = (cpu.leaf1_ecx & bit(29)) != 0;
  const bool avx2 = (cpu.leaf7_ebx & bit(5)) != 0;
  const bool bmi2 = (cpu.leaf7_ebx & bit(8)) != 0;
  const bool avx_state = xsave && osxsave && (cpu.xcr0 & 0x6) == 0x6;
  const bool bmi2_counts = bmi2 && (!cpu.intel || avx);
  return avx_state && avx2 && fma && f16c && bmi2_counts;
}

CpuFeatures read_cpu_features() {
  CpuFeatures cpu;
#if defined(__x86_64__) || defined(__i386__)
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (!__get_cpuid(0, &eax, &ebx, &ecx, &edx)) return cpu;
  const unsigned max_leaf = eax;
  // "GenuineIntel" in EBX, EDX, ECX.
  cpu.intel = ebx == 0x756e6547 && edx == 0x49656e69 && ecx == 0x6c65746e;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx)) cpu.leaf1_ecx = ecx;
  if (max_leaf >= 7) {
    __cpuid_count(7, 0, eax, ebx, ecx, edx);
    cpu.leaf7_ebx = ebx;
  }
  if ((cpu.leaf1_ecx & bit(27)) != 0) {
    std::uint32_t low = 0, high = 0;
    __asm__ volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
    cpu.xcr0 = (static_cast<std::uint64_t>(high) << 32) | low;
  }
#endif
  return cpu;
}

std::uint64_t installed_memory(const std::filesystem::path& memory_root) {
  std::uint64_t block = 0;
  if (std::ifstream in(memory_root / "block_size_bytes"); in) {
    std::string hex;
    in >> hex;
    try {
      block = std::stoull(hex, nullptr, 16);
    } catch (...) {
      block = 0;
    }
  }
  std::uint64_t online = 0;
  std::error_code error;
  if (block != 0) {
    for (const auto& entry : std::filesystem::directory_iterator(memory_root, error)) {
      const auto name = entry.path().filename().string();
      if (name.rfind("memory", 0) != 0 || name.size() == 6 ||
          name.find_first_not_of("0123456789", 6) != std::string::npos)
        continue;
      std::ifstream state(entry.path() / "online");
      int value = 0;
      if (state >> value && value == 1) ++online;
    }
  }
  if (block != 0 && online != 0) return multiply_saturating(block, online);
  struct sysinfo info {};
  if (::sysinfo(&info) != 0) return 0;
  return multiply_saturating(info.totalram, info.mem_unit == 0 ? 1 : info.mem_unit);
}

MachineFacts read_machine_facts() {
  MachineFacts facts;
  facts.platform = kPlatformWindows;
  facts.x86_64 = true;
  facts.processor_ok = processor_ok(read_cpu_features());
  facts.memory_bytes = installed_memory();
  return facts;
}

std::vector<int> allowed_processors() {
  std::vector<int> processors;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof(set), &set) != 0) return processors;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) processors.push_back(cpu);
  }
  return processors;
}

std::optional<ProcessorTimes> parse_processor_times(std::string_view stat) {
  ProcessorTimes times;
  bool any = false;
  while (!stat.empty()) {
    const auto end = stat.find('\n');
    std::string_view line = stat.substr(0, end);
    stat = end == std::string_view::npos ? std::string_view{} : stat.substr(end + 1);
    // "cpuN user nice system idle iowait irq softirq steal guest guest_nice"; the summary line
    // "cpu " has no number and is left out.
    if (line.size() < 4 || line.substr(0, 3) != "cpu" || line[3] < '0' || line[3] > '9') continue;
    line.remove_prefix(3);
    int cpu = -1;
    auto [next, error] = std::from_chars(line.data(), line.data() + line.size(), cpu);
    if (error != std::errc{} || cpu < 0 || cpu >= CPU_SETSIZE) continue;
    line.remove_prefix(static_cast<std::size_t>(next - line.data()));
    std::uint64_t fields[8] = {};
    int read = 0;
    while (read < 8) {
      while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
      if (line.empty()) break;
      auto [after, failed] = std::from_chars(line.data(), line.data() + line.size(), fields[read]);
      if (failed != std::errc{}) break;
      line.remove_prefix(static_cast<std::size_t>(after - line.data()));
      ++read;
    }
    // Older kernels stop after iowait; anything shorter is not a line of processor times.
    if (read < 5) continue;
    if (times.per_processor.size() <= static_cast<std::size_t>(cpu)) {
      times.per_processor.resize(static_cast<std::size_t>(cpu) + 1);
    }
    auto& slot = times.per_processor[static_cast<std::size_t>(cpu)];
    slot.idle = fields[3] + fields[4];
    // Guest time is counted inside user time already.
    slot.total = 0;
    for (int i = 0; i < read; ++i) slot.total += fields[i];
    any = true;
  }
  if (!any) return std::nullopt;
  return times;
}

std::optional<ProcessorTimes> read_processor_times() {
  std::ifstream in("/proc/stat");
  if (!in) return std::nullopt;
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  return parse_processor_times(text);
}

std::optional<double> idle_processors(const ProcessorTimes& before, const ProcessorTimes& after,
                                      const std::vector<int>& processors) {
  double idle = 0;
  bool moved = false;
  for (const int cpu : processors) {
    const auto index = static_cast<std::size_t>(cpu);
    if (cpu < 0 || index >= before.per_processor.size() || index >= after.per_processor.size()) continue;
    const auto& a = before.per_processor[index];
    const auto& b = after.per_processor[index];
    // A processor taken offline and back restarts its counts.
    if (b.total <= a.total || b.idle < a.idle) continue;
    const auto total = static_cast<double>(b.total - a.total);
    idle += std::min(1.0, static_cast<double>(b.idle - a.idle) / total);
    moved = true;
  }
  if (!moved) return std::nullopt;
  return idle;
}

}  // namespace velmor::transcribe
