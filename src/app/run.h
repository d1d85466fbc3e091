#pragma once
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "app/services.h"
#include "app/setup.h"
#include "config/config.h"
#include "paths/paths.h"
#include "platform/shell.h"
#include "platform/webview.h"
#include "tray/tray.h"
#include "util/thread_pool.h"

namespace velmor::app {

// How a window of the configuration is made: its title in the UI language, and what the program
// decides for it beyond the configuration.
platform::WindowSpec window_description(const config::WindowConfig& window, bool arabic = false);

// The whole program; answers the process's exit code.
int run(int argc, char** argv);

// What the entry is built from; the program passes the real ones, tests their fakes.
struct Entry {
  platform::Framework* framework = nullptr;
  std::function<Result<config::Configuration, std::string>()> build_config = config::build;
  std::function<Result<platform::InstanceClaim, std::string>(const platform::SecondStart&)> claim_instance;
  paths::Environment env = paths::process_environment();
  tray::ThemeReader read_theme;
  // The failure box; the program shows the system's.
  std::function<void(const std::string& title, const std::string& body, bool rtl)> show_error;
  // Scenario tests of a debug build: a script run in every page once loaded.
  std::optional<std::string> page_probe;
  bool use_dev_url = false;
  // The program's start steps; without them set-up starts only the tray and the windows.
  std::function<std::shared_ptr<SetupSteps>(const SetupOptions&, std::shared_ptr<ThreadPool>,
                                            std::shared_ptr<ServiceThreads>)>
      make_steps;
  // How long the end of the program waits for command tasks still running; those left behind
  // keep what they use alive.
  std::chrono::milliseconds task_shutdown{1000};
};

int run_entry(const std::vector<std::string>& args, const std::string& cwd, Entry& entry);

// The configuration built on a thread of its own with an 8 MiB stack.
Result<config::Configuration, std::string> build_config_on_big_stack(
    const std::function<Result<config::Configuration, std::string>()>& build);

inline constexpr int kConfigFailureExitCode = 101;

}  // namespace velmor::app
