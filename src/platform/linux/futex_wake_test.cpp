#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/wake.h"

namespace velmor::platform {
namespace {

// Each wait here would hang the test if its word, its wake or its bound were ignored.
TEST(WakeWord, SleepsWhileTheWordHoldsTheValueUntilWokenOrItsBound) {
  std::atomic<std::uint32_t> word{5};
  wait_on_word(word, 1, std::chrono::hours(1));  // holds another value: returns at once

  word = 1;
  wait_on_word(word, 1, std::chrono::milliseconds(1));  // its bound

  std::atomic<bool> asleep{false};
  std::thread sleeper([&] {
    asleep = true;
    while (word.load() == 1) wait_on_word(word, 1, std::chrono::hours(1));
  });
  while (!asleep) std::this_thread::yield();
  word = 0;
  wake_word(word);
  sleeper.join();
  wake_word(word);  // nobody sleeps: nothing happens
  SUCCEED();
}

}  // namespace
}  // namespace velmor::platform
