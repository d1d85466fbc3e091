// The cost of one call-detection poll: PulseAudio's recording streams, the /proc walk with the apps'
// roots and the X11 window list, read by `detect::poll_once` on a busy desktop that this program
// prepares itself (run it inside bench/detect/run.sh's Xvfb, openbox and PulseAudio):
//   - the stand-in meeting app "zoom" recording from the default source, with its window;
//   - 300 processes in parent chains up to 5 deep, a few named like call apps and browsers;
//   - 50 mapped windows with titles, each naming one of those processes in _NET_WM_PID;
//   - 4 more recording streams on the default source (pacat).
// It times the poll beside that desktop (about 500 processes with the machine's own), then again
// with sleeping processes added until /proc lists 2,000. The judged figures come from polls made as
// the program makes them: one every 2 s, with processes starting and ending between two polls, so
// that each poll meets cold caches and new /proc entries; each counts the CPU time of the whole
// process (the thread that answers PulseAudio's questions too), with the kernel's share and the
// polling thread's own apart (most of a poll was the kernel's reading of /proc, which callgrind does
// not see). Back-to-back polls are printed beside them, not judged. Beside the smaller desktop it
// times the shell way (pactl, ps, wmctrl), prints the ratio and our share of one core at one poll
// per 2 s. `--once` runs the polls that run.sh counts under callgrind.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <valgrind/callgrind.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <span>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "detect/detect.h"
#include "platform/linux/proc_processes.h"
#include "platform/linux/pulse_audio.h"
#include "platform/linux/x11_windows.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kProcesses = 300;
constexpr int kMaxDepth = 5;
constexpr int kWindows = 50;
constexpr int kStreams = 4;
constexpr std::size_t kLargeDesktop = 2000;  // processes listed in /proc
constexpr double kGoalMedianMs = 1.0;
constexpr int kPolls = 200;
constexpr int kSpacedPolls = 30;  // one a minute at the program's pace
constexpr auto kPollEvery = std::chrono::seconds(2);
constexpr int kChurn = 4;  // processes that start and as many that end between two spaced polls

// Executable names of the prepared processes: mostly ordinary ones, a few that look like call
// apps and browsers, so the walk does real work on app roots.
const char* const kNames[] = {"zoom", "Teams", "chrome", "firefox", "slack", "worker", "helper",
                              "daemon", "shell", "indexer", "updater", "agent"};

std::vector<pid_t> g_children;
std::vector<pid_t> g_streams;
std::vector<pid_t> g_sleepers;

pid_t spawn(const std::vector<std::string>& args, bool quiet = true) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (quiet) {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// A process that runs `exe 3600` and dies with this program (PR_SET_PDEATHSIG), even when this
// program ends before the child has set that up.
[[noreturn]] void become(const std::string& exe, pid_t parent) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(0);
  char* argv[] = {const_cast<char*>(exe.c_str()), const_cast<char*>("3600"), nullptr};
  ::execv(exe.c_str(), argv);
  ::_exit(127);
}

// A chain of `depth` processes below this one: each forks the next and the last execs `exe`.
// The chain's head is this program's child; everything dies with it.
pid_t start_chain(const std::string& exe, int depth) {
  const pid_t bench = ::getpid();
  const pid_t head = ::fork();
  if (head != 0) return head;
  pid_t parent = bench;
  for (int level = 1; level < depth; ++level) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(0);
    parent = ::getpid();
    const pid_t next = ::fork();
    if (next != 0) {
      // Middle of the chain: wait for the one below, then end.
      int status = 0;
      ::waitpid(next, &status, 0);
      ::_exit(0);
    }
  }
  become(exe, parent);
}

// How many processes /proc lists now.
std::size_t listed_processes() {
  std::size_t count = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const auto name = entry.path().filename().string();
    if (!name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) ++count;
  }
  return count;
}

struct Desktop {
  fs::path bin;
  std::vector<pid_t> leaves;
  pid_t zoom = -1;
  xcb_connection_t* x = nullptr;
};

bool prepare(Desktop& desktop) {
  const char* tmp = std::getenv("E2E_TMP");
  desktop.bin = fs::path(tmp ? tmp : fs::temp_directory_path().c_str()) / "detect-bench-bin";
  fs::create_directories(desktop.bin);
  for (const char* name : kNames) fs::copy_file("/bin/sleep", desktop.bin / name, fs::copy_options::overwrite_existing);

  // Chains of depth 1..5 until 300 processes run.
  int made = 0;
  for (int i = 0; made < kProcesses; ++i) {
    const int depth = std::min(1 + i % kMaxDepth, kProcesses - made);
    const std::string exe = (desktop.bin / kNames[i % std::size(kNames)]).string();
    const pid_t head = start_chain(exe, depth);
    if (head < 0) return false;
    g_children.push_back(head);
    made += depth;
  }
  // The leaves are the execed processes: found by name below this one.
  std::this_thread::sleep_for(500ms);
  velmor::platform::ProcProcesses processes;
  const auto scan = processes.process_list();
  for (const auto& p : scan.processes) {
    const bool ours = p.exe_name && std::find(std::begin(kNames), std::end(kNames), *p.exe_name) != std::end(kNames) &&
                      velmor::platform::in_process_tree(static_cast<std::uint32_t>(::getpid()), p.pid);
    if (ours) desktop.leaves.push_back(static_cast<pid_t>(p.pid));
  }

  // The meeting app on the microphone, with its window, and other recorders beside it.
  desktop.zoom = spawn({DETECT_BENCH_ZOOM});
  if (desktop.zoom < 0) return false;
  g_streams.push_back(desktop.zoom);
  for (int i = 0; i < kStreams; ++i) {
    const pid_t pid = spawn({"pacat", "--record", "--raw", "--latency-msec=200", "/dev/null"});
    if (pid < 0) return false;
    g_streams.push_back(pid);
  }

  // Mapped windows with titles and owners.
  desktop.x = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(desktop.x)) return false;
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(desktop.x)).data;
  auto atom = [&](const char* name) {
    auto* reply = xcb_intern_atom_reply(desktop.x, xcb_intern_atom(desktop.x, 0, std::strlen(name), name), nullptr);
    const xcb_atom_t value = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(reply);
    return value;
  };
  const xcb_atom_t net_wm_pid = atom("_NET_WM_PID"), net_wm_name = atom("_NET_WM_NAME"), utf8 = atom("UTF8_STRING");
  for (int i = 0; i < kWindows; ++i) {
    const xcb_window_t window = xcb_generate_id(desktop.x);
    xcb_create_window(desktop.x, XCB_COPY_FROM_PARENT, window, screen->root, 10 * (i % 20), 10 * (i / 20), 200, 120,
                      0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
    const std::string title = std::string(i % 10 == 0 ? "Meeting " : "Document ") + std::to_string(i) + " - Editor";
    xcb_change_property(desktop.x, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                        title.size(), title.data());
    xcb_change_property(desktop.x, XCB_PROP_MODE_REPLACE, window, net_wm_name, utf8, 8, title.size(), title.data());
    const std::uint32_t owner =
        desktop.leaves.empty() ? static_cast<std::uint32_t>(::getpid())
                               : static_cast<std::uint32_t>(desktop.leaves[static_cast<std::size_t>(i) % desktop.leaves.size()]);
    xcb_change_property(desktop.x, XCB_PROP_MODE_REPLACE, window, net_wm_pid, XCB_ATOM_CARDINAL, 32, 1, &owner);
    xcb_map_window(desktop.x, window);
  }
  xcb_flush(desktop.x);
  return true;
}

// Sleeping processes below this one until /proc lists `total`; false when one cannot be started.
bool grow_to(std::size_t total) {
  const std::string sleep = "/bin/sleep";
  const pid_t bench = ::getpid();
  for (std::size_t listed = listed_processes(); listed < total; ++listed) {
    const pid_t pid = ::fork();
    if (pid == 0) become(sleep, bench);
    if (pid < 0) return false;
    g_sleepers.push_back(pid);
  }
  return true;
}

void stop_all(std::vector<pid_t>& pids) {
  for (pid_t pid : pids) ::kill(pid, SIGKILL);
  for (pid_t pid : pids) ::waitpid(pid, nullptr, 0);
  pids.clear();
}

void tear_down(Desktop& desktop) {
  if (desktop.x) xcb_disconnect(desktop.x);
  desktop.x = nullptr;
  stop_all(g_children);
  stop_all(g_streams);
  stop_all(g_sleepers);
}

velmor::detect::DesktopSources sources() {
  velmor::detect::DesktopSources s;
  s.audio = std::make_shared<velmor::platform::PulseAudio>();
  s.processes = std::make_shared<velmor::platform::ProcProcesses>();
  s.windows = std::make_shared<velmor::platform::X11WindowList>();
  return s;
}

// Whether a poll sees the meeting app on the microphone with its window, as a call would look.
bool sees_the_meeting(const velmor::detect::PollReport& report, pid_t zoom) {
  return std::any_of(report.observations.begin(), report.observations.end(), [&](const auto& o) {
    return o.pid == static_cast<std::uint32_t>(zoom) && o.exe == "zoom" &&
           o.titles == std::vector<std::string>{"Zoom Meeting"};
  });
}

// User and kernel time so far, in ms, of the whole process (every thread, the thread that answers
// PulseAudio's questions too). The kernel's figures grow by the tick and are spread over what ran
// since, so they serve only for the kernel's share over many polls.
struct CpuTimes {
  double user_ms = 0, system_ms = 0;
};
CpuTimes cpu_times() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return {static_cast<double>(usage.ru_utime.tv_sec) * 1000 + static_cast<double>(usage.ru_utime.tv_usec) / 1000,
          static_cast<double>(usage.ru_stime.tv_sec) * 1000 + static_cast<double>(usage.ru_stime.tv_usec) / 1000};
}

// The exact CPU time so far, in ms, of the whole process or of the calling thread. These clocks
// count the time run up to the moment they are read; getrusage's thread figure leaves out what the
// thread ran since it was last scheduled, which can be all of a short poll.
double cpu_clock_ms(clockid_t clock) {
  timespec at{};
  ::clock_gettime(clock, &at);
  return static_cast<double>(at.tv_sec) * 1000 + static_cast<double>(at.tv_nsec) / 1e6;
}
double process_cpu_ms() { return cpu_clock_ms(CLOCK_PROCESS_CPUTIME_ID); }
double thread_cpu_ms() { return cpu_clock_ms(CLOCK_THREAD_CPUTIME_ID); }

// The polling thread's CPU in each read a poll makes, added up until taken: the process reads
// and the window list go through these, which forward to the real ones.
struct PartTimes {
  double lineage_ms = 0, descendants_ms = 0, windows_ms = 0;
};
class TimedProcesses final : public velmor::platform::Processes {
 public:
  TimedProcesses(std::shared_ptr<velmor::platform::Processes> real, PartTimes& times)
      : real_(std::move(real)), times_(times) {}
  velmor::platform::ProcessScan process_list() override { return real_->process_list(); }
  std::uint32_t own_pid() override { return real_->own_pid(); }
  velmor::platform::ProcessScan lineage(std::span<const std::uint32_t> pids) override {
    const double start = thread_cpu_ms();
    auto scan = real_->lineage(pids);
    times_.lineage_ms += thread_cpu_ms() - start;
    return scan;
  }
  velmor::platform::ProcessScan descendants(std::span<const std::uint32_t> roots) override {
    const double start = thread_cpu_ms();
    auto scan = real_->descendants(roots);
    times_.descendants_ms += thread_cpu_ms() - start;
    return scan;
  }

 private:
  std::shared_ptr<velmor::platform::Processes> real_;
  PartTimes& times_;
};
class TimedWindows final : public velmor::platform::WindowList {
 public:
  TimedWindows(std::shared_ptr<velmor::platform::WindowList> real, PartTimes& times)
      : real_(std::move(real)), times_(times) {}
  std::vector<velmor::platform::TopWindow> top_windows(const std::unordered_set<std::uint32_t>& pids) override {
    const double start = thread_cpu_ms();
    auto windows = real_->top_windows(pids);
    times_.windows_ms += thread_cpu_ms() - start;
    return windows;
  }
  void idle() override { real_->idle(); }

 private:
  std::shared_ptr<velmor::platform::WindowList> real_;
  PartTimes& times_;
};

// Wall time of running each tool once, one after the other.
double shell_way_ms() {
  const auto start = std::chrono::steady_clock::now();
  for (const std::vector<std::string>& command :
       {std::vector<std::string>{"pactl", "list", "source-outputs"},
        std::vector<std::string>{"ps", "-eo", "pid,ppid,comm"}, std::vector<std::string>{"wmctrl", "-lp"}}) {
    const pid_t pid = spawn(command);
    if (pid > 0) ::waitpid(pid, nullptr, 0);
  }
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Timing {
  std::vector<double> wall_ms;
  double cpu_ms = 0;  // CPU time of all polls together
};

Timing time_polls(const velmor::detect::DesktopSources& desk) {
  Timing t;
  for (int i = 0; i < kPolls; ++i) {
    const double cpu_before = process_cpu_ms();
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(velmor::detect::poll_once(desk, static_cast<std::uint64_t>(i) * 2000));
    t.wall_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    t.cpu_ms += process_cpu_ms() - cpu_before;
  }
  return t;
}

// Polls as the program makes them: one every 2 s, with `kChurn` new sleeping processes started
// and as many of the oldest ended in each gap, so /proc changes between two polls as on a desktop.
struct SpacedTiming {
  std::vector<double> wall_ms, cpu_ms, thread_cpu_ms;  // cpu_ms: the whole process's
  // The polling thread's, in each read, and in the rest of the poll (PulseAudio's kept answer, the rules)
  std::vector<double> lineage_ms, descendants_ms, windows_ms, rest_ms;
  double user_ms = 0, system_ms = 0;
};
SpacedTiming time_spaced_polls(const velmor::detect::DesktopSources& desk) {
  SpacedTiming t;
  PartTimes parts;
  velmor::detect::DesktopSources timed = desk;
  timed.processes = std::make_shared<TimedProcesses>(desk.processes, parts);
  timed.windows = std::make_shared<TimedWindows>(desk.windows, parts);
  std::vector<pid_t> churn;
  const pid_t bench = ::getpid();
  for (int i = 0; i < kSpacedPolls; ++i) {
    const auto next = std::chrono::steady_clock::now() + kPollEvery;
    for (int k = 0; k < kChurn; ++k) {
      const pid_t pid = ::fork();
      if (pid == 0) become("/bin/sleep", bench);
      if (pid > 0) churn.push_back(pid);
    }
    for (int k = 0; k < kChurn && churn.size() > static_cast<std::size_t>(2 * kChurn); ++k) {
      ::kill(churn.front(), SIGKILL);
      ::waitpid(churn.front(), nullptr, 0);
      churn.erase(churn.begin());
    }
    std::this_thread::sleep_until(next);
    parts = PartTimes{};
    const CpuTimes before = cpu_times();
    const double process_before = process_cpu_ms();
    const double thread_before = thread_cpu_ms();
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(velmor::detect::poll_once(timed, static_cast<std::uint64_t>(i) * 2000));
    t.wall_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    t.thread_cpu_ms.push_back(thread_cpu_ms() - thread_before);
    t.cpu_ms.push_back(process_cpu_ms() - process_before);
    const CpuTimes after = cpu_times();
    t.lineage_ms.push_back(parts.lineage_ms);
    t.descendants_ms.push_back(parts.descendants_ms);
    t.windows_ms.push_back(parts.windows_ms);
    t.rest_ms.push_back(t.thread_cpu_ms.back() - parts.lineage_ms - parts.descendants_ms - parts.windows_ms);
    t.user_ms += after.user_ms - before.user_ms;
    t.system_ms += after.system_ms - before.system_ms;
  }
  stop_all(churn);
  return t;
}

// The judged figure: the median spaced poll, the CPU of the whole process with the kernel's share
// (a poll's questions to PulseAudio are answered on the connection's own thread), and the polling
// thread's own beside it, with the reads it spent that on.
bool report_spaced(std::size_t processes, const SpacedTiming& t) {
  const double wall = median(t.wall_ms), cpu = median(t.cpu_ms), thread = median(t.thread_cpu_ms);
  const double total = t.user_ms + t.system_ms;
  // The processor time is what the user pays for; the wall time also waits on the sound and X servers.
  const bool met = cpu <= kGoalMedianMs;
  double load[1] = {0};
  ::getloadavg(load, 1);
  std::printf(
      "poll every 2 s with processes starting and ending, beside %zu processes: median %.3f ms wall, "
      "%.3f ms CPU of the whole process (%.0f%% of it the kernel's; the polling thread's own %.3f ms) "
      "over %zu polls, max %.3f ms, load %.1f (goal: CPU <= %.1f ms) %s\n",
      processes, wall, cpu, total > 0 ? t.system_ms / total * 100 : 0.0, thread, t.wall_ms.size(),
      *std::max_element(t.cpu_ms.begin(), t.cpu_ms.end()), load[0], kGoalMedianMs, met ? "met" : "MISSED");
  std::printf("  the polling thread's CPU in those polls (median ms): walk up %.3f, processes below the apps "
              "%.3f, windows %.3f, the rest (microphone users, rules) %.3f\n",
              median(t.lineage_ms), median(t.descendants_ms), median(t.windows_ms), median(t.rest_ms));
  return met;
}

// Where a poll's time goes: each read the poll makes, with the same questions, timed on its own,
// and the rules over what they answer. Medians over `kPolls` rounds, in ms.
void report_parts(const velmor::detect::DesktopSources& desk, std::size_t processes) {
  namespace rules = velmor::detect::rules;
  const auto own = desk.processes->own_pid();
  const auto snap = velmor::detect::snapshot(desk, own);
  std::vector<std::uint32_t> mics, roots;
  for (const auto& s : snap.mic_sessions)
    if (s.active && s.pid != 0 && std::find(mics.begin(), mics.end(), s.pid) == mics.end()) mics.push_back(s.pid);
  for (const auto& o : rules::observe_windows(snap, own))
    if (std::find(roots.begin(), roots.end(), o.app_pid) == roots.end()) roots.push_back(o.app_pid);
  const auto candidates = rules::mic_app_processes(snap, own);
  const std::unordered_set<std::uint32_t> wanted(candidates.begin(), candidates.end());
  auto time = [](auto&& part) {
    std::vector<double> ms;
    for (int i = 0; i < kPolls; ++i) {
      const auto start = std::chrono::steady_clock::now();
      part();
      ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    return median(ms);
  };
  const double audio = time([&] { benchmark::DoNotOptimize(desk.audio->audio_sessions(velmor::platform::Flow::capture)); });
  const double up = time([&] { benchmark::DoNotOptimize(desk.processes->lineage(mics)); });
  const double down = time([&] { benchmark::DoNotOptimize(desk.processes->descendants(roots)); });
  const double windows = time([&] { benchmark::DoNotOptimize(desk.windows->top_windows(wanted)); });
  const double rules_ms = time([&] {
    benchmark::DoNotOptimize(rules::observe_windows(snap, own));
    benchmark::DoNotOptimize(rules::mic_app_processes(snap, own));
  });
  std::printf("parts beside %zu processes (median ms): microphone users %.3f, walk up %.3f, processes below "
              "the apps %.3f, windows %.3f (%zu candidates), rules %.3f\n",
              processes, audio, up, down, windows, candidates.size(), rules_ms);
}

// One poll, counted by callgrind on its own (a dump named `label`) when it runs the program.
void counted_poll(const velmor::detect::DesktopSources& desk, const std::string& label) {
  CALLGRIND_START_INSTRUMENTATION;
  CALLGRIND_ZERO_STATS;
  benchmark::DoNotOptimize(velmor::detect::poll_once(desk, 0));
  CALLGRIND_DUMP_STATS_AT(label.c_str());
  CALLGRIND_STOP_INSTRUMENTATION;
}

// "met" or "MISSED", printed beside the figure and its goal.
bool report_goal(const char* what, std::size_t processes, const Timing& t) {
  const double ours = median(t.wall_ms);
  const bool met = ours <= kGoalMedianMs;
  std::printf("%s beside %zu processes: median %.3f ms, min %.3f ms, max %.3f ms over %zu polls, %.3f ms CPU per poll\n",
              what, processes, ours, *std::min_element(t.wall_ms.begin(), t.wall_ms.end()),
              *std::max_element(t.wall_ms.begin(), t.wall_ms.end()), t.wall_ms.size(),
              t.cpu_ms / static_cast<double>(t.wall_ms.size()));
  // The machine is shared: its load says how far the wall figures stand above an idle one's; run.sh's
  // callgrind counts are the figures that do not move with it.
  double load[1] = {0};
  ::getloadavg(load, 1);
  std::printf("median back-to-back poll beside %zu processes: %.3f ms (%s the spaced polls' goal of %.1f ms), load %.1f "
              "on %ld cores\n",
              processes, ours, met ? "within" : "over", kGoalMedianMs, load[0], ::sysconf(_SC_NPROCESSORS_ONLN));
  return met;
}

}  // namespace

int main(int argc, char** argv) {
  const bool once = argc > 1 && std::string(argv[1]) == "--once";
  Desktop desktop;
  auto fail = [&](const char* why) {
    std::fprintf(stderr, "%s\n", why);
    tear_down(desktop);
    return 1;
  };
  if (!prepare(desktop)) return fail("the desktop could not be prepared");
  auto desk = sources();
  // The first poll connects to PulseAudio and X11 and reads every process it reaches; later ones
  // reuse the connections and what is kept of the process tree. The window manager takes the
  // windows in and the meeting app starts recording meanwhile.
  velmor::detect::PollReport report;
  const auto until = std::chrono::steady_clock::now() + 30s;
  do {
    report = velmor::detect::poll_once(desk, 0);
    if (sees_the_meeting(report, desktop.zoom)) break;
    std::this_thread::sleep_for(100ms);
  } while (std::chrono::steady_clock::now() < until);
  if (!sees_the_meeting(report, desktop.zoom)) return fail("the meeting app did not record and show its window");
  std::this_thread::sleep_for(1s);  // the other windows settle
  const std::size_t small = listed_processes();
  std::printf("prepared: %zu leaf processes, %d windows, the meeting app and %d more streams; a poll saw %zu apps (%s)\n",
              desktop.leaves.size(), kWindows, kStreams, report.observations.size(),
              report.complete ? "complete" : "INCOMPLETE");

  if (once) {
    velmor::detect::poll_once(desk, 0);
    counted_poll(desk, "steady poll beside " + std::to_string(small) + " processes");
    if (!grow_to(kLargeDesktop)) return fail("the sleeping processes could not be started");
    std::this_thread::sleep_for(1s);  // they exec
    const std::size_t large = listed_processes();
    counted_poll(desk, "first poll beside " + std::to_string(large) + " processes");
    counted_poll(desk, "steady poll beside " + std::to_string(large) + " processes");
    tear_down(desktop);
    return 0;
  }

  bool met = true;
  const Timing at_small = time_polls(desk);
  std::vector<double> shell_ms;
  for (int i = 0; i < 20; ++i) shell_ms.push_back(shell_way_ms());
  report_goal("back-to-back poll (not judged)", small, at_small);
  met = report_spaced(small, time_spaced_polls(desk)) && met;
  report_parts(desk, small);
  std::printf("shell way (pactl list source-outputs; ps -eo pid,ppid,comm; wmctrl -lp): median %.3f ms\n",
              median(shell_ms));
  std::printf("ratio (poll / shell way): %.3f\n", median(at_small.wall_ms) / median(shell_ms));
  const double cpu_per_poll_ms = at_small.cpu_ms / static_cast<double>(at_small.wall_ms.size());
  std::printf("share of one core at one poll per 2 s: %.4f%% (%.3f ms CPU per poll)\n", cpu_per_poll_ms / 2000 * 100,
              cpu_per_poll_ms);

  if (!grow_to(kLargeDesktop)) return fail("the sleeping processes could not be started");
  std::this_thread::sleep_for(1s);  // they exec
  const std::size_t large = listed_processes();
  velmor::detect::poll_once(desk, 0);  // reads the new processes' parents once
  const Timing at_large = time_polls(desk);
  report_goal("back-to-back poll (not judged)", large, at_large);
  met = report_spaced(large, time_spaced_polls(desk)) && met;
  report_parts(desk, large);

  // The usual poll: nobody records.
  stop_all(g_streams);
  std::this_thread::sleep_for(500ms);
  std::vector<double> idle_ms;
  for (int i = 0; i < kPolls; ++i) {
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(velmor::detect::poll_once(desk, static_cast<std::uint64_t>(i) * 2000));
    idle_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  std::printf("poll with nobody on the microphone beside %zu processes: median %.3f ms\n", large, median(idle_ms));
  tear_down(desktop);
  return met ? 0 : 1;
}
