#include "transcribe/priority.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace velmor::transcribe {

void LinuxPriority::lower_this_thread() {
  // On Linux the nice value of PRIO_PROCESS with a thread id belongs to that thread alone.
  const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
  errno = 0;
  const int now = ::getpriority(PRIO_PROCESS, tid);
  if (errno != 0 || now >= kBackgroundNice) return;
  (void)::setpriority(PRIO_PROCESS, tid, kBackgroundNice);
}

PriorityControl& system_priority() {
  static LinuxPriority control;
  return control;
}

}  // namespace velmor::transcribe
