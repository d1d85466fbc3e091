#include "platform/webview.h"

#include <gtest/gtest.h>

#include <thread>

namespace velmor::platform {
namespace {

TEST(Responder, AnswersOnceFromAnyThreadAndRejectsWhenDropped) {
  std::vector<std::pair<bool, std::string>> answers;
  std::mutex mutex;
  auto sink = [&](bool ok, std::string json) {
    std::lock_guard lock(mutex);
    answers.emplace_back(ok, std::move(json));
  };
  {
    Responder responder(sink);
    std::thread([responder] { responder.resolve("0"); }).join();
    responder.reject("\"late\"");
    EXPECT_TRUE(responder.answered());
  }
  { Responder forgotten(sink); }
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0], (std::pair<bool, std::string>{true, "0"}));
  EXPECT_FALSE(answers[1].first);
}

TEST(StateStore, OneValuePerType) {
  StateStore store;
  EXPECT_FALSE(store.get<int>());
  EXPECT_TRUE(store.put(std::make_shared<int>(1)));
  EXPECT_FALSE(store.put(std::make_shared<int>(2)));
  EXPECT_EQ(*store.get<int>(), 1);
  EXPECT_FALSE(store.get<long>());
}

}  // namespace
}  // namespace velmor::platform
