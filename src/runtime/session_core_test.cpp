#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>

#include "runtime/handle.h"
#include "runtime/status.h"
#include "session/testing/fakes.h"

namespace velmor::runtime {
namespace {
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace st = session::testing;

// The runtime thread around the real session controller, with the controller's fakes.
TEST(SessionCore, RecordNowAndStopThroughTheRuntimeThread) {
  const fs::path folder = fs::temp_directory_path() / ("velmor-runtime-core-" + std::to_string(::getpid()));
  fs::remove_all(folder);
  fs::create_directories(folder);
  auto clock = SystemClock::shared();
  auto queue = std::make_shared<st::FakeQueue>();
  auto mic = std::make_shared<st::FakeMic>();
  session::controller::ControllerInputs controller;
  controller.queue_folder = folder;
  controller.clock = clock;
  controller.queue = queue;
  controller.mic = mic;
  controller.call = std::make_shared<st::FakeCall>();
  controller.mute_readers = std::make_shared<st::FakeMuteReaders>();
  controller.ask_window = std::make_shared<st::FakeAskWindow>();
  controller.open_writer = st::fake_writer_opener(std::make_shared<st::WriterLog>());
  controller.repair = std::make_shared<st::FakeRepair>();
  controller.free_space = [] { return std::optional<std::uint64_t>(std::uint64_t{1} << 40); };

  RuntimeInputs in;
  in.clock = clock;
  in.app_version = "1.2.3";
  in.account_reader = [] {
    account::AccountInfo info;
    info.user_id = "u1";
    return std::optional(info);
  };
  {
    auto handle = start_controller(std::move(in), std::move(controller));
    sync_account(*handle);
    send_user_action(*handle, {session::UserAction::Kind::RecordNow});
    ASSERT_TRUE(ask_with_reply(*handle, std::chrono::steady_clock::now() + 3s));
    const auto recording = handle->controller_status().recording;
    ASSERT_TRUE(recording);
    EXPECT_TRUE(update_gate(handle.get()).busy());
    EXPECT_EQ(mic->source.starts, 1);
    const auto meeting = queue->meeting(recording->local_id);
    ASSERT_TRUE(meeting && *meeting);
    EXPECT_EQ((*meeting)->account_user_id, "u1") << "the recording context reached the machine";
    send_user_action(*handle, {session::UserAction::Kind::Stop});
    ASSERT_TRUE(ask_with_reply(*handle, std::chrono::steady_clock::now() + 3s));
    EXPECT_FALSE(handle->controller_status().recording);
    EXPECT_FALSE(update_gate(handle.get()).busy());
  }
  fs::remove_all(folder);
}

// The low disk stops capture and is in the published status and the attention while it lasts;
// with room again the same meeting records on.
TEST(SessionCore, LowDiskIsToldWhileItLastsAndTheMeetingGoesOnAfter) {
  const fs::path folder = fs::temp_directory_path() / ("velmor-runtime-disk-" + std::to_string(::getpid()));
  fs::remove_all(folder);
  fs::create_directories(folder);
  auto clock = std::make_shared<ManualClock>(1'000'000, UtcTime(std::chrono::seconds(1'800'000'000)));
  std::atomic<std::uint64_t> free{std::uint64_t{1} << 40};
  session::controller::ControllerInputs controller;
  controller.queue_folder = folder;
  controller.clock = clock;
  controller.queue = std::make_shared<st::FakeQueue>();
  controller.mic = std::make_shared<st::FakeMic>();
  controller.call = std::make_shared<st::FakeCall>();
  controller.mute_readers = std::make_shared<st::FakeMuteReaders>();
  controller.ask_window = std::make_shared<st::FakeAskWindow>();
  controller.open_writer = st::fake_writer_opener(std::make_shared<st::WriterLog>());
  controller.repair = std::make_shared<st::FakeRepair>();
  controller.free_space = [&] { return std::optional<std::uint64_t>(free.load()); };

  RuntimeInputs in;
  in.clock = clock;
  in.app_version = "1.2.3";
  in.account_reader = [] {
    account::AccountInfo info;
    info.user_id = "u1";
    return std::optional(info);
  };
  {
    auto handle = start_controller(std::move(in), std::move(controller));
    sync_account(*handle);
    const auto settle = [&] { ASSERT_TRUE(ask_with_reply(*handle, std::chrono::steady_clock::now() + 3s)); };
    const auto tick_after_5s = [&] {
      clock->advance(5'000ms);
      send_user_action(*handle, {session::UserAction::Kind::Tick});
      settle();
    };
    send_user_action(*handle, {session::UserAction::Kind::RecordNow});
    settle();
    const auto started = handle->controller_status().recording;
    ASSERT_TRUE(started);

    free = 100 * 1024 * 1024;
    tick_after_5s();
    auto status = handle->controller_status();
    EXPECT_FALSE(status.recording);
    EXPECT_TRUE(status.low_disk);
    StatusInputs inputs;
    inputs.controller = status;
    const auto codes = attention_codes(inputs).codes;
    EXPECT_NE(std::ranges::find(codes, formats::AttentionCode::low_disk), codes.end());
    EXPECT_TRUE(update_gate(handle.get()).busy()) << "the meeting waits for room";

    free = std::uint64_t{1} << 40;
    tick_after_5s();
    status = handle->controller_status();
    EXPECT_FALSE(status.low_disk);
    ASSERT_TRUE(status.recording);
    EXPECT_EQ(status.recording->local_id, started->local_id);
  }
  fs::remove_all(folder);
}

}  // namespace
}  // namespace velmor::runtime
