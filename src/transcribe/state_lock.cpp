#include "transcribe/state_lock.h"

#include <cassert>

namespace velmor::transcribe {
namespace {
thread_local int held = 0;
}

void StateMutex::lock() {
  mutex_.lock();
  ++held;
}

void StateMutex::unlock() {
  --held;
  mutex_.unlock();
}

bool StateMutex::try_lock() {
  if (!mutex_.try_lock()) return false;
  ++held;
  return true;
}

bool state_lock_held() { return held > 0; }

void expect_state_unlocked() { assert(held == 0 && "the transcription state is held across slow work"); }

}  // namespace velmor::transcribe
