#pragma once
// The one way a scenario test starts the desktop stack it runs on: HOME and the XDG folders in a
// temporary folder, Xvfb (its display number chosen by the server, so parallel runs never collide),
// openbox, a private D-Bus session, an unlocked gnome-keyring, PulseAudio with the test's sinks and
// sources, and the devserver on a free port. Every service is started as a child of this process in
// a process group of its own, checked by a real request (xdpyinfo, xprop, dbus-send, pactl info, an
// HTTP health request), and stopped by its pid, the last started first.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velmor::devserver {
class DevServer;
struct Options;
}  // namespace velmor::devserver

namespace velmor::e2e {

using Env = std::map<std::string, std::string>;

// Runs a program (no shell) to its end and answers its exit status (-1: it could not run or was
// killed); its standard output goes to `out` when given, its standard error is discarded.
int run(const std::vector<std::string>& argv, std::string* out = nullptr, const Env& env = {});

struct SpawnOptions {
  Env env;                                // set over this process's environment
  std::filesystem::path log;              // standard output and error go here; /dev/null when empty
  bool pipe_fd3 = false;                  // fd 3 is the write end of a pipe whose read end `spawn` answers
  std::optional<std::string> stdin_text;  // written to the program's standard input, then closed
};

struct Spawned {
  pid_t pid = -1;
  int fd3 = -1;  // the read end of fd 3, when asked for
};

// Starts a program (no shell) in a process group of its own and answers only once its exec is
// done: until then the child is a copy of the test under the test's name, which the call source,
// climbing from a process to a parent of the same name, would take for the call app. pid -1 when
// it could not be started.
Spawned spawn(const std::vector<std::string>& argv, const SpawnOptions& options = {});

// Stops a process this test started, with what it started in its group: TERM, then KILL after
// `grace`. Answers its wait status (-1 when there was none).
int stop(pid_t pid, std::chrono::milliseconds grace = std::chrono::milliseconds(5'000));

// The exit code (or 128 + signal) once the process has ended within `timeout`; reaps it.
std::optional<int> wait_exit(pid_t pid, std::chrono::milliseconds timeout);

// One line from a pipe, waiting at most `timeout` for it.
std::string read_line(int fd, std::chrono::milliseconds timeout);

// Polls `condition` every 20 ms until it holds or `timeout` has passed.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout);

std::string read_text(const std::filesystem::path& path);

// Where screenshots and other files worth keeping after a run go (the build's test-artifacts).
std::filesystem::path artifacts_dir();

// Saves the whole screen of `display`, or one window, as a PNG file (ImageMagick's import).
bool screenshot(const std::string& display, std::optional<unsigned long> window,
                const std::filesystem::path& file);

struct ScenarioOptions {
  bool display = false;         // Xvfb
  bool window_manager = false;  // openbox on that display (needs display)
  bool dbus = false;            // a private session bus
  bool keyring = false;         // gnome-keyring's Secret Service, unlocked (needs dbus)
  bool pulse = false;           // PulseAudio with call_out, mic_feed and virtual_mic
  bool devserver = false;       // velmor-devserver on a free port, data in <root>/devserver
  int devserver_port = 0;       // that port instead (the program's own build talks to one fixed port)
  std::string screen = "1280x800x24";
};

// The services of one scenario. The constructor starts what the options ask for and sets their
// environment (HOME, XDG_*, DISPLAY, DBUS_SESSION_BUS_ADDRESS, PULSE_*) in this process too, so
// in-process clients and every child see the scenario's stack and never the user's; the destructor
// stops everything, puts the environment back and removes the temporary folder.
class Scenario {
 public:
  explicit Scenario(ScenarioOptions options);
  ~Scenario();
  Scenario(const Scenario&) = delete;
  Scenario& operator=(const Scenario&) = delete;

  // Empty when everything started; else what did not (the test should fail with it).
  const std::string& failure() const { return failure_; }
  bool ok() const { return failure_.empty(); }

  const std::filesystem::path& root() const { return root_; }
  const std::filesystem::path& home() const { return home_; }
  std::filesystem::path data_home() const { return home_ / ".local/share"; }
  std::filesystem::path config_home() const { return home_ / ".config"; }
  std::filesystem::path state_home() const { return home_ / ".local/state"; }
  std::filesystem::path runtime_dir() const { return root_ / "runtime"; }
  // The program's log file in this HOME.
  std::filesystem::path program_log() const;
  // Makes a stand-in browser the default for http and https in this HOME: for each start it writes
  // a line to `opened` with the number of arguments it got and the first one, and its environment
  // to `opened` + ".env" (the last start's).
  void use_fake_browser(const std::filesystem::path& opened) const;

  // Everything a child needs to run inside the scenario (also set in this process).
  const Env& env() const { return env_; }
  const std::string& display_name() const { return display_; }
  const std::string& bus_address() const { return bus_address_; }
  // "http://127.0.0.1:<port>/" of the devserver; its data folder.
  const std::string& devserver_address() const { return devserver_address_; }
  int devserver_port() const { return devserver_port_; }
  std::filesystem::path devserver_data() const { return root_ / "devserver"; }

  // The sound server going away: kills the scenario's PulseAudio by its pid (SIGKILL, as a crash
  // or an update would end it) and reaps it. restart_pulse starts it again on the same socket with
  // the same sinks, sources and defaults; false (with failure() saying why) when it does not answer.
  bool kill_pulse();
  bool restart_pulse();

  // The keyring going away as a crash ends it: SIGKILL by its pid, reaped. restart_keyring starts
  // it again on the same bus and login keyring, unlocked or, as the session bus or an automatic
  // login starts it, locked (no password given); false (with failure() saying why) when the
  // Secret Service is not back on the bus.
  bool kill_keyring();
  bool restart_keyring(bool unlocked);

  // The devserver started again on the same port and data folder, as a server that restarts: it
  // keeps what it wrote to its files (refresh credentials, meetings and pieces) and forgets its
  // access tokens and injected faults. Stopped by its pid first, then `while_stopped` runs (to
  // change its files); false (with failure() saying why) when it does not answer again.
  bool restart_devserver(const std::function<void()>& while_stopped = {});

  // The services started, by name and pid, in start order.
  const std::vector<std::pair<std::string, pid_t>>& started() const { return started_; }

  // Saves the whole screen, or one window, as <artifacts>/<name>.png (ImageMagick's import);
  // answers the file, or nothing when it could not be taken.
  std::optional<std::filesystem::path> screenshot(const std::string& name,
                                                  std::optional<unsigned long> window = std::nullopt) const;

 private:
  bool start_display();
  bool start_window_manager();
  bool start_dbus();
  bool start_keyring(bool unlocked = true);
  bool start_pulse();
  bool start_devserver();
  void set_env(const std::string& name, const std::string& value);
  void unset_env(const std::string& name);
  bool fail(std::string why);

  ScenarioOptions options_;
  std::string failure_;
  std::filesystem::path root_;
  std::filesystem::path home_;
  Env env_;
  std::map<std::string, std::optional<std::string>> saved_env_;
  std::vector<std::pair<std::string, pid_t>> started_;  // in start order
  std::string display_;
  std::string bus_address_;
  std::string devserver_address_;
  int devserver_port_ = 0;
};

// A devserver inside the test process, for tests that steer it directly (faults, links, sign-ins);
// started on a free port and answered only once it has answered a health request over HTTP.
std::unique_ptr<devserver::DevServer> start_devserver_in_process(const devserver::Options& options,
                                                                 std::string* failure = nullptr);

// Whether the devserver at 127.0.0.1:`port` answers its health request.
bool devserver_healthy(int port);

// The password of the scenarios' login keyring.
const char* keyring_password();

// The seed of a randomised run: VELMOR_E2E_SEED when set, else a fresh one. Printed, so that a
// failing run can be replayed.
std::uint32_t run_seed();

}  // namespace velmor::e2e
