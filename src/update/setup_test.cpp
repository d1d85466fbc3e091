#include "update/setup.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <condition_variable>
#include <thread>

#include "util/testing/log_lines.h"

namespace velmor::update {
namespace {

using namespace std::chrono_literals;

TEST(UpdateSetup, UpdatesAreOffWithoutKeyOrFeed) {
  for (const char* entry : {R"({"endpoints":["https://h/updates/stable/latest.json"],"pubkey":"   "})",
                            R"({"endpoints":[],"pubkey":"RWQ"})", R"({"pubkey":"RWQ"})", ""}) {
    testing::LogLines logs;
    SetupInputs in;
    in.updater_json = entry;
    in.current_version = "1.0.8";
    EXPECT_FALSE(setup(std::move(in))) << entry;
    EXPECT_EQ(logs.count("updates are off: this build has no update key"), 1) << entry;
  }
  testing::LogLines logs;
  SetupInputs in;
  in.updater_json = "[1]";
  EXPECT_FALSE(setup(std::move(in)));
  EXPECT_EQ(logs.count("updates are off: the updater could not start: the updater entry is not an object"),
            1);
}

TEST(UpdateSetup, StartsTheTaskWhichChecksAtOnce) {
  httplib::Server server;
  std::atomic<int> asked{0};
  server.Get("/updates/stable/latest.json", [&](const httplib::Request&, httplib::Response& res) {
    ++asked;
    res.status = 204;
  });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });

  std::mutex mutex;
  std::condition_variable cv;
  std::vector<formats::UpdateView> views;
  SetupInputs in;
  in.updater_json = R"({"endpoints":["http://127.0.0.1:)" + std::to_string(port) +
                    R"(/updates/stable/latest.json"],"pubkey":"RWQ","requireSignedVersion":true})";
  in.current_version = "1.0.8";
  in.gate = [] { return false; };
  in.listener = [&](const formats::UpdateView& view) {
    std::lock_guard lock(mutex);
    views.push_back(view);
    cv.notify_all();
  };
  in.feed.allow_loopback_http = true;
  auto service = setup(std::move(in));
  ASSERT_TRUE(service);
  EXPECT_EQ(service->handle.current_version(), "1.0.8");
  EXPECT_FALSE(service->handle.installing());
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return !views.empty(); }));
    EXPECT_EQ(views[0], (formats::UpdateView{formats::UpdateState::up_to_date, "1.0.8"}));
  }
  service->handle.send(UpdateTrigger::Manual);
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return views.size() >= 3; }));
    EXPECT_EQ(views[1].state, formats::UpdateState::checking);
  }
  EXPECT_EQ(asked.load(), 2);
  EXPECT_TRUE(service->task->stop_and_join());
  server.stop();
  serving.join();
}

}  // namespace
}  // namespace velmor::update
