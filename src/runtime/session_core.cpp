#include <variant>

#include "runtime/loop.h"

namespace velmor::runtime {
namespace {

class SessionCore final : public ControllerCore {
 public:
  explicit SessionCore(session::controller::ControllerInputs inputs)
      : mic_(inputs.mic), controller_(std::move(inputs)) {}

  void feed(const session::SessionEvent& event) override { controller_.feed(event); }
  void set_mic_device(std::optional<std::string> device_id) override {
    controller_.set_mic_device(std::move(device_id));
  }
  void set_recording_context(const RecordingContext& context) override {
    auto& machine = controller_.machine();
    machine.user_id = context.user_id;
    machine.app_version = context.app_version;
    machine.os = context.os;
    machine.input_device = context.input_device;
  }
  void discard_by_id(const std::string& local_id) override { controller_.discard_by_id(local_id); }
  void apply_record_policy(const session::machine::RecordPolicyInputs& policy) override {
    controller_.apply_record_policy(policy);
  }
  void recover_journal() override { controller_.recover_journal(); }
  void tick() override { controller_.tick(); }
  void halt() override { controller_.halt(); }
  std::optional<session::machine::RecordingStatus> status() override {
    return session::machine::status(controller_.machine());
  }
  bool meeting_pending() override {
    const auto& state = controller_.machine().state;
    return std::holds_alternative<session::machine::state::Interrupted>(state) ||
           std::holds_alternative<session::machine::state::AfterCall>(state) ||
           std::holds_alternative<session::machine::state::DiskWait>(state);
  }
  std::optional<std::string> awaiting_call() override {
    const auto* after = std::get_if<session::machine::state::AfterCall>(&controller_.machine().state);
    if (!after) return std::nullopt;
    return after->recording.facts.local_id;
  }
  std::optional<session::CallMatch> asked_call() override { return controller_.machine().asked_call; }
  std::vector<session::controller::ControllerNotice> take_notices() override {
    return controller_.take_notices();
  }
  bool mic_on_fallback() override { return controller_.capturing() && mic_ && mic_->on_default_fallback(); }

 private:
  std::shared_ptr<session::MicSource> mic_;
  session::controller::SessionController controller_;
};

}  // namespace

std::unique_ptr<ControllerCore> session_core(session::controller::ControllerInputs inputs) {
  return std::make_unique<SessionCore>(std::move(inputs));
}

}  // namespace velmor::runtime
