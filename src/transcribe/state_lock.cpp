#include "transcribe/state_lock.h"

#include <cassert>

namespace velmor::transcribe {

bool state_lock_held() { return StateMutex::held() > 0; }

void expect_state_unlocked() {
  assert(StateMutex::held() == 0 && "the transcription state is held across slow work");
}

}  // namespace velmor::transcribe
