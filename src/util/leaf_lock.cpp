#include "util/leaf_lock.h"

#include <cassert>

namespace velmor {

int checked_locks_held() { return CheckedMutex::held(); }

void LeafMutex::lock() {
  assert(CheckedMutex::held() == 0 && "a leaf lock is taken while another lock is held");
  mutex_.lock();
}

void LeafMutex::unlock() { mutex_.unlock(); }

}  // namespace velmor
