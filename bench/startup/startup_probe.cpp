// One cold start of the program on a fresh profile, timed from exec:
//   startup_probe PROGRAM --until tray|window [ARGUMENT ...]
// "tray": until the tray item registers with the stand-in StatusNotifierWatcher;
// "window": until a window of the program is mapped and its picture is no longer one flat colour.
// Prints the time in ms, kills the program's process group and exits 0; 1 when it never came.
// Runs inside velmor-e2e-env --display --dbus (bench/startup/run.sh), which gives DISPLAY and the bus.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/e2e/lib/sni_watcher.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Whether some window of the program with a role is viewable and shows more than one colour.
bool a_window_is_painted(Display* display) {
  Window root_return, parent;
  Window* children = nullptr;
  unsigned count = 0;
  if (!XQueryTree(display, DefaultRootWindow(display), &root_return, &parent, &children, &count)) return false;
  const Atom role = XInternAtom(display, "WM_WINDOW_ROLE", False);
  bool painted = false;
  for (unsigned i = 0; i < count && !painted; ++i) {
    XTextProperty text{};
    if (!XGetTextProperty(display, children[i], &text, role) || !text.value) continue;
    XFree(text.value);
    XWindowAttributes attributes{};
    if (!XGetWindowAttributes(display, children[i], &attributes) || attributes.map_state != IsViewable) continue;
    XImage* image = XGetImage(display, children[i], 0, 0, static_cast<unsigned>(attributes.width),
                              static_cast<unsigned>(attributes.height), AllPlanes, ZPixmap);
    if (!image) continue;
    const unsigned long first = XGetPixel(image, 0, 0);
    for (int y = 0; y < attributes.height && !painted; y += 2) {
      for (int x = 0; x < attributes.width; x += 2) {
        if (XGetPixel(image, x, y) != first) {
          painted = true;
          break;
        }
      }
    }
    XDestroyImage(image);
  }
  if (children) XFree(children);
  return painted;
}

int ignore_x_errors(Display*, XErrorEvent*) { return 0; }  // a window may go while we look

// User and system time of all the process's threads so far (its children not counted).
double cpu_time_ms(pid_t pid) {
  std::FILE* in = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (!in) return -1;
  char text[2048] = {};
  const std::size_t size = std::fread(text, 1, sizeof text - 1, in);
  std::fclose(in);
  const char* after_name = std::strrchr(text, ')');
  if (!after_name || size == 0) return -1;
  // Fields 14 and 15 of the line; the name, field 2, may hold spaces, so counting starts after it.
  unsigned long utime = 0;
  unsigned long stime = 0;
  const int read = std::sscanf(after_name + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime);
  if (read != 2) return -1;
  return 1000.0 * static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4 || std::strcmp(argv[2], "--until") != 0 ||
      (std::strcmp(argv[3], "tray") != 0 && std::strcmp(argv[3], "window") != 0)) {
    std::fprintf(stderr, "usage: %s PROGRAM --until tray|window [ARGUMENT ...]\n", argv[0]);
    return 2;
  }
  const bool until_tray = std::strcmp(argv[3], "tray") == 0;
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const char* tmp = std::getenv("E2E_TMP");
  if (!bus || !tmp) {
    std::fprintf(stderr, "run it inside velmor-e2e-env --display --dbus\n");
    return 2;
  }
  velmor::e2e::SniWatcher watcher;
  if (!watcher.start(bus)) {
    std::fprintf(stderr, "the stand-in watcher could not take its name\n");
    return 1;
  }
  Display* display = nullptr;
  if (!until_tray) {
    display = XOpenDisplay(nullptr);
    if (!display) return 1;
    XSetErrorHandler(ignore_x_errors);
  }

  // A fresh profile for each start.
  std::string home = (fs::path(tmp) / "startup-XXXXXX").string();
  if (!::mkdtemp(home.data())) return 1;
  const auto start = std::chrono::steady_clock::now();
  const pid_t program = ::fork();
  if (program == 0) {
    ::setpgid(0, 0);
    ::setenv("HOME", home.c_str(), 1);
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"}) {
      const std::string folder = home + "/" + name;
      fs::create_directories(folder);
      ::setenv(name, folder.c_str(), 1);
    }
    // Started as a person starts it, so the start window opens (a login-item start shows none);
    // the arguments are the peer's.
    std::vector<char*> arguments{argv[1]};
    arguments.insert(arguments.end(), argv + 4, argv + argc);
    arguments.push_back(nullptr);
    ::execv(argv[1], arguments.data());
    ::_exit(127);
  }
  if (program < 0) return 1;
  const bool came = velmor::e2e::wait_for(
      [&] { return until_tray ? !watcher.item_sender().empty() : a_window_is_painted(display); }, 30s);
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  const double cpu_ms = cpu_time_ms(program);
  ::kill(-program, SIGKILL);
  ::waitpid(program, nullptr, 0);
  if (display) XCloseDisplay(display);
  std::error_code ignored;
  fs::remove_all(home, ignored);
  if (!came) {
    std::fprintf(stderr, "the %s never came\n", until_tray ? "tray item" : "first window");
    return 1;
  }
  std::printf("%.1f\n", ms);
  // The program's own processor time until then, which a busy machine stretches far less than the
  // wall-clock time, one line per start.
  if (const char* record = std::getenv("STARTUP_CPU_FILE"); record && *record) {
    if (std::FILE* out = std::fopen(record, "a")) {
      std::fprintf(out, "%.1f\n", cpu_ms);
      std::fclose(out);
    }
  }
  return 0;
}
