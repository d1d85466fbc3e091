#pragma once
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "session/controller.h"
#include "session/testing/fakes.h"
#include "util/clock.h"
#include "util/uuid.h"

namespace velmor::session::testing {

inline constexpr std::uint64_t kT0 = 10'000'000;
inline const UtcTime kWall0 = UtcTime(std::chrono::seconds(1'800'000'000));
inline constexpr std::uint64_t kMiB = 1024 * 1024;

// A session controller of a signed-in user in mode auto, in a fresh queue folder, on fakes; the
// piece writer and the repair are the test's choice. Times are ms after kT0.
struct ControllerRig {
  std::filesystem::path folder = std::filesystem::temp_directory_path() /
                                 ("velmor-controller-" + std::to_string(::getpid()) + "-" + uuid_v4());
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(kT0, kWall0);
  std::shared_ptr<FakeQueue> queue = std::make_shared<FakeQueue>();
  std::shared_ptr<FakeMic> mic = std::make_shared<FakeMic>();
  std::shared_ptr<FakeCall> call_source = std::make_shared<FakeCall>();
  std::shared_ptr<FakeMuteReaders> mute = std::make_shared<FakeMuteReaders>();
  std::shared_ptr<FakeAskWindow> ask = std::make_shared<FakeAskWindow>();
  std::atomic<std::uint64_t> free{10'000 * kMiB};
  std::unique_ptr<controller::SessionController> controller;

  ControllerRig(WriterOpener open_writer, std::shared_ptr<PieceRepair> repair) {
    std::filesystem::create_directories(folder);
    controller::ControllerInputs in;
    in.machine.user_id = "user-1";
    in.machine.app_version = "1.4.0";
    in.machine.os = {formats::OsKind::windows, "10.0.19045"};
    in.machine.policy.mode = formats::RecordMode::auto_;
    in.queue_folder = folder;
    in.clock = clock;
    in.queue = queue;
    in.mic = mic;
    in.call = call_source;
    in.mute_readers = mute;
    in.ask_window = ask;
    in.open_writer = std::move(open_writer);
    in.repair = std::move(repair);
    in.free_space = [this]() -> std::optional<std::uint64_t> { return free.load(); };
    controller = std::make_unique<controller::SessionController>(std::move(in));
  }
  ~ControllerRig() {
    controller.reset();
    std::error_code error;
    std::filesystem::remove_all(folder, error);
  }
  ControllerRig(const ControllerRig&) = delete;
  ControllerRig& operator=(const ControllerRig&) = delete;

  void at(std::uint64_t after_t0) {
    clock->set_mono_ms(kT0 + after_t0);
    clock->set_now(kWall0 + std::chrono::milliseconds(after_t0));
  }
  void feed(std::uint64_t after_t0, const SessionEvent& event) {
    at(after_t0);
    controller->feed(event);
  }
  const machine::Recording* current() const { return machine::current_recording(controller->machine()); }
  std::string local_id() const { return current() ? current()->facts.local_id : std::string(); }
};

}  // namespace velmor::session::testing
