#pragma once
#include <mutex>

namespace velmor {

// A mutex that knows, for each thread, how many mutexes of its Kind the thread holds, so that a
// debug build can check what a thread holds before it takes another lock or starts slow work.
template <class Kind>
class CountingMutex {
 public:
  void lock() {
    mutex_.lock();
    ++held_;
  }
  void unlock() {
    --held_;
    mutex_.unlock();
  }
  bool try_lock() {
    if (!mutex_.try_lock()) return false;
    ++held_;
    return true;
  }

  // How many mutexes of this Kind the calling thread holds now.
  static int held() { return held_; }

 private:
  static inline thread_local int held_ = 0;
  std::mutex mutex_;
};

// Locks that take part in the lock-order check. A LeafMutex may be taken only while the thread
// holds no CheckedMutex (and not itself): the preferences lock is taken around slow file work,
// and a store that held its own lock across it would stall every reader of that store.
// The check runs in debug builds; release builds keep only the locking.
struct CheckedLocks;
using CheckedMutex = CountingMutex<CheckedLocks>;

class LeafMutex {
 public:
  void lock();
  void unlock();

 private:
  // Counted with the CheckedMutex locks, so that a second leaf lock is caught too.
  CheckedMutex mutex_;
};

// How many CheckedMutex and LeafMutex locks the calling thread holds now.
int checked_locks_held();

}  // namespace velmor
