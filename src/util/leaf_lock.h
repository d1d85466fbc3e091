#pragma once
#include <mutex>

namespace velmor {

// Locks that take part in the lock-order check. A LeafMutex may be taken only while the thread
// holds no CheckedMutex (and not itself): the preferences lock is taken around slow file work,
// and a store that held its own lock across it would stall every reader of that store.
// The check runs in debug builds; release builds keep only the locking.
class CheckedMutex {
 public:
  void lock();
  void unlock();
  bool try_lock();

 private:
  std::mutex mutex_;
};

class LeafMutex {
 public:
  void lock();
  void unlock();

 private:
  std::mutex mutex_;
};

// How many CheckedMutex and LeafMutex locks the calling thread holds now.
int checked_locks_held();

}  // namespace velmor
