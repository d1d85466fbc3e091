// Scenario: sleep and wake through logind's protocol on a real D-Bus system bus. Starts (with the
// scenario harness's spawn) a private dbus-daemon of the system type with an allow-all policy, and
// a fake login1 on it in this process: Inhibit hands out the write end of a pipe, Suspend emits
// PrepareForSleep(true), waits at most 5 s for every delay lock to close and emits
// PrepareForSleep(false). The sleep is asked for with `busctl --system call` while the recording
// runtime records into real piece files (the microphone is fed by the test). The bus is stopped by
// its pid when the test ends.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "pieces/testing/ogg_reader.h"
#include "platform/power.h"
#include "power/power.h"
#include "runtime/handle.h"
#include "session/real_parts.h"
#include "session/testing/fakes.h"
#include "tests/e2e/lib/harness.h"
#include "util/testing/log_lines.h"

namespace velmor::power {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

// logind as far as the program meets it.
class FakeLogin1 {
 public:
  explicit FakeLogin1(const std::string& address) {
    sd_bus_new(&bus_);
    sd_bus_set_address(bus_, address.c_str());
    sd_bus_set_bus_client(bus_, 1);
    ok_ = sd_bus_start(bus_) >= 0 &&
          sd_bus_add_object_vtable(bus_, nullptr, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                   kVtable, this) >= 0 &&
          sd_bus_request_name(bus_, "org.freedesktop.login1", 0) >= 0;
    if (ok_) thread_ = std::jthread([this](std::stop_token stop) { loop(stop); });
  }
  ~FakeLogin1() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
    for (int fd : locks_) ::close(fd);
    sd_bus_flush_close_unref(bus_);
  }
  bool ok() const { return ok_; }

  // Delay locks whose holder has not closed them yet.
  int open_locks() {
    std::lock_guard lock(mutex_);
    int open = 0;
    for (int fd : locks_) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 0) == 0) ++open;
    }
    return open;
  }
  int inhibits() const { return inhibits_.load(); }
  std::optional<Steady::time_point> locks_closed_at() {
    std::lock_guard lock(mutex_);
    return locks_closed_at_;
  }
  bool woke() const { return woke_.load(); }
  // Runs when the delay locks are closed (or logind stops waiting), before the sleep.
  std::function<void()> before_sleep;

 private:
  void loop(std::stop_token stop) {
    while (!stop.stop_requested()) {
      if (sd_bus_process(bus_, nullptr) > 0) continue;
      sd_bus_wait(bus_, 50'000);
    }
  }

  static const sd_bus_vtable kVtable[];

 public:
  static int on_inhibit(sd_bus_message* m, void* self, sd_bus_error*) {
    auto* fake = static_cast<FakeLogin1*>(self);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return -errno;
    {
      std::lock_guard lock(fake->mutex_);
      fake->locks_.push_back(fds[0]);
    }
    ++fake->inhibits_;
    const int r = sd_bus_reply_method_return(m, "h", fds[1]);
    ::close(fds[1]);
    return r;
  }

  static int on_suspend(sd_bus_message* m, void* self, sd_bus_error*) {
    auto* fake = static_cast<FakeLogin1*>(self);
    sd_bus_reply_method_return(m, "");
    sd_bus_emit_signal(fake->bus_, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                       "PrepareForSleep", "b", 1);
    sd_bus_flush(fake->bus_);
    const auto deadline = Steady::now() + 5s;
    while (Steady::now() < deadline && fake->open_locks() > 0) std::this_thread::sleep_for(10ms);
    {
      std::lock_guard lock(fake->mutex_);
      fake->locks_closed_at_ = Steady::now();
    }
    if (fake->before_sleep) fake->before_sleep();
    sd_bus_emit_signal(fake->bus_, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                       "PrepareForSleep", "b", 0);
    fake->woke_ = true;
    return 1;
  }

 private:
  sd_bus* bus_ = nullptr;
  bool ok_ = false;
  std::mutex mutex_;
  std::vector<int> locks_;
  std::atomic<int> inhibits_{0};
  std::optional<Steady::time_point> locks_closed_at_;
  std::atomic<bool> woke_{false};
  std::jthread thread_;
};

const sd_bus_vtable FakeLogin1::kVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Inhibit", "ssss", "h", &FakeLogin1::on_inhibit, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("Suspend", "b", "", &FakeLogin1::on_suspend, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_SIGNAL("PrepareForSleep", "b", 0),
    SD_BUS_VTABLE_END,
};

namespace st = session::testing;
namespace fs = std::filesystem;

// The recording runtime around the real session controller and the real piece writer; the sources,
// the journal and the mute watch are the controller's fakes.
struct Recorder {
  fs::path folder;
  std::shared_ptr<st::FakeMic> mic = std::make_shared<st::FakeMic>();
  std::shared_ptr<st::FakeQueue> queue = std::make_shared<st::FakeQueue>();
  std::shared_ptr<runtime::RuntimeHandle> handle;

  explicit Recorder(fs::path queue_folder) : folder(std::move(queue_folder)) {
    fs::create_directories(folder);
    session::controller::ControllerInputs controller;
    controller.queue_folder = folder;
    controller.clock = SystemClock::shared();
    controller.queue = queue;
    controller.mic = mic;
    controller.call = std::make_shared<st::FakeCall>();
    controller.mute_readers = std::make_shared<st::FakeMuteReaders>();
    controller.ask_window = std::make_shared<st::FakeAskWindow>();
    controller.open_writer = session::piece_writer_opener();
    controller.repair = session::piece_file_repair();
    controller.free_space = [] { return std::optional<std::uint64_t>(std::uint64_t{1} << 40); };
    runtime::RuntimeInputs in;
    in.clock = SystemClock::shared();
    in.app_version = "1.2.3";
    in.account_reader = [] {
      runtime::account::AccountInfo info;
      info.user_id = "u1";
      return std::optional(info);
    };
    handle = runtime::start_controller(std::move(in), std::move(controller));
    runtime::sync_account(*handle);
  }
  bool settled() { return runtime::ask_with_reply(*handle, Steady::now() + 3s); }
};

// Every piece file under the folder ends with its end-of-stream page.
bool pieces_ended(const fs::path& folder, int* count) {
  *count = 0;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.path().extension() != ".opus") continue;
    ++*count;
    const auto stream = pieces::testing::read_stream(pieces::testing::read_bytes(entry.path()));
    if (stream.pages.empty() || !stream.pages.back().eos || !stream.whole) return false;
  }
  return *count > 0;
}

std::unique_ptr<PowerWatch> start_watch(std::shared_ptr<PowerSink> sink) {
  return watch(std::move(sink), std::make_shared<ThreadPool>("power-e2e", 1), SystemClock::shared(),
               [](platform::PowerCallback on_notice, platform::PowerFailure failed) {
                 return platform::logind_power_notices(std::move(on_notice), std::move(failed));
               });
}

TEST(PowerOnLogind, TheSleepWaitsForThePiecesAndANewLockFollowsTheWake) {
  e2e::Scenario scenario({});
  ASSERT_TRUE(scenario.ok()) << scenario.failure();
  const auto config = scenario.root() / "system-bus.conf";
  std::ofstream(config) << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=)" << (scenario.root() / "system_bus_socket").string()
                        << R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
)";
  e2e::SpawnOptions options;
  options.pipe_fd3 = true;
  options.log = scenario.root() / "system-bus.log";
  auto bus = e2e::spawn(
      {"dbus-daemon", "--config-file=" + config.string(), "--nofork", "--nopidfile", "--print-address=3"},
      options);
  ASSERT_GT(bus.pid, 0);
  const std::string address = e2e::read_line(bus.fd3, 10s);
  ASSERT_FALSE(address.empty()) << e2e::read_text(options.log);
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);

  {
    FakeLogin1 login1(address);
    ASSERT_TRUE(login1.ok());
    velmor::testing::LogLines logs;
    Recorder recorder(scenario.root() / "queue");
    std::atomic<bool> ended_before_sleep{false};
    std::atomic<int> pieces_seen{0};
    std::atomic<bool> recording_before_sleep{true};
    login1.before_sleep = [&] {
      int count = 0;
      ended_before_sleep = pieces_ended(recorder.folder, &count);
      pieces_seen = count;
      recording_before_sleep = recorder.handle->controller_status().recording.has_value();
    };
    auto watching = start_watch(power::runtime_sink(recorder.handle));
    ASSERT_TRUE(e2e::eventually([&] { return login1.open_locks() == 1; }, 10s)) << "a delay lock is held";

    runtime::send_user_action(*recorder.handle, {session::UserAction::Kind::RecordNow});
    ASSERT_TRUE(recorder.settled());
    ASSERT_TRUE(recorder.handle->controller_status().recording);
    ASSERT_TRUE(recorder.mic->source.sink);
    const capture::ChunkSink sink = *recorder.mic->source.sink;
    // One second of a tone, stamped in the past so that the cut at the sleep lies after all of it.
    std::this_thread::sleep_for(1'200ms);
    const std::uint64_t from = SystemClock::shared()->mono_ms() - 1'100;
    for (std::uint64_t at = 0; at < 1'000; at += 20) {
      sink({pieces::testing::tone(960, 440.0, 48'000.0), from + at, 48'000, capture::Track::mic});
    }

    ASSERT_EQ(e2e::run({"busctl", "--system", "call", "org.freedesktop.login1", "/org/freedesktop/login1",
                        "org.freedesktop.login1.Manager", "Suspend", "b", "false"}),
              0);
    ASSERT_TRUE(e2e::eventually([&] { return login1.woke(); }, 10s));
    EXPECT_TRUE(ended_before_sleep) << pieces_seen << " piece files, not all ended when the lock closed";
    EXPECT_FALSE(recording_before_sleep) << "the recording ended before the sleep";
    EXPECT_TRUE(e2e::eventually([&] { return login1.open_locks() == 1 && login1.inhibits() == 2; }, 10s))
        << "a new lock is held after the wake";
    ASSERT_TRUE(e2e::eventually([&] { return logs.count("power: DidWake") == 1; }, 10s));
    std::vector<std::string> pump;
    for (const auto& line : logs.lines("velmor_desktop_lib::power")) {
      if (line.starts_with("power: WillSleep") || line == "power: DidWake")
        pump.push_back(line.substr(0, 16));
    }
    EXPECT_EQ(pump, (std::vector<std::string>{"power: WillSleep", "power: DidWake"}));
    watching.reset();
    EXPECT_EQ(logs.count("power: could not register"), 0);
  }

  int runs = 0;
  // Without logind on the bus, and then without the bus: the failure is logged once each time, and
  // the program goes on.
  for (const char* bus_address : {address.c_str(), "unix:path=/nonexistent/velmor-system-bus"}) {
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus_address, 1);
    velmor::testing::LogLines logs;
    Recorder recorder(scenario.root() / ("queue-" + std::to_string(++runs)));
    auto watching = start_watch(power::runtime_sink(recorder.handle));
    EXPECT_TRUE(e2e::eventually(
        [&] { return logs.count("power: could not register for sleep and wake: ") == 1; }, 10s))
        << bus_address;
    watching.reset();
    EXPECT_EQ(logs.count("power: could not register for sleep and wake: "), 1);
  }
  ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
  e2e::stop(bus.pid);
}

}  // namespace
}  // namespace velmor::power
