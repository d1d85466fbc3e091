#include "transcribe/machine.h"

#include <sys/sysinfo.h>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include <fstream>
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

}  // namespace velmor::transcribe
