#include "update/setup.h"

#include "update/log_target.h"
#include "util/log.h"
#include "util/text.h"

namespace velmor::update {

std::optional<UpdateService> setup(SetupInputs inputs) {
  if (trim_ascii(inputs.updater_json).empty()) {
    log::info(kLog, "updates are off: this build has no update key");
    return std::nullopt;
  }
  auto config = read_updater_config(inputs.updater_json);
  if (!config) {
    log::error(kLog, "updates are off: the updater could not start: {}", config.error());
    return std::nullopt;
  }
  if (trim_ascii(config->pubkey).empty() || config->endpoints.empty()) {
    log::info(kLog, "updates are off: this build has no update key");
    return std::nullopt;
  }
  auto channel = std::make_shared<TriggerChannel>();
  auto hold = std::make_shared<std::atomic<bool>>(false);
  UpdateHandle handle(channel, inputs.current_version, hold);

  FeedOptions feed = std::move(inputs.feed);
  feed.config = std::move(*config);
  feed.installer.install_mode = feed.config.install_mode;
  feed.current_version = inputs.current_version;
  auto http = inputs.http ? inputs.http : std::make_shared<api::http::Client>();
  auto steps = std::make_shared<FeedSteps>(std::move(feed), std::move(http), std::move(inputs.launcher));

  TaskInputs task;
  task.clock = inputs.clock ? inputs.clock : SystemClock::shared();
  task.steps = std::move(steps);
  task.gate = std::move(inputs.gate);
  task.listener = std::move(inputs.listener);
  task.triggers = std::move(channel);
  task.install_hold = std::move(hold);
  task.current_version = std::move(inputs.current_version);
  task.timing = inputs.timing;
  auto state = std::make_shared<UpdateTask>(std::move(task));
  auto thread =
      std::make_unique<NamedThread>("update-task", [state](std::stop_token stop) { state->run(stop); });
  return UpdateService{std::move(handle), std::move(thread)};
}

}  // namespace velmor::update
