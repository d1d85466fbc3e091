#include "update/handle.h"

namespace velmor::update {

struct UpdateHandle::Sender {
  std::shared_ptr<TriggerChannel> channel;
  ~Sender() {
    if (channel) channel->close();
  }
};

UpdateHandle::UpdateHandle(std::shared_ptr<TriggerChannel> channel, std::string current_version,
                           std::shared_ptr<std::atomic<bool>> install_hold)
    : sender_(std::make_shared<Sender>()),
      current_version_(std::make_shared<const std::string>(std::move(current_version))),
      install_hold_(std::move(install_hold)) {
  sender_->channel = std::move(channel);
}

void UpdateHandle::send(UpdateTrigger trigger) const { sender_->channel->try_send(trigger); }

}  // namespace velmor::update
