#include "runtime/policy.h"

namespace velmor::runtime {

formats::RecordMode effective_mode(const PolicyState& policy) {
  return policy.settings_known && policy.first_run_done ? policy.record_mode : formats::RecordMode::manual;
}

session::machine::RecordPolicyInputs policy_inputs(const PolicyState& policy) {
  return {policy.paused_until, effective_mode(policy), policy.call_audio_available};
}

}  // namespace velmor::runtime
