#include "app/run.h"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/commands.h"
#include "app/exit_path.h"
#include "app/log_target.h"
#include "app/setup.h"
#include "app/start.h"
#include "app/startup_failure.h"
#include "app/windows.h"
#include "config/assets.h"
#include "locale/locale.h"
#include "platform/linux/gtk_desktop.h"
#include "util/atomic_file.h"
#include "util/log.h"
#include "util/memory.h"

namespace velmor::app {
namespace {

constexpr std::size_t kConfigStack = 8'388'608;

}  // namespace

platform::WindowSpec window_description(const config::WindowConfig& w, bool arabic) {
  platform::WindowSpec desc = w;
  desc.title = window_title(w.label, arabic);
  desc.load_first = can_open_at_start(w.label);
  desc.shaped = w.label == "badge";
  return desc;
}

namespace {

platform::AppConfig app_config(const config::Configuration& config, const Entry& entry) {
  platform::AppConfig out;
  out.identifier = config.identity.identifier;
  out.product_name = config.identity.product_name;
  const bool arabic = locale::ui_is_arabic_in(entry.env);
  for (const auto& w : config.windows) out.windows.push_back(window_description(w, arabic));
  out.content_security_policy = config.content_security_policy;
  out.assets = [](std::string_view path) -> std::optional<platform::ServedAsset> {
    auto asset = config::assets::resolve(path);
    if (!asset) return std::nullopt;
    return platform::ServedAsset{std::move(asset->path), std::move(asset->mime_type), std::move(asset->body)};
  };
  if (entry.use_dev_url) out.dev_url = config.dev_url;
  out.languages = {arabic ? "ar" : "en"};
  out.default_icon_png = std::string(tray::app_icon());
  out.capability_windows = config.capability.windows;
  out.allowed_services = config.capability.services;
  out.page_probe = entry.page_probe;
  return out;
}

startup::FailureContext failure_context(const Entry& entry) {
  startup::FailureContext context;
  context.env = entry.env;
  context.arabic = locale::ui_is_arabic_in(entry.env);
  context.now = [] { return SystemClock().now(); };
  context.show = [&entry](const platform::ErrorBox& box) {
    if (entry.show_error) entry.show_error(box.title, box.body, box.right_to_left);
  };
  return context;
}

}  // namespace

Result<config::Configuration, std::string> build_config_on_big_stack(
    const std::function<Result<config::Configuration, std::string>()>& build) {
  struct Job {
    const std::function<Result<config::Configuration, std::string>()>* build;
    std::optional<Result<config::Configuration, std::string>> result;
    std::string failure;
  } job{&build, std::nullopt, {}};

  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kConfigStack);
  pthread_t thread;
  const int made = pthread_create(
      &thread, &attr,
      [](void* data) -> void* {
        auto* job = static_cast<Job*>(data);
        try {
          job->result = (*job->build)();
        } catch (const std::exception& error) {
          job->failure = error.what();
        } catch (...) {
          job->failure = "unknown failure";
        }
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (made != 0) return unexpected(std::string("the configuration thread could not be created"));
  pthread_join(thread, nullptr);
  if (!job.result) return unexpected("the configuration could not be built: " + job.failure);
  return std::move(*job.result);
}

int run_entry(const std::vector<std::string>& args, const std::string& cwd, Entry& entry) {
  auto paths = paths::resolve(entry.env);
  if (!paths) {
    // The same end as set-up's own check: the failure box (standard error without a display).
    return startup::report_failure(std::string(startup::kSetupFailurePrefix) + ": " + paths.error(),
                                   failure_context(entry));
  }
  // Older versions left the folders, and the rotated logs with their meeting titles and e-mail
  // addresses, readable by other users of the computer.
  narrow_private_tree(paths->data_dir);
  narrow_private_tree(paths->log_dir.parent_path());
  if (auto opened = log::open_file(paths->log_dir); !opened) {
    std::fprintf(stderr, "velmor: %s\n", opened.error().c_str());
  }
  log::info(kLog, "velmor {} starting", VELMOR_VERSION);

  const bool autostarted =
      std::find(args.begin() + (args.empty() ? 0 : 1), args.end(), "--autostarted") != args.end();

  // The single instance comes first: a second start hands over and ends before it builds anything.
  std::unique_ptr<platform::InstanceLock> instance;
  if (entry.claim_instance) {
    auto claim = entry.claim_instance(platform::SecondStart{args, cwd});
    if (!claim) {
      // Never a second instance beside the first: a start that can neither hand over nor take
      // the lock ends here.
      log::error(kLog, "the single instance could not be checked, so this start ends: {}", claim.error());
      log::close_file();
      // The user started the program and must see why nothing opened.
      const auto context = failure_context(entry);
      if (context.show) context.show(startup::failure_texts(context.arabic, claim.error()));
      return 1;
    }
    if (!claim->lock) {
      log::close_file();
      return 0;
    }
    instance = std::move(claim->lock);
  }
  // One program per data folder, whatever happens to the runtime folder: a tmp cleaner or a
  // logout that took the socket leaves a running program that no start can hand over to, and a
  // second one beside it would record every call again into the same journal and preferences.
  auto data_lock = platform::lock_data_folder(paths->data_dir);
  if (!data_lock && data_lock.error().kind == platform::DataFolderLockError::Kind::held) {
    log::error(kLog,
               "the program already runs with the data folder {} and cannot be reached, so this start ends",
               paths->data_dir.string());
    log::close_file();
    // The socket this start took goes before the box, so a later start sees the same and says so.
    instance.reset();
    const auto context = failure_context(entry);
    if (context.show)
      context.show(startup::failure_texts(context.arabic, "the program already runs and cannot be reached"));
    return 1;
  }
  if (!data_lock) {
    // A data folder that cannot be written to yet (the journal's reopen waits for it): the start
    // goes on and says why nothing records, as it would without the lock.
    log::warn(kLog, "the data folder could not be locked: {}", data_lock.error().detail);
  }

  auto config = build_config_on_big_stack(entry.build_config);
  if (!config) {
    std::fprintf(stderr, "velmor: %s\n", config.error().c_str());
    log::close_file();
    return kConfigFailureExitCode;
  }

  TaskThreads commands("command");
  // Blocking work of the services that set-up starts.
  auto pool = std::make_shared<ThreadPool>("app-pool", 2);
  platform::AppHooks hooks;
  auto dispatcher = make_dispatcher(commands);
  hooks.invoke = dispatcher->handler();
  SetupOptions options;
  options.autostarted = autostarted;
  options.env = entry.env;
  options.read_theme = entry.read_theme;
  options.updater_json = config->updater_json;
  auto tasks = std::make_shared<ServiceThreads>();
  if (entry.make_steps) options.steps = entry.make_steps(options, pool, tasks);
  hooks.setup = [options](platform::Desktop& desktop) { return setup(desktop, options); };
  hooks.start_window = [autostarted](platform::Desktop& desktop) {
    return start_window_label(desktop, autostarted);
  };
  hooks.on_exit_requested = [](platform::Desktop& desktop) { stop_before_exit(desktop); };
  hooks.on_second_instance = [](platform::Desktop& desktop, std::vector<std::string>, std::string) {
    open_start_window(desktop, false, true);
  };
  hooks.single_instance = instance.get();

  auto ran = entry.framework->run(app_config(*config, entry), std::move(hooks));
  tasks->stop_all(std::chrono::milliseconds(2000));
  pool->shutdown(std::chrono::milliseconds(1000));
  // A command task still running after this holds the dispatcher's state and its own; the desktop
  // lives until the process ends.
  commands.shutdown(entry.task_shutdown);
  if (!ran) {
    const std::string message = ran.error().kind == platform::RunFailure::Kind::setup
                                    ? std::string(startup::kSetupFailurePrefix) + ": " + ran.error().message
                                    : ran.error().message;
    log::close_file();
    return startup::report_failure(message, failure_context(entry));
  }
  log::info(kLog, "velmor ends");
  log::close_file();
  return *ran;
}

int run(int argc, char** argv) {
  limit_allocator_arenas();
  install_startup_panic_hook();
  std::vector<std::string> args(argv, argv + argc);
  std::error_code error;
  const std::string cwd = std::filesystem::current_path(error).string();

  auto framework = platform::gtk::make_framework();
  auto shell = platform::make_system_shell();
  Entry entry;
  entry.framework = framework.get();
  entry.claim_instance = [](const platform::SecondStart& start) {
    // Without a runtime folder the socket goes into the program's own state folder.
    auto paths = paths::resolve();
    return platform::claim_single_instance(
        paths::kAppId, paths ? paths->log_dir.parent_path() / "instance" : std::filesystem::path(), start);
  };
  entry.read_theme = [] { return platform::light_taskbar(); };
  entry.make_steps = make_system_steps;
  entry.show_error = [&shell](const std::string& title, const std::string& body, bool rtl) {
    shell->show_error(title, body, rtl);
  };
#ifndef NDEBUG
  // Development builds only: the front end from its development address, and the scenario
  // tests' page probe.
  if (const char* dev = std::getenv("VELMOR_UI_DEV_SERVER"); dev && std::string(dev) == "1")
    entry.use_dev_url = true;
  if (const char* probe = std::getenv("VELMOR_TEST_PROBE"); probe && probe[0] == '/') {
    std::ifstream in(probe);
    std::stringstream text;
    text << in.rdbuf();
    if (in) entry.page_probe = text.str();
  }
#endif
  return run_entry(args, cwd, entry);
}

}  // namespace velmor::app
