#pragma once
#include <atomic>
#include <functional>
#include <memory>

// The install gate as the update run asks it: the recording controller's answer, then the
// transcription worker's `worker_busy`. Generic over the controller's answer type, which belongs
// to the recording runtime.
namespace velmor::update {

// The worker raises `worker_busy` and then reads `install_hold`; the update side raised
// `install_hold` before calling this and reads `worker_busy` here. Both sequentially consistent,
// so at least one of the two backs off. Without a worker the flag is empty and reads false.
template <class Answer>
std::function<Answer()> install_gate_closure(std::function<Answer()> controller_gate,
                                             std::shared_ptr<const std::atomic<bool>> worker_busy) {
  return [controller_gate = std::move(controller_gate), worker_busy = std::move(worker_busy)] {
    Answer answer = controller_gate();
    answer.worker_busy = worker_busy && worker_busy->load(std::memory_order_seq_cst);
    return answer;
  };
}

}  // namespace velmor::update
