#pragma once
#include <optional>
#include <string>
#include <vector>

#include "runtime/loop.h"

namespace velmor::runtime::testing {

// A controller core with nothing to record: every command is taken and does nothing. Tests
// override the few calls they want to watch.
class IdleCore : public ControllerCore {
 public:
  void feed(const session::SessionEvent&) override {}
  void set_mic_device(std::optional<std::string>) override {}
  void set_recording_context(const RecordingContext&) override {}
  void discard_by_id(const std::string&) override {}
  void apply_record_policy(const session::machine::RecordPolicyInputs&) override {}
  void recover_journal() override {}
  void tick() override {}
  void halt() override {}
  std::optional<session::machine::RecordingStatus> status() override { return std::nullopt; }
  bool meeting_pending() override { return false; }
  std::optional<session::CallMatch> asked_call() override { return std::nullopt; }
  std::vector<session::controller::ControllerNotice> take_notices() override { return {}; }
  bool mic_on_fallback() override { return false; }
};

}  // namespace velmor::runtime::testing
