// Installers start through posix_spawn with an argument vector. A Windows installer cannot run
// on this system: the exec fails, and its text is the launch's failure.
#include <spawn.h>
#include <sys/wait.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/shell.h"
#include "platform/start_variables.h"

namespace velmor::platform {
namespace {

class SpawnLauncher final : public InstallerLauncher {
 public:
  Result<void, std::string> start(const std::vector<std::string>& argv) override {
    if (argv.empty() || argv[0].empty()) return unexpected(std::string("no installer to start"));
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    // The user's environment, not the settings meant for our own pages.
    std::vector<std::string> environment = environment_for_other_programs();
    std::vector<char*> envp;
    envp.reserve(environment.size() + 1);
    for (std::string& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    pid_t pid = 0;
    // A program name without a slash is looked up on PATH (the MSI case names its tool).
    const bool search = argv[0].find('/') == std::string::npos;
    const int rc = search ? posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), envp.data())
                          : posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), envp.data());
    if (rc != 0) return unexpected(std::string(std::strerror(rc)));
    // The installer outlives this call; it is not waited for, so reap it without blocking later.
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 127) {
      return unexpected(std::string("the installer could not be started"));
    }
    return {};
  }
};

}  // namespace

std::unique_ptr<InstallerLauncher> make_installer_launcher() { return std::make_unique<SpawnLauncher>(); }

}  // namespace velmor::platform
