#include "transcribe/machine.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>

#include "transcribe/whisper.h"

namespace velmor::transcribe {
namespace {

TEST(ProcessorTimes, ReadsEachNumberedProcessorsLine) {
  const auto times = parse_processor_times(
      "cpu  100 0 50 800 50 0 0 0 0 0\n"
      "cpu0 10 0 5 80 5 0 0 0 0 0\n"
      "cpu2 20 1 4 70 5 0 0 0 3 0\n"
      "cpu3 1 2 3\n"
      "cpufreq 7 7 7 7 7\n"
      "intr 12345 0 0\n"
      "cpu4 1 2 3 4 5");
  ASSERT_TRUE(times);
  ASSERT_EQ(times->per_processor.size(), 5u);
  EXPECT_EQ(times->per_processor[0].idle, 85u);
  EXPECT_EQ(times->per_processor[0].total, 100u);
  EXPECT_EQ(times->per_processor[1].total, 0u);  // not listed
  // Guest time (the ninth field) is inside user time already.
  EXPECT_EQ(times->per_processor[2].idle, 75u);
  EXPECT_EQ(times->per_processor[2].total, 100u);
  EXPECT_EQ(times->per_processor[3].total, 0u);  // too short to be processor times
  EXPECT_EQ(times->per_processor[4].idle, 9u);   // an older kernel's line, without irq and after
  EXPECT_EQ(times->per_processor[4].total, 15u);
  EXPECT_FALSE(parse_processor_times("cpu  1 2 3 4 5\nintr 1\n"));
  EXPECT_FALSE(parse_processor_times(""));
}

TEST(ProcessorTimes, IdleProcessorsCountOnlyTheAllowedOnesThatMoved) {
  ProcessorTimes before, after;
  before.per_processor = {{100, 200}, {0, 0}, {50, 100}, {10, 10}};
  after.per_processor = {{150, 300}, {0, 0}, {150, 200}, {10, 10}};
  struct Case {
    std::vector<int> processors;
    std::optional<double> want;
  };
  for (const auto& c : {Case{{0, 2}, 1.5},
                        {{0}, 0.5},
                        {{2}, 1.0},
                        {{0, 1, 2, 3, 9}, 1.5},
                        {{1, 3}, std::nullopt},
                        {{}, std::nullopt}}) {
    EXPECT_EQ(idle_processors(before, after, c.processors), c.want) << c.processors.size() << " processors";
  }
  // A processor whose counts went back (taken offline and back) says nothing.
  EXPECT_EQ(idle_processors(after, before, {0, 2}), std::nullopt);
}

// The real affinity mask, narrowed on this thread: the pass sees only the processors it may use.
TEST(ProcessorTimes, AllowedProcessorsFollowTheAffinityMask) {
  cpu_set_t original;
  ASSERT_EQ(::pthread_getaffinity_np(::pthread_self(), sizeof(original), &original), 0);
  const auto all = allowed_processors();
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.size(), static_cast<std::size_t>(CPU_COUNT(&original)));
  EXPECT_TRUE(read_processor_times().has_value());

  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(all.front(), &one);
  ASSERT_EQ(::pthread_setaffinity_np(::pthread_self(), sizeof(one), &one), 0);
  const auto narrowed = allowed_processors();
  const long usable = whisper::usable_processors();
  const int threads = whisper::threads_for_pass_now();
  ASSERT_EQ(::pthread_setaffinity_np(::pthread_self(), sizeof(original), &original), 0);
  EXPECT_EQ(narrowed, std::vector<int>{all.front()});
  EXPECT_EQ(usable, 1);
  EXPECT_EQ(threads, 1);
}

}  // namespace
}  // namespace velmor::transcribe
