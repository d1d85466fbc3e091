#pragma once
#include <atomic>
#include <memory>
#include <string>

#include "update/trigger.h"
#include "util/sync.h"

namespace velmor::update {

using TriggerChannel = Channel<UpdateTrigger>;

// How the rest of the program reaches the update task: the sending end of its trigger channel,
// this build's version and the shared `install_hold`. Copies share all three; when the last copy
// goes, the channel closes and the task goes on with its timers alone.
class UpdateHandle {
 public:
  UpdateHandle(std::shared_ptr<TriggerChannel> channel, std::string current_version,
               std::shared_ptr<std::atomic<bool>> install_hold);

  // Never blocks; a trigger sent after the task has ended is dropped.
  void send(UpdateTrigger trigger) const;
  // True while the updater installs, or is about to ask whether it may: recording starts wait.
  bool installing() const { return install_hold_->load(); }
  const std::string& current_version() const { return *current_version_; }
  const std::shared_ptr<std::atomic<bool>>& install_hold() const { return install_hold_; }

 private:
  struct Sender;
  std::shared_ptr<Sender> sender_;
  std::shared_ptr<const std::string> current_version_;
  std::shared_ptr<std::atomic<bool>> install_hold_;
};

}  // namespace velmor::update
