#pragma once
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "detect/report.h"
#include "detect/rules.h"
#include "platform/audio.h"
#include "platform/window_list.h"
#include "util/clock.h"
#include "util/sync.h"
#include "util/thread.h"

// The "call-detection" thread: every 2000 ms it looks at the desktop (who records from a
// microphone, the process tree, the titles of those apps' windows) and offers what it saw to a
// bounded channel. It decides nothing; the rules and the call detector do, on the receiving side.
namespace velmor::detect {

// What a poll reads. The audio and process services are the ones capture uses too.
struct DesktopSources {
  std::shared_ptr<platform::Audio> audio;
  std::shared_ptr<platform::Processes> processes;
  std::shared_ptr<platform::WindowList> windows;
};

using ReportChannel = Channel<PollReport>;
inline constexpr std::size_t kReportSlots = 8;
inline constexpr std::chrono::milliseconds kPollInterval{2000};

// One scan: microphone users, the processes of their apps with every ancestor of those (the part
// of the tree the rules read), and the windows of those apps (none read when nobody records).
rules::WindowSnapshot snapshot(const DesktopSources& sources, std::uint32_t own_pid);
// The observations of one scan and whether both the audio and the process scans succeeded.
PollReport poll_once(const DesktopSources& sources, std::uint64_t at_ms);

// Owns the running thread; dropping it stops the thread and waits for it.
class DetectionHandle {
 public:
  explicit DetectionHandle(NamedThread thread) : thread_(std::move(thread)) {}
  DetectionHandle(DetectionHandle&&) noexcept = default;
  DetectionHandle& operator=(DetectionHandle&&) noexcept = default;
  ~DetectionHandle() { stop(); }
  // Stops the thread; false when it did not end in time and was left behind.
  bool stop() { return thread_.stop_and_join(kPollInterval + std::chrono::milliseconds(3000)); }
  bool finished() const { return thread_.finished(); }

 private:
  NamedThread thread_;
};

// Starts the thread; none when it cannot be created (logged), and then the channel is closed so
// its receiver ends too. The thread closes the channel when it ends, and ends when the channel is
// closed.
std::optional<DetectionHandle> start(std::shared_ptr<const Clock> clock, DesktopSources sources,
                                     std::shared_ptr<ReportChannel> reports,
                                     std::chrono::milliseconds interval = kPollInterval);

}  // namespace velmor::detect
