#include "queue/worker_steps.h"

namespace velmor::queue::worker {

StepRunner device_step_runner(Queue& queue, std::shared_ptr<api::DeviceApi> api) {
  return step_runner<api::DeviceApi>(queue, std::move(api));
}

}  // namespace velmor::queue::worker
