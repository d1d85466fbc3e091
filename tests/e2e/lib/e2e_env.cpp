// velmor-e2e-env: runs one command inside a scenario's stack, for scenarios written in shell.
//   velmor-e2e-env [--display] [--window-manager] [--dbus] [--keyring] [--pulse] [--devserver] -- CMD...
// The command sees HOME, the XDG folders, DISPLAY, DBUS_SESSION_BUS_ADDRESS and PULSE_SERVER of the
// scenario, E2E_TMP (its temporary folder) and VELMOR_E2E_DEVSERVER (the devserver's address).
// Everything is stopped and the folder removed when the command ends; its exit code is ours.
#include <errno.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/e2e/lib/harness.h"

int main(int argc, char** argv) {
  velmor::e2e::ScenarioOptions options;
  std::vector<std::string> command;
  int i = 1;
  for (; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--") {
      ++i;
      break;
    }
    if (arg == "--display") {
      options.display = true;
    } else if (arg == "--window-manager") {
      options.display = options.window_manager = true;
    } else if (arg == "--dbus") {
      options.dbus = true;
    } else if (arg == "--keyring") {
      options.dbus = options.keyring = true;
    } else if (arg == "--pulse") {
      options.pulse = true;
    } else if (arg == "--devserver") {
      options.devserver = true;
    } else {
      std::fprintf(stderr, "velmor-e2e-env: unknown option %s\n", arg.c_str());
      return 2;
    }
  }
  for (; i < argc; ++i) command.emplace_back(argv[i]);
  if (command.empty()) {
    std::fputs(
        "usage: velmor-e2e-env [--display] [--window-manager] [--dbus] [--keyring] [--pulse] "
        "[--devserver] -- CMD...\n",
        stderr);
    return 2;
  }
  velmor::e2e::Scenario scenario(options);
  if (!scenario.ok()) {
    std::fprintf(stderr, "velmor-e2e-env: %s\n", scenario.failure().c_str());
    return 1;
  }
  // The command keeps this terminal's input and output; the scenario's services end after it.
  std::vector<char*> args;
  for (auto& a : command) args.push_back(a.data());
  args.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execvp(args[0], args.data());
    std::fprintf(stderr, "velmor-e2e-env: %s could not be run\n", args[0]);
    ::_exit(127);
  }
  if (pid < 0) return 1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
