// Scenario: both capture sources on a real PulseAudio server.
// Starts its own pulseaudio daemon (HOME, XDG_* and PULSE_* in a temp folder) with two null sinks,
// "call_out" (what programs play for the call) and "mic_feed" (what the microphone hears), and a
// remapped virtual microphone "virtual_mic" on mic_feed's monitor; adds a second microphone
// "other_mic" the same way. Tones are made with sox and played with paplay. The daemon and every
// player are stopped by pid (liveness by `pactl info`), and the temp folder is removed.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "capture/sources.h"
#include "capture/testing/collect_sink.h"
#include "platform/linux/proc_processes.h"
#include "platform/linux/pulse_audio.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using velmor::capture::testing::CollectSink;

// Runs a program (no shell) and answers its exit status; its standard output goes to `out`.
int run(const std::vector<std::string>& argv, std::string* out = nullptr) {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 2);
    ::close(fds[0]);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof(buffer))) > 0;)
    text.append(buffer, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (out) *out = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Starts a program in the background (no shell) in a process group of its own, its output
// discarded; -1 when it could not be started. Answers only once the program runs: until its exec
// the child is a copy of this test under this test's executable name, and the call source, which
// climbs from a process to a parent of the same name, would then take the whole test as the call
// app and hear every player. The child's end of a close-on-exec pipe tells when the exec is done.
pid_t spawn(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execvp(args[0], args.data());
    const int error = errno;
    [[maybe_unused]] auto written = ::write(ready[1], &error, sizeof(error));
    ::_exit(127);
  }
  ::close(ready[1]);
  int error = 0;
  ssize_t n = 0;
  if (pid > 0) {
    do {
      n = ::read(ready[0], &error, sizeof(error));
    } while (n < 0 && errno == EINTR);
  }
  ::close(ready[0]);
  if (pid < 0) return -1;
  if (n > 0) {  // the exec failed
    ::waitpid(pid, nullptr, 0);
    return -1;
  }
  return pid;
}

// Stops a spawned program and whatever it started.
void stop_child(pid_t pid) {
  if (pid <= 0) return;
  ::kill(-pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
}

// Whether a process has ended: gone, or a zombie that nobody has reaped yet.
bool ended(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const auto close = stat.rfind(')');
  return close == std::string::npos || stat.compare(close, 3, ") Z") == 0;
}

template <class F>
bool eventually(F condition, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Power of one frequency in a block of samples (Goertzel), normalised by the block's length.
double tone_power(const std::vector<float>& samples, double frequency, double rate) {
  const double k = 2.0 * std::cos(2.0 * M_PI * frequency / rate);
  double s1 = 0, s2 = 0;
  for (float x : samples) {
    const double s0 = x + k * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  const double power = s1 * s1 + s2 * s2 - k * s1 * s2;
  return power / (static_cast<double>(samples.size()) * static_cast<double>(samples.size()));
}

double rms(const std::vector<float>& samples) {
  double sum = 0;
  for (float x : samples) sum += static_cast<double>(x) * x;
  return samples.empty() ? 0 : std::sqrt(sum / static_cast<double>(samples.size()));
}

class CaptureOnPulse : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char pattern[] = "/tmp/velmor-capture-e2e-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    const auto runtime = root_ / "runtime";
    fs::create_directories(runtime / "pulse");
    fs::permissions(runtime, fs::perms::owner_all);
    fs::permissions(runtime / "pulse", fs::perms::owner_all);
    for (const auto& [name, path] :
         std::vector<std::pair<const char*, fs::path>>{{"HOME", root_ / "home"},
                                                       {"XDG_RUNTIME_DIR", runtime},
                                                       {"PULSE_RUNTIME_PATH", runtime / "pulse"},
                                                       {"PULSE_STATE_PATH", root_ / "pulse-state"},
                                                       {"XDG_CONFIG_HOME", root_ / "home/.config"},
                                                       {"XDG_DATA_HOME", root_ / "home/.local/share"},
                                                       {"XDG_STATE_HOME", root_ / "home/.local/state"},
                                                       {"XDG_CACHE_HOME", root_ / "home/.cache"}}) {
      fs::create_directories(path);
      ::setenv(name, path.c_str(), 1);
    }
    ::setenv("PULSE_SERVER", ("unix:" + (runtime / "pulse/native").string()).c_str(), 1);
    ::unsetenv("PULSE_SINK");
    ::unsetenv("PULSE_SOURCE");

    ASSERT_EQ(run({"pulseaudio", "--daemonize=yes", "-n", "--exit-idle-time=-1", "--use-pid-file=yes", "-L",
                   "module-native-protocol-unix", "-L", "module-null-sink sink_name=call_out", "-L",
                   "module-null-sink sink_name=mic_feed", "-L",
                   "module-remap-source master=mic_feed.monitor source_name=virtual_mic"}),
              0);
    ASSERT_TRUE(eventually([] { return run({"pactl", "info"}) == 0; }, 10s));
    std::ifstream pid_file(runtime / "pulse/pid");
    pid_file >> daemon_pid_;
    ASSERT_GT(daemon_pid_, 0);
    ASSERT_EQ(run({"pactl", "load-module", "module-remap-source", "master=mic_feed.monitor",
                   "source_name=other_mic", "source_properties=device.description=Other_microphone"}),
              0);
    ASSERT_EQ(run({"pactl", "set-default-sink", "call_out"}), 0);
    for (auto [file, frequency] : {std::pair{"tone440.wav", "440"}, std::pair{"tone1000.wav", "1000"}}) {
      ASSERT_EQ(run({"sox", "-n", "-r", "48000", "-c", "2", (root_ / file).string(), "synth", "60", "sine",
                     frequency, "vol", "0.5"}),
                0);
    }
  }

  static void TearDownTestSuite() {
    if (daemon_pid_ > 0) {
      ::kill(daemon_pid_, SIGTERM);
      if (!eventually([] { return run({"pactl", "info"}) != 0; }, 5s)) ::kill(daemon_pid_, SIGKILL);
      // The server stops answering before it has written its last state files; removing the
      // folder meanwhile would leave it behind.
      eventually([] { return ended(daemon_pid_); }, 5s);
    }
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  static std::string tone(const char* name) { return (root_ / name).string(); }

  static std::optional<std::string> module_of(const std::string& needle) {
    std::string listing;
    run({"pactl", "list", "short", "modules"}, &listing);
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);) {
      if (line.find(needle) != std::string::npos) return line.substr(0, line.find('\t'));
    }
    return std::nullopt;
  }

  void TearDown() override {
    for (auto pid : players_) stop_child(pid);
  }

  pid_t play(const std::vector<std::string>& argv) {
    const auto pid = spawn(argv);
    EXPECT_GT(pid, 0) << argv.front() << " did not start";
    players_.push_back(pid);
    return pid;
  }

  velmor::capture::CaptureSources sources() {
    return velmor::capture::build_sources({audio_,
                                           std::make_shared<velmor::platform::ProcProcesses>(),
                                           velmor::SystemClock::shared(),
                                           std::nullopt,
                                           {}});
  }

  static inline fs::path root_;
  static inline pid_t daemon_pid_ = 0;
  std::shared_ptr<velmor::platform::PulseAudio> audio_ = std::make_shared<velmor::platform::PulseAudio>();
  std::vector<pid_t> players_;
};

TEST_F(CaptureOnPulse, TheMicrophoneHearsItsFeedAndFollowsTheDefault) {
  ASSERT_EQ(run({"pactl", "set-default-source", "virtual_mic"}), 0);
  auto pair = sources();
  CollectSink sink;
  ASSERT_TRUE(pair.mic->start(std::nullopt, sink.sink()));
  ASSERT_TRUE(pair.mic->device_name());
  play({"paplay", "--device=mic_feed", tone("tone440.wav")});
  ASSERT_TRUE(eventually([&] { return rms(sink.samples()) > 0.05; }, 5s)) << "rms " << rms(sink.samples());
  EXPECT_TRUE(pair.mic->status().heard_sound);
  const auto rate = sink.chunks().back().sample_rate;
  const auto heard_from = sink.sample_count();
  ASSERT_TRUE(eventually([&] { return sink.sample_count() > heard_from + rate / 2; }, 3s));
  auto heard = sink.samples();
  heard.erase(heard.begin(), heard.end() - rate / 2);
  EXPECT_GT(rms(heard), 0.1);
  EXPECT_GT(tone_power(heard, 440, rate), 50 * tone_power(heard, 1000, rate));

  ASSERT_EQ(run({"pactl", "set-default-source", "other_mic"}), 0);
  ASSERT_TRUE(eventually([&] { return pair.mic->status().restart_count == 1; }, 5s));
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(pair.mic->status().restart_count, 1u) << "one change, one restart";
  const auto before = sink.sample_count();
  EXPECT_TRUE(eventually([&] { return sink.sample_count() > before + rate / 4; }, 3s));
  EXPECT_FALSE(pair.mic->status().lost);
  pair.mic->stop();
}

TEST_F(CaptureOnPulse, TheChosenMicrophoneFallsBackAndSwapsBack) {
  ASSERT_EQ(run({"pactl", "set-default-source", "other_mic"}), 0);
  auto pair = sources();
  CollectSink sink;
  ASSERT_TRUE(pair.mic->start("virtual_mic", sink.sink()));
  EXPECT_FALSE(pair.mic->on_fallback());
  const auto chosen_name = pair.mic->device_name();

  auto module = module_of("source_name=virtual_mic");
  ASSERT_TRUE(module);
  ASSERT_EQ(run({"pactl", "unload-module", *module}), 0);
  ASSERT_TRUE(eventually([&] { return pair.mic->on_fallback(); }, 5s));
  EXPECT_NE(pair.mic->device_name(), chosen_name);
  EXPECT_EQ(pair.mic->status().restart_count, 1u);

  ASSERT_EQ(run({"pactl", "load-module", "module-remap-source", "master=mic_feed.monitor",
                 "source_name=virtual_mic"}),
            0);
  ASSERT_TRUE(eventually([&] { return !pair.mic->on_fallback(); }, 8s));
  EXPECT_EQ(pair.mic->device_name(), chosen_name);
  EXPECT_EQ(pair.mic->status().restart_count, 2u);
  play({"paplay", "--device=mic_feed", tone("tone440.wav")});
  const auto before = sink.sample_count();
  EXPECT_TRUE(eventually([&] { return sink.sample_count() > before + 4800; }, 3s));
  EXPECT_FALSE(pair.mic->status().lost);
  pair.mic->stop();
}

TEST_F(CaptureOnPulse, CallAudioTakesTheTargetsTreeAndNotAnotherPlayer) {
  // The target is a shell whose child plays 440 Hz; an unrelated player plays 1000 Hz meanwhile.
  const pid_t target = play({"/bin/sh", "-c", "paplay --device=call_out \"$0\"; :", tone("tone440.wav")});
  auto pair = sources();
  CollectSink sink;
  ASSERT_TRUE(
      pair.call->start(velmor::capture::CallTarget{"sh", static_cast<std::uint32_t>(target)}, sink.sink()));
  play({"paplay", "--device=call_out", tone("tone1000.wav")});
  ASSERT_TRUE(eventually([&] { return sink.sample_count() > 48000 * 3 / 2; }, 8s)) << sink.sample_count();
  auto heard = sink.samples();
  heard.erase(heard.begin(), heard.end() - 48000);
  const double p440 = tone_power(heard, 440, 48000);
  const double p1000 = tone_power(heard, 1000, 48000);
  EXPECT_GT(rms(heard), 0.05);
  EXPECT_GT(p440, 50 * p1000) << "440 Hz " << p440 << ", 1000 Hz " << p1000;
  EXPECT_EQ(sink.chunks().back().sample_rate, 48000u);
  EXPECT_FALSE(pair.probe());
  pair.call->stop();
}

}  // namespace
