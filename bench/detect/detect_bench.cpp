// The cost of one call-detection poll: PulseAudio's recording streams, the /proc walk with the apps'
// roots and the X11 window list, read by `detect::poll_once` on a busy desktop that this program
// prepares itself (run it inside bench/detect/run.sh's Xvfb, openbox and PulseAudio):
//   - 300 processes in parent chains up to 5 deep, a few named like call apps and browsers;
//   - 50 mapped windows with titles, each naming one of those processes in _NET_WM_PID;
//   - 5 recording streams on the default source.
// In the same run it times the shell way (pactl, ps, wmctrl), prints the ratio and our share of
// one core at one poll per 2 s, and checks the goal. `--once` runs a single poll for callgrind.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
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
constexpr int kStreams = 5;
constexpr double kGoalMedianMs = 2.0;

// Executable names of the prepared processes: mostly ordinary ones, a few that look like call
// apps and browsers, so the walk does real work on app roots.
const char* const kNames[] = {"zoom", "Teams", "chrome", "firefox", "slack", "worker", "helper",
                              "daemon", "shell", "indexer", "updater", "agent"};

std::vector<pid_t> g_children;
std::vector<pid_t> g_streams;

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

// A chain of `depth` processes below this one: each forks the next and the last execs `exe`.
// The chain's head is this program's child; everything dies with it (PR_SET_PDEATHSIG).
pid_t start_chain(const std::string& exe, int depth) {
  const pid_t head = ::fork();
  if (head != 0) return head;
  for (int level = 1; level < depth; ++level) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    const pid_t next = ::fork();
    if (next != 0) {
      // Middle of the chain: wait for the one below, then end.
      int status = 0;
      ::waitpid(next, &status, 0);
      ::_exit(0);
    }
  }
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  char* argv[] = {const_cast<char*>(exe.c_str()), const_cast<char*>("3600"), nullptr};
  ::execv(exe.c_str(), argv);
  ::_exit(127);
}

struct Desktop {
  fs::path bin;
  std::vector<pid_t> leaves;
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

  // Recording streams on the default source.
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
  std::this_thread::sleep_for(1500ms);  // the window manager takes the windows in
  return true;
}

void stop_streams() {
  for (pid_t pid : g_streams) ::kill(pid, SIGKILL);
  for (pid_t pid : g_streams) ::waitpid(pid, nullptr, 0);
  g_streams.clear();
}

void tear_down(Desktop& desktop) {
  if (desktop.x) xcb_disconnect(desktop.x);
  for (pid_t pid : g_children) ::kill(pid, SIGKILL);
  for (pid_t pid : g_children) ::waitpid(pid, nullptr, 0);
  g_children.clear();
  stop_streams();
}

velmor::detect::DesktopSources sources() {
  velmor::detect::DesktopSources s;
  s.audio = std::make_shared<velmor::platform::PulseAudio>();
  s.processes = std::make_shared<velmor::platform::ProcProcesses>();
  s.windows = std::make_shared<velmor::platform::X11WindowList>();
  return s;
}

double cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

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

}  // namespace

int main(int argc, char** argv) {
  const bool once = argc > 1 && std::string(argv[1]) == "--once";
  Desktop desktop;
  if (!prepare(desktop)) {
    std::fprintf(stderr, "the desktop could not be prepared\n");
    tear_down(desktop);
    return 1;
  }
  auto desk = sources();
  // The first poll connects to PulseAudio and X11; later ones reuse the connections.
  auto first = velmor::detect::poll_once(desk, 0);
  std::printf("prepared: %zu leaf processes, %d windows, %d streams; the first poll saw %zu apps (%s)\n",
              desktop.leaves.size(), kWindows, kStreams, first.observations.size(),
              first.complete ? "complete" : "INCOMPLETE");
  if (once) {
    velmor::detect::poll_once(desk, 2000);
    tear_down(desktop);
    return 0;
  }

  std::vector<double> polls_ms;
  double cpu = 0;
  for (int i = 0; i < 200; ++i) {
    const double cpu_before = cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(velmor::detect::poll_once(desk, static_cast<std::uint64_t>(i) * 2000));
    polls_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    cpu += cpu_seconds() - cpu_before;
  }
  std::vector<double> shell_ms;
  for (int i = 0; i < 20; ++i) shell_ms.push_back(shell_way_ms());
  // The usual poll: nobody records.
  stop_streams();
  std::this_thread::sleep_for(500ms);
  std::vector<double> idle_ms;
  for (int i = 0; i < 200; ++i) {
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(velmor::detect::poll_once(desk, static_cast<std::uint64_t>(i) * 2000));
    idle_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  tear_down(desktop);

  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  const double ours = median(polls_ms), theirs = median(shell_ms);
  const double cpu_per_poll_ms = cpu * 1000 / static_cast<double>(polls_ms.size());
  std::printf("poll: median %.3f ms, min %.3f ms, max %.3f ms over %zu polls\n", ours,
              *std::min_element(polls_ms.begin(), polls_ms.end()), *std::max_element(polls_ms.begin(), polls_ms.end()),
              polls_ms.size());
  std::printf("poll with nobody on the microphone: median %.3f ms\n", median(idle_ms));
  std::printf("shell way (pactl list source-outputs; ps -eo pid,ppid,comm; wmctrl -lp): median %.3f ms\n", theirs);
  std::printf("ratio (poll / shell way): %.3f\n", ours / theirs);
  std::printf("share of one core at one poll per 2 s: %.4f%% (%.3f ms CPU per poll)\n",
              cpu_per_poll_ms / 2000 * 100, cpu_per_poll_ms);
  const bool met = ours <= kGoalMedianMs;
  std::printf("median poll: %.3f ms (goal <= %.1f ms) %s\n", ours, kGoalMedianMs, met ? "met" : "MISSED");
  return met ? 0 : 1;
}
