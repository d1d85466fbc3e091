// What a whisper.cpp pass costs on a busy computer: the same pass (the build's generated model, the
// engine's run parameters, the transcription thread's lowered priority) on one thread, on half the
// processors (the count every pass used before it looked at the machine), and on the count the
// program picks before each pass, taking turns; first on the machine as it is, then with a fixed
// load this program starts beside it (one spinning process per usable processor, stopped by pid):
//
//   threads_bench --audio SPEECH.f32 --model MODEL.bin [--runs N] [--load N]
//
// CPU is this process's (the library's threads included); the load average stands beside every
// figure. Goal, under the load: the program's pass costs at most 1.2 times the CPU of one thread's
// and takes no longer than one thread's (5 % for the wall clock's noise). Exits 1 on a miss.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_common.h"
#include "transcribe/priority.h"
#include "transcribe/timeline.h"
#include "transcribe/track.h"
#include "transcribe/whisper.h"

namespace {

namespace fs = std::filesystem;
using namespace velmor::bench;
using namespace velmor::transcribe;
using Steady = std::chrono::steady_clock;

constexpr double kCpuGoal = 1.2;
constexpr double kWallGoal = 1.05;

std::string loadavg() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// Processes that only spin, one per processor asked for; stopped by their pids.
class Load {
 public:
  explicit Load(int processes) {
    for (int i = 0; i < processes; ++i) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        volatile unsigned long spin = 0;
        for (;;) spin = spin + 1;
      }
      if (pid > 0) pids_.push_back(pid);
    }
  }
  ~Load() {
    for (const pid_t pid : pids_) ::kill(pid, SIGKILL);
    for (const pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
  }
  std::size_t size() const { return pids_.size(); }

 private:
  std::vector<pid_t> pids_;
};

struct Variant {
  std::string name;
  whisper::WhisperEngine engine;
  std::vector<double> wall, cpu;
  std::vector<int> threads;
};

bool one_pass(Variant& variant, const std::vector<float>& audio) {
  const double cpu_before = cpu_seconds(RUSAGE_SELF);
  const auto start = Steady::now();
  auto heard = variant.engine.transcribe(audio, EngineLanguage::en, [] { return false; });
  variant.wall.push_back(std::chrono::duration<double>(Steady::now() - start).count());
  variant.cpu.push_back(cpu_seconds(RUSAGE_SELF) - cpu_before);
  if (!heard) std::fprintf(stderr, "%s: %s\n", variant.name.c_str(), heard.error().message().c_str());
  return heard.has_value();
}

}  // namespace

int main(int argc, char** argv) {
  velmor::transcribe::whisper::let_waiting_threads_sleep();
  fs::path audio_file, model;
  int runs = 3;
  const long processors = whisper::usable_processors();
  int load_processes = static_cast<int>(processors);
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--audio" && i + 1 < argc) {
      audio_file = argv[++i];
    } else if (arg == "--model" && i + 1 < argc) {
      model = argv[++i];
    } else if (arg == "--runs" && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--load" && i + 1 < argc) {
      load_processes = std::max(1, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: %s --audio SPEECH.f32 --model MODEL.bin [--runs N] [--load N]\n", argv[0]);
      return 2;
    }
  }
  const auto audio48 = read_f32(audio_file);
  if (audio48.empty() || model.empty()) {
    std::fprintf(stderr, "no audio or model\n");
    return 2;
  }
  auto backend = whisper::open_whisper_cpp(model);
  if (!backend) {
    std::fprintf(stderr, "the model could not be opened: %s\n", backend.error().c_str());
    return 1;
  }
  const auto samples = timeline::downsample_16k(audio48);
  const auto audio = to_engine_audio(samples, 0, samples.size());
  // The transcription thread's own priority, which the library's threads inherit.
  system_priority().lower_this_thread();

  const int most = whisper::thread_count(processors);
  std::printf("audio: %.1f s, %ld usable processors, %d runs each, passes at nice %d\n",
              static_cast<double>(samples.size()) / 16000.0, processors, runs, kBackgroundNice);
  std::printf("goal under load: the program's pass <= %.1fx the CPU of one thread's, wall <= one thread's\n",
              kCpuGoal);
  bool met = true;
  for (const bool loaded : {false, true}) {
    std::vector<int> picked;
    Variant one{"one thread", whisper::WhisperEngine("bench-model", *backend, 1), {}, {}, {}};
    Variant half{"half the processors", whisper::WhisperEngine("bench-model", *backend, most), {}, {}, {}};
    Variant chosen{"the program's pick",
                   whisper::WhisperEngine("bench-model", *backend, most,
                                          [&picked] {
                                            picked.push_back(whisper::threads_for_pass_now());
                                            return picked.back();
                                          }),
                   {},
                   {},
                   {}};
    std::string load_before, load_after;
    {
      std::unique_ptr<Load> load;
      if (loaded) {
        load = std::make_unique<Load>(load_processes);
        // Long enough for the load average to lean towards the new load.
        std::this_thread::sleep_for(std::chrono::seconds(5));
      }
      load_before = loadavg();
      for (int run = 0; run < runs; ++run) {
        for (Variant* variant : {&one, &half, &chosen}) {
          if (!one_pass(*variant, audio)) return 1;
        }
      }
      load_after = loadavg();
    }
    std::printf("\n%s (load average %s before, %s after)\n",
                loaded ? ("with " + std::to_string(load_processes) + " spinning processes added").c_str()
                       : "the machine as it is",
                load_before.c_str(), load_after.c_str());
    const double one_wall = median(one.wall), one_cpu = median(one.cpu);
    for (Variant* variant : {&one, &half, &chosen}) {
      std::string threads = variant == &one ? "1" : variant == &half ? std::to_string(most) : "";
      if (variant == &chosen) {
        for (const int t : picked) threads += (threads.empty() ? "" : ",") + std::to_string(t);
      }
      std::printf("  %-20s threads %-8s wall %6.2f s (%.2fx one's)  CPU %6.2f s (%.2fx one's)\n",
                  variant->name.c_str(), threads.c_str(), median(variant->wall),
                  median(variant->wall) / one_wall, median(variant->cpu), median(variant->cpu) / one_cpu);
    }
    if (loaded) {
      const bool cpu_ok = median(chosen.cpu) <= kCpuGoal * one_cpu;
      const bool wall_ok = median(chosen.wall) <= kWallGoal * one_wall;
      std::printf(
          "  the program's pick: CPU %.2fx (goal <= %.1f) %s, wall %.2fx (goal <= 1, %.0f %% noise) %s\n",
          median(chosen.cpu) / one_cpu, kCpuGoal, cpu_ok ? "met" : "MISSED", median(chosen.wall) / one_wall,
          (kWallGoal - 1) * 100, wall_ok ? "met" : "MISSED");
      met = met && cpu_ok && wall_ok;
    }
  }
  return met ? 0 : 1;
}
