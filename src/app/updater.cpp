#include "app/updater.h"

#include "update/gate.h"

namespace velmor::app {
namespace {

// The runtime's view of the updater: its hold on recording starts, and where its triggers go.
class HandleUpdater final : public runtime::Updater {
 public:
  explicit HandleUpdater(update::UpdateHandle handle) : handle_(std::move(handle)) {}
  bool installing() override { return handle_.installing(); }
  void request_check(runtime::UpdateTrigger trigger) override { handle_.send(trigger); }

 private:
  update::UpdateHandle handle_;
};

}  // namespace

std::shared_ptr<runtime::Updater> runtime_updater(update::UpdateHandle handle) {
  return std::make_shared<HandleUpdater>(std::move(handle));
}

std::optional<update::UpdateService> start_updater(UpdaterInputs inputs) {
  std::weak_ptr<runtime::RuntimeHandle> runtime = inputs.runtime;
  std::function<runtime::GateAnswer()> controller_gate = [runtime] {
    // Without a controller nothing can be recording.
    auto live = runtime.lock();
    return runtime::update_gate(live.get());
  };
  auto gate =
      update::install_gate_closure<runtime::GateAnswer>(std::move(controller_gate), inputs.worker_busy);

  update::SetupInputs setup;
  setup.updater_json = std::move(inputs.updater_json);
  setup.current_version = inputs.app_version;
  setup.gate = [gate] { return gate().busy(); };
  setup.listener = [runtime](const formats::UpdateView& view) {
    if (auto live = runtime.lock()) runtime::set_update_state(*live, view.state, view.version);
  };
  setup.clock = inputs.clock;
  setup.launcher = inputs.launcher
                       ? inputs.launcher
                       : std::shared_ptr<platform::InstallerLauncher>(platform::make_installer_launcher());
  setup.feed = std::move(inputs.feed);
  setup.timing = inputs.timing;

  auto service = update::setup(std::move(setup));
  if (service && inputs.give_worker_install_hold) {
    // The worker holds its model checks while an install is coming.
    inputs.give_worker_install_hold([hold = service->handle.install_hold()] { return hold->load(); });
  }
  if (!inputs.runtime) return service;
  if (!service) {
    runtime::set_update_state(*inputs.runtime, formats::UpdateState::updates_off, std::nullopt);
    return service;
  }
  // Recording starts wait while the updater installs; an outdated minimum already known asks
  // for a check at once.
  runtime::hold_starts_while(*inputs.runtime, runtime_updater(service->handle));
  return service;
}

}  // namespace velmor::app
