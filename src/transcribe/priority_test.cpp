#include "transcribe/priority.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <thread>

namespace velmor::transcribe {
namespace {

int nice_of_this_thread() { return ::getpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid))); }

TEST(Priority, AThreadLowersOnlyItselfAndTheThreadsItStarts) {
  const int caller_before = nice_of_this_thread();
  int lowered = 0, inherited = 0, again = 0;
  std::thread worker([&] {
    system_priority().lower_this_thread();
    lowered = nice_of_this_thread();
    std::thread([&] { inherited = nice_of_this_thread(); }).join();
    system_priority().lower_this_thread();  // a second call changes nothing
    again = nice_of_this_thread();
  });
  worker.join();
  EXPECT_EQ(lowered, std::max(caller_before, kBackgroundNice));
  EXPECT_EQ(inherited, lowered);
  EXPECT_EQ(again, lowered);
  EXPECT_EQ(nice_of_this_thread(), caller_before);
}

}  // namespace
}  // namespace velmor::transcribe
