#include "tests/e2e/lib/harness.h"

#include <errno.h>
#include <fcntl.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "tools/devserver/devserver.h"

extern char** environ;

namespace velmor::e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* kKeyringPassword = "e2e-keyring-password";

std::vector<char*> c_args(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  return args;
}

void write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

int run(const std::vector<std::string>& argv, std::string* out, const Env& env) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
  auto args = c_args(argv);
  const pid_t pid = ::fork();
  if (pid == 0) {
    for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    ::dup2(fds[1], 1);
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 2);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  if (pid < 0) {
    ::close(fds[0]);
    return -1;
  }
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof(buffer))) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (out) *out = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

Spawned spawn(const std::vector<std::string>& argv, const SpawnOptions& options) {
  Spawned result;
  auto args = c_args(argv);
  int ready[2] = {-1, -1};
  int fd3[2] = {-1, -1};
  int input[2] = {-1, -1};
  const auto close_all = [&] {
    for (int fd : {ready[0], ready[1], fd3[0], fd3[1], input[0], input[1]})
      if (fd >= 0) ::close(fd);
  };
  if (::pipe2(ready, O_CLOEXEC) != 0 || (options.pipe_fd3 && ::pipe2(fd3, O_CLOEXEC) != 0) ||
      (options.stdin_text && ::pipe2(input, O_CLOEXEC) != 0)) {
    close_all();
    return result;
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    for (const auto& [k, v] : options.env) ::setenv(k.c_str(), v.c_str(), 1);
    const int null = ::open("/dev/null", O_RDWR);
    const int log =
        options.log.empty() ? null : ::open(options.log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    ::dup2(options.stdin_text ? input[0] : null, 0);
    ::dup2(log < 0 ? null : log, 1);
    ::dup2(log < 0 ? null : log, 2);
    if (options.pipe_fd3) ::dup2(fd3[1], 3);  // dup2 clears close-on-exec on the copy
    ::execvp(args[0], args.data());
    const int error = errno;
    [[maybe_unused]] auto written = ::write(ready[1], &error, sizeof(error));
    ::_exit(127);
  }
  ::close(ready[1]);
  if (options.pipe_fd3) ::close(fd3[1]);
  if (options.stdin_text) ::close(input[0]);
  int error = 0;
  ssize_t n = 0;
  if (pid > 0) {
    do {
      n = ::read(ready[0], &error, sizeof(error));
    } while (n < 0 && errno == EINTR);
  }
  ::close(ready[0]);
  if (pid < 0 || n > 0) {  // fork or exec failed
    if (pid > 0) ::waitpid(pid, nullptr, 0);
    if (options.pipe_fd3) ::close(fd3[0]);
    if (options.stdin_text) ::close(input[1]);
    return result;
  }
  if (options.stdin_text) {
    // A program that never reads its input must not stop the test on a broken pipe.
    struct sigaction ignore {
    }, previous{};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &previous);
    write_all(input[1], *options.stdin_text);
    ::close(input[1]);
    ::sigaction(SIGPIPE, &previous, nullptr);
  }
  result.pid = pid;
  result.fd3 = options.pipe_fd3 ? fd3[0] : -1;
  return result;
}

int stop(pid_t pid, std::chrono::milliseconds grace) {
  if (pid <= 0) return -1;
  // The group is the one spawn made for it; fall back to the process when it left that group.
  if (::kill(-pid, SIGTERM) != 0) ::kill(pid, SIGTERM);
  const auto end = std::chrono::steady_clock::now() + grace;
  int status = 0;
  while (std::chrono::steady_clock::now() < end) {
    const pid_t got = ::waitpid(pid, &status, WNOHANG);
    if (got == pid) return status;
    if (got < 0 && errno == ECHILD) return -1;
    std::this_thread::sleep_for(20ms);
  }
  if (::kill(-pid, SIGKILL) != 0) ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return status;
}

std::optional<int> wait_exit(pid_t pid, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  while (true) {
    const pid_t got = ::waitpid(pid, &status, WNOHANG);
    if (got == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (got < 0 || std::chrono::steady_clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(20ms);
  }
}

std::string read_line(int fd, std::chrono::milliseconds timeout) {
  std::string out;
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (true) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return out;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return out;
    char c;
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || c == '\n') return out;
    out.push_back(c);
  }
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

fs::path artifacts_dir() { return VELMOR_E2E_ARTIFACTS; }

bool devserver_healthy(int port) {
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(1, 0);
  client.set_read_timeout(2, 0);
  auto answer = client.Get("/api/health");
  return answer && answer->status == 200;
}

std::unique_ptr<devserver::DevServer> start_devserver_in_process(const devserver::Options& options,
                                                                 std::string* failure) {
  auto server = std::make_unique<devserver::DevServer>(options);
  if (auto why = server->start()) {
    if (failure) *failure = "the devserver did not start: " + *why;
    return nullptr;
  }
  if (options.cert_file.empty() && !eventually([&] { return devserver_healthy(server->port()); }, 10s)) {
    if (failure) *failure = "the devserver does not answer its health request";
    return nullptr;
  }
  return server;
}

Scenario::Scenario(ScenarioOptions options) : options_(std::move(options)) {
  std::string pattern = (fs::temp_directory_path() / "velmor-e2e-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) {
    fail("no temporary folder: " + std::string(std::strerror(errno)));
    return;
  }
  root_ = pattern;
  home_ = root_ / "home";
  for (const auto& dir : {home_ / ".local/share", home_ / ".local/state", home_ / ".config", home_ / ".cache",
                          runtime_dir(), root_ / "logs"}) {
    fs::create_directories(dir);
  }
  ::chmod(runtime_dir().c_str(), 0700);
  set_env("HOME", home_.string());
  set_env("XDG_DATA_HOME", data_home().string());
  set_env("XDG_CONFIG_HOME", config_home().string());
  set_env("XDG_STATE_HOME", state_home().string());
  set_env("XDG_CACHE_HOME", (home_ / ".cache").string());
  set_env("XDG_RUNTIME_DIR", runtime_dir().string());
  set_env("E2E_TMP", root_.string());
  // Nothing of the user's own session may leak in: every service is the scenario's or absent.
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "GNOME_KEYRING_CONTROL",
                           "SSH_AUTH_SOCK", "PULSE_SERVER", "PULSE_SINK", "PULSE_SOURCE", "PULSE_COOKIE"}) {
    unset_env(name);
  }
  if (options_.display && !start_display()) return;
  if (options_.window_manager && !start_window_manager()) return;
  if ((options_.dbus || options_.keyring) && !start_dbus()) return;
  if (options_.keyring && !start_keyring()) return;
  if (options_.pulse && !start_pulse()) return;
  if (options_.devserver && !start_devserver()) return;
}

Scenario::~Scenario() {
  for (auto it = started_.rbegin(); it != started_.rend(); ++it) {
    if (it->first == "pulseaudio") {
      // Reaped only once it has written its last state files, so the folder goes with it.
      stop(it->second, 10s);
    } else {
      stop(it->second);
    }
  }
  for (const auto& [name, value] : saved_env_) {
    if (value)
      ::setenv(name.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }
  if (!root_.empty()) {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
}

fs::path Scenario::program_log() const { return state_home() / "com.velmor.desktop/logs/velmor.log"; }

void Scenario::use_fake_browser(const fs::path& opened) const {
  const auto write = [](const fs::path& path, const std::string& text, fs::perms perms) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    fs::permissions(path, perms);
  };
  const fs::path script = root_ / "browser.sh";
  write(script,
        "#!/bin/sh\nenv > \"" + opened.string() + ".env\"\nprintf '%s %s\\n' \"$#\" \"$1\" >> \"" +
            opened.string() + "\"\n",
        fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
            fs::perms::others_exec);
  const auto readable =
      fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read;
  write(data_home() / "applications/fake-browser.desktop",
        "[Desktop Entry]\nType=Application\nName=Fake browser\nExec=" + script.string() +
            " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n",
        readable);
  write(config_home() / "mimeapps.list",
        "[Default Applications]\nx-scheme-handler/http=fake-browser.desktop\n"
        "x-scheme-handler/https=fake-browser.desktop\n",
        readable);
}

void Scenario::set_env(const std::string& name, const std::string& value) {
  if (!saved_env_.count(name)) {
    const char* old = std::getenv(name.c_str());
    saved_env_[name] = old ? std::optional<std::string>(old) : std::nullopt;
  }
  ::setenv(name.c_str(), value.c_str(), 1);
  env_[name] = value;
}

void Scenario::unset_env(const std::string& name) {
  if (!saved_env_.count(name)) {
    const char* old = std::getenv(name.c_str());
    saved_env_[name] = old ? std::optional<std::string>(old) : std::nullopt;
  }
  ::unsetenv(name.c_str());
  env_.erase(name);
}

bool Scenario::fail(std::string why) {
  if (failure_.empty()) failure_ = std::move(why);
  return false;
}

bool Scenario::start_display() {
  auto xvfb =
      spawn({"Xvfb", "-displayfd", "3", "-screen", "0", options_.screen, "-nolisten", "tcp", "-noreset"},
            {.env = {}, .log = root_ / "logs/xvfb.log", .pipe_fd3 = true, .stdin_text = std::nullopt});
  if (xvfb.pid < 0) return fail("Xvfb could not be started");
  started_.emplace_back("Xvfb", xvfb.pid);
  const std::string number = read_line(xvfb.fd3, 15s);
  ::close(xvfb.fd3);
  if (number.empty()) return fail("Xvfb did not start: " + read_text(root_ / "logs/xvfb.log"));
  display_ = ":" + number;
  if (!eventually([&] { return run({"xdpyinfo", "-display", display_}) == 0; }, 10s))
    return fail("Xvfb does not answer on " + display_);
  set_env("DISPLAY", display_);
  set_env("GDK_BACKEND", "x11");
  set_env("LIBGL_ALWAYS_SOFTWARE", "1");
  return true;
}

bool Scenario::start_window_manager() {
  if (display_.empty()) return fail("a window manager needs the display");
  auto openbox =
      spawn({"openbox", "--sm-disable"},
            {.env = {}, .log = root_ / "logs/openbox.log", .pipe_fd3 = false, .stdin_text = std::nullopt});
  if (openbox.pid < 0) return fail("openbox could not be started");
  started_.emplace_back("openbox", openbox.pid);
  // A running manager names its check window on the root window.
  const bool managing = eventually(
      [&] {
        std::string out;
        return run({"xprop", "-display", display_, "-root", "_NET_SUPPORTING_WM_CHECK"}, &out) == 0 &&
               out.find("window id") != std::string::npos;
      },
      10s);
  return managing ||
         fail("openbox does not manage " + display_ + ": " + read_text(root_ / "logs/openbox.log"));
}

bool Scenario::start_dbus() {
  auto bus = spawn({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=3"},
                   {.env = {}, .log = root_ / "logs/dbus.log", .pipe_fd3 = true, .stdin_text = std::nullopt});
  if (bus.pid < 0) return fail("dbus-daemon could not be started");
  started_.emplace_back("dbus-daemon", bus.pid);
  bus_address_ = read_line(bus.fd3, 10s);
  ::close(bus.fd3);
  if (bus_address_.empty()) return fail("dbus-daemon did not start: " + read_text(root_ / "logs/dbus.log"));
  const bool answers = eventually(
      [&] {
        return run({"dbus-send", "--bus=" + bus_address_, "--print-reply", "--dest=org.freedesktop.DBus", "/",
                    "org.freedesktop.DBus.GetId"}) == 0;
      },
      10s);
  if (!answers) return fail("the session bus does not answer");
  set_env("DBUS_SESSION_BUS_ADDRESS", bus_address_);
  return true;
}

bool Scenario::start_keyring(bool unlocked) {
  // A fresh HOME has no login keyring: the daemon makes one with the password it reads, unlocked.
  // Without --unlock it opens the login keyring made before, locked.
  std::vector<std::string> argv{"gnome-keyring-daemon", "--foreground", "--components=secrets"};
  if (unlocked) argv.insert(argv.begin() + 2, "--unlock");
  auto keyring =
      spawn(argv, {.env = {},
                   .log = root_ / "logs/keyring.log",
                   .pipe_fd3 = false,
                   .stdin_text = unlocked ? std::optional<std::string>(kKeyringPassword) : std::nullopt});
  if (keyring.pid < 0) return fail("gnome-keyring-daemon could not be started");
  started_.emplace_back("gnome-keyring-daemon", keyring.pid);
  const bool owned = eventually(
      [&] {
        std::string out;
        return run({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus", "/",
                    "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.secrets"},
                   &out) == 0 &&
               out.find("boolean true") != std::string::npos;
      },
      10s);
  return owned || fail("the Secret Service is not on the bus: " + read_text(root_ / "logs/keyring.log"));
}

bool Scenario::kill_keyring() {
  auto found = std::find_if(started_.begin(), started_.end(),
                            [](const auto& s) { return s.first == "gnome-keyring-daemon"; });
  if (found == started_.end()) return false;
  const pid_t pid = found->second;
  started_.erase(found);
  if (::kill(-pid, SIGKILL) != 0) ::kill(pid, SIGKILL);
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return false;
  // Gone from the bus too, so that a restart is not mistaken for the old one still answering.
  return eventually(
      [] {
        std::string out;
        return run({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus", "/",
                    "org.freedesktop.DBus.NameHasOwner", "string:org.freedesktop.secrets"},
                   &out) == 0 &&
               out.find("boolean false") != std::string::npos;
      },
      10s);
}

bool Scenario::restart_keyring(bool unlocked) { return start_keyring(unlocked); }

bool Scenario::start_pulse() {
  const fs::path pulse = runtime_dir() / "pulse";
  fs::create_directories(pulse);
  ::chmod(pulse.c_str(), 0700);
  fs::create_directories(root_ / "pulse-state");
  set_env("PULSE_RUNTIME_PATH", pulse.string());
  set_env("PULSE_STATE_PATH", (root_ / "pulse-state").string());
  set_env("PULSE_SERVER", "unix:" + (pulse / "native").string());
  // "call_out" is what programs play for the call, "mic_feed" what the microphone hears, and
  // "virtual_mic" the microphone that hears mic_feed.
  auto server =
      spawn({"pulseaudio", "--daemonize=no", "-n", "--exit-idle-time=-1", "--use-pid-file=no",
             "--disallow-exit", "-L", "module-native-protocol-unix", "-L",
             "module-null-sink sink_name=call_out", "-L", "module-null-sink sink_name=mic_feed", "-L",
             "module-remap-source master=mic_feed.monitor source_name=virtual_mic"},
            {.env = {}, .log = root_ / "logs/pulseaudio.log", .pipe_fd3 = false, .stdin_text = std::nullopt});
  if (server.pid < 0) return fail("pulseaudio could not be started");
  started_.emplace_back("pulseaudio", server.pid);
  if (!eventually([] { return run({"pactl", "info"}) == 0; }, 10s))
    return fail("PulseAudio does not answer: " + read_text(root_ / "logs/pulseaudio.log"));
  if (run({"pactl", "set-default-sink", "call_out"}) != 0 ||
      run({"pactl", "set-default-source", "virtual_mic"}) != 0)
    return fail("the default sink and source could not be set");
  return true;
}

bool Scenario::kill_pulse() {
  auto found =
      std::find_if(started_.begin(), started_.end(), [](const auto& s) { return s.first == "pulseaudio"; });
  if (found == started_.end()) return false;
  const pid_t pid = found->second;
  started_.erase(found);
  if (::kill(-pid, SIGKILL) != 0) ::kill(pid, SIGKILL);
  int status = 0;
  return ::waitpid(pid, &status, 0) == pid;
}

bool Scenario::restart_pulse() { return start_pulse(); }

bool Scenario::restart_devserver(const std::function<void()>& while_stopped) {
  auto found = std::find_if(started_.begin(), started_.end(),
                            [](const auto& s) { return s.first == "velmor-devserver"; });
  if (found == started_.end()) return fail("no devserver to start again");
  const pid_t pid = found->second;
  started_.erase(found);
  stop(pid);
  if (while_stopped) while_stopped();
  // The same port, so the program goes on talking to it.
  options_.devserver_port = devserver_port_;
  return start_devserver();
}

bool Scenario::start_devserver() {
  fs::create_directories(devserver_data());
  auto server =
      spawn({VELMOR_E2E_DEVSERVER, "--data", devserver_data().string(), "--port",
             std::to_string(options_.devserver_port)},
            {.env = {}, .log = root_ / "logs/devserver.log", .pipe_fd3 = false, .stdin_text = std::nullopt});
  if (server.pid < 0) return fail("the devserver could not be started");
  started_.emplace_back("velmor-devserver", server.pid);
  const std::string prefix = "velmor-devserver listening on ";
  const bool listening = eventually(
      [&] {
        const std::string log = read_text(root_ / "logs/devserver.log");
        const auto at = log.find(prefix);
        const auto end = at == std::string::npos ? at : log.find('\n', at);
        if (end == std::string::npos) return false;
        devserver_address_ = log.substr(at + prefix.size(), end - at - prefix.size());
        return true;
      },
      10s);
  if (!listening) return fail("the devserver did not start: " + read_text(root_ / "logs/devserver.log"));
  const auto colon = devserver_address_.rfind(':');
  devserver_port_ = std::atoi(devserver_address_.c_str() + colon + 1);
  if (!eventually([&] { return devserver_healthy(devserver_port_); }, 10s))
    return fail("the devserver does not answer its health request");
  set_env("VELMOR_E2E_DEVSERVER", devserver_address_);
  return true;
}

bool screenshot(const std::string& display, std::optional<unsigned long> window, const fs::path& file) {
  char id[32];
  std::snprintf(id, sizeof(id), "0x%lx", window.value_or(0));
  fs::create_directories(file.parent_path());
  return run({"import", "-display", display, "-window", window ? std::string(id) : std::string("root"),
              file.string()}) == 0;
}

std::optional<fs::path> Scenario::screenshot(const std::string& name,
                                             std::optional<unsigned long> window) const {
  if (display_.empty()) return std::nullopt;
  const fs::path file = artifacts_dir() / (name + ".png");
  if (!e2e::screenshot(display_, window, file)) return std::nullopt;
  return file;
}

const char* keyring_password() { return kKeyringPassword; }

std::uint32_t run_seed() {
  std::uint32_t seed = 0;
  const char* given = std::getenv("VELMOR_E2E_SEED");
  if (given && *given) {
    seed = static_cast<std::uint32_t>(std::strtoul(given, nullptr, 10));
  } else {
    seed = std::random_device{}();
  }
  std::printf("seed: %u (replay with VELMOR_E2E_SEED=%u)\n", seed, seed);
  std::fflush(stdout);
  return seed;
}

}  // namespace velmor::e2e
