// Scenario: the mute reader on the real AT-SPI stack. Starts (through the scenario harness) Xvfb,
// openbox and a private D-Bus session, on which the accessibility bus is started on demand; then
// GTK 3 windows of a fixture with the accessibility bridge on. Everything is stopped by its pid
// when the test ends.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>

#include "mute/reader.h"
#include "platform/accessibility.h"
#include "tests/e2e/lib/harness.h"
#include "util/testing/log_lines.h"

#ifndef VELMOR_MUTE_FIXTURE
#error "VELMOR_MUTE_FIXTURE names the fixture program"
#endif

namespace velmor::mute {
namespace {

using namespace std::chrono_literals;

struct Fixture {
  e2e::Spawned process;
  explicit Fixture(std::vector<std::string> labels) {
    std::vector<std::string> argv{VELMOR_MUTE_FIXTURE};
    argv.insert(argv.end(), labels.begin(), labels.end());
    e2e::SpawnOptions options;
    options.pipe_fd3 = true;
    // GTK's bridge onto the accessibility bus stays off only for NO_AT_BRIDGE=1.
    options.env["NO_AT_BRIDGE"] = "0";
    process = e2e::spawn(argv, options);
  }
  ~Fixture() {
    if (process.pid > 0) e2e::stop(process.pid);
  }
  std::string line() { return e2e::read_line(process.fd3, 10s); }
  std::uint32_t pid() const { return static_cast<std::uint32_t>(process.pid); }
};

// The fixture's window is on the accessibility bus: the app registers a moment after it shows.
bool registered(std::uint32_t pid) {
  auto accessibility = platform::atspi_accessibility();
  if (!accessibility->connect()) return false;
  return e2e::eventually([&] { return !accessibility->windows(pid).empty(); }, 15s);
}

std::unique_ptr<Reader> reader_for(std::uint32_t pid) {
  session::CallMatch call;
  call.app = formats::CallApp::teams;
  call.pid = pid;
  return start_reader(
      make_probe(call, SystemClock::shared(), [] { return platform::atspi_accessibility(); }));
}

TEST(MuteReaderOnAtspi, ReadsTheFixturesMuteButton) {
  e2e::Scenario scenario({.display = true, .window_manager = true, .dbus = true});
  ASSERT_TRUE(scenario.ok()) << scenario.failure();
  ::unsetenv("NO_AT_BRIDGE");

  {
    velmor::testing::LogLines logs;
    Fixture app({"Mute all", "Unmute (Ctrl+Shift+M)=Mute (Ctrl+Shift+M)", "Mute"});
    ASSERT_GT(app.process.pid, 0);
    ASSERT_EQ(app.line(), "shown");
    ASSERT_TRUE(registered(app.pid())) << "the fixture never appeared on the accessibility bus";
    auto reader = reader_for(app.pid());
    EXPECT_EQ(reader->read_blocking(), MuteState::Muted);
    EXPECT_EQ(logs.count("Mute control found after "), 1);

    ::kill(app.process.pid, SIGUSR1);
    ASSERT_EQ(app.line(), "relabelled");
    const MuteState first = reader->read_blocking();
    const MuteState second = first == MuteState::Unmuted ? first : reader->read_blocking();
    EXPECT_EQ(second, MuteState::Unmuted) << "the kept control is read live within two reads";
  }
  {
    Fixture app({"Muted"});
    ASSERT_EQ(app.line(), "shown");
    ASSERT_TRUE(registered(app.pid()));
    EXPECT_EQ(reader_for(app.pid())->read_blocking(), MuteState::Unknown)
        << "a state label is no mute button";
  }
}

}  // namespace
}  // namespace velmor::mute
