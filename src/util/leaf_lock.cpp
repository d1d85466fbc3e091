#include "util/leaf_lock.h"

#include <cassert>

namespace velmor {
namespace {
thread_local int held = 0;
}

int checked_locks_held() { return held; }

void CheckedMutex::lock() {
  mutex_.lock();
  ++held;
}

void CheckedMutex::unlock() {
  --held;
  mutex_.unlock();
}

bool CheckedMutex::try_lock() {
  if (!mutex_.try_lock()) return false;
  ++held;
  return true;
}

void LeafMutex::lock() {
  assert(held == 0 && "a leaf lock is taken while another lock is held");
  mutex_.lock();
  ++held;
}

void LeafMutex::unlock() {
  --held;
  mutex_.unlock();
}

}  // namespace velmor
