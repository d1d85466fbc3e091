#pragma once
// What this computer is, read once at start: the rules of on-device transcription take these as
// plain values, so tests can hand in any machine.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace velmor::transcribe {

// The capability rules know two desktop systems; this build stands in for the Windows one.
inline constexpr std::uint8_t kPlatformMac = 0;
inline constexpr std::uint8_t kPlatformWindows = 1;

struct MachineFacts {
  std::uint8_t platform = kPlatformWindows;
  bool x86_64 = true;  // on macOS: an Intel processor rather than Apple silicon
  bool processor_ok = false;
  std::uint64_t memory_bytes = 0;
};

// The raw answers of the processor and the operating system that `processor_ok` is made of.
struct CpuFeatures {
  std::uint32_t leaf1_ecx = 0;
  std::uint32_t leaf7_ebx = 0;  // leaf 7 sub-leaf 0; 0 when the processor has no leaf 7
  std::uint64_t xcr0 = 0;       // 0 when OSXSAVE is off (XGETBV would fault)
  bool intel = false;
};

// AVX2, FMA, F16C and BMI2 all usable: the first two only with the AVX register state enabled
// by the system, and on Intel BMI2 only beside AVX.
bool processor_ok(const CpuFeatures& cpu);
CpuFeatures read_cpu_features();

// Installed memory: the memory block size times the online blocks under `memory_root`
// (/sys/devices/system/memory), else the total RAM the kernel reports, else 0.
std::uint64_t installed_memory(const std::filesystem::path& memory_root = "/sys/devices/system/memory");

MachineFacts read_machine_facts();

// How busy the processors are, read again before every pass: a pass's threads only pay off on
// processors that nothing else wants.

// The processors this process may run on (its affinity mask), by number; empty when unknown.
std::vector<int> allowed_processors();

// The idle and total time of each processor so far, in the kernel's ticks, indexed by processor
// number (a processor the kernel does not list has zero totals).
struct ProcessorTimes {
  struct Times {
    std::uint64_t idle = 0;  // idle and waiting for I/O
    std::uint64_t total = 0;
  };
  std::vector<Times> per_processor;
};

// The per-processor lines of /proc/stat; none when the text has none.
std::optional<ProcessorTimes> parse_processor_times(std::string_view stat);
std::optional<ProcessorTimes> read_processor_times();

// How many of `processors` were idle between the two readings, in processors' worth (2.5 means
// two and a half processors did nothing); none when no listed processor's time moved.
std::optional<double> idle_processors(const ProcessorTimes& before, const ProcessorTimes& after,
                                      const std::vector<int>& processors);

}  // namespace velmor::transcribe
