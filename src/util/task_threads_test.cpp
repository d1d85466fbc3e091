#include "util/task_threads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <vector>

namespace velmor {
namespace {

// Every job starts at once: none waits for another to end.
TEST(TaskThreads, JobsRunSideBySide) {
  constexpr int kJobs = 12;
  TaskThreads tasks("side-by-side");
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::vector<std::promise<void>> started(kJobs);
  for (auto& s : started) {
    ASSERT_TRUE(tasks.spawn([&s, released] {
      s.set_value();
      released.wait();
    }));
  }
  for (auto& s : started) s.get_future().wait();
  EXPECT_EQ(tasks.running(), static_cast<std::size_t>(kJobs));
  release.set_value();
  EXPECT_TRUE(tasks.shutdown(std::chrono::seconds(30)));
  EXPECT_EQ(tasks.running(), 0u);
  EXPECT_FALSE(tasks.spawn([] {}));
}

TEST(TaskThreads, AJobBeyondTheLimitIsRefused) {
  TaskThreads tasks("limited", 1);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  ASSERT_TRUE(tasks.spawn([released] { released.wait(); }));
  EXPECT_FALSE(tasks.spawn([] {}));
  release.set_value();
  EXPECT_TRUE(tasks.shutdown(std::chrono::seconds(30)));
}

// A job left behind by the shutdown outlives the runner and keeps what it captured.
TEST(TaskThreads, AJobLeftBehindOutlivesTheRunner) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto kept = std::make_shared<int>(7);
  auto seen = std::make_shared<std::promise<int>>();
  auto result = seen->get_future();
  {
    TaskThreads tasks("left-behind");
    ASSERT_TRUE(tasks.spawn([released, kept, seen] {
      released.wait();
      seen->set_value(*kept);
    }));
    EXPECT_FALSE(tasks.shutdown(std::chrono::milliseconds(0)));
  }
  std::weak_ptr<int> watch = kept;
  kept.reset();
  EXPECT_FALSE(watch.expired());
  release.set_value();
  EXPECT_EQ(result.get(), 7);
}

}  // namespace
}  // namespace velmor
