#include "app/detection.h"
#include "app/snapshot_sender.h"

#include "app/log_target.h"
#include "platform/linux/proc_processes.h"
#include "platform/linux/x11_windows.h"
#include "util/log.h"

namespace velmor::app {
namespace {

class DetectorPort final : public runtime::CallDetector {
 public:
  explicit DetectorPort(formats::Platform platform) : detector_(platform) {}

  void apply_settings(const std::vector<formats::ExtraApp>& extra_apps) override {
    detector_.apply_settings(extra_apps);
  }
  std::optional<session::CallMatch> take_prompt() override { return detector_.take_prompt(); }
  void decline(const session::CallMatch& call) override { detector_.decline(call.app_id); }
  std::vector<session::CallMatch> started_matches() override { return detector_.started_matches(); }
  std::vector<formats::ExtraApp> extra_apps() override { return detector_.extra_apps(); }
  std::vector<formats::SeenApp> find_new_apps(const std::vector<detect::WindowObservation>& seen,
                                              formats::Platform platform,
                                              const std::vector<formats::ExtraApp>& extra_apps) override {
    return detect::rules::find_new_apps(seen, platform, extra_apps);
  }
  std::vector<session::SessionEvent> step(detect::PollReport report) override {
    return detector_.step(report);
  }

 private:
  detect::rules::CallDetector detector_;
};

}  // namespace

std::shared_ptr<runtime::CallDetector> make_call_detector(formats::Platform platform) {
  return std::make_shared<DetectorPort>(platform);
}

detect::DesktopSources system_desktop_sources(std::shared_ptr<platform::Audio> audio) {
  return {std::move(audio), std::make_shared<platform::ProcProcesses>(),
          std::make_shared<platform::X11WindowList>()};
}

CallDetection::CallDetection(std::shared_ptr<detect::ReportChannel> reports,
                             std::optional<detect::DetectionHandle> poll, NamedThread receiver)
    : reports_(std::move(reports)), poll_(std::move(poll)), receiver_(std::move(receiver)) {}

CallDetection::~CallDetection() {
  reports_->close();
  if (poll_) poll_->stop();
  receiver_.stop_and_join();
}

std::unique_ptr<CallDetection> start_call_detection(std::shared_ptr<runtime::RuntimeHandle> handle,
                                                    std::shared_ptr<const Clock> clock,
                                                    detect::DesktopSources sources,
                                                    std::chrono::milliseconds interval) {
  auto reports = std::make_shared<detect::ReportChannel>(detect::kReportSlots);
  auto poll = detect::start(std::move(clock), std::move(sources), reports, interval);
  try {
    NamedThread receiver("detection-receiver", [reports, handle = std::move(handle)](std::stop_token stop) {
      detection_receiver(stop, *reports, [&handle](detect::PollReport report) {
        runtime::apply_detection(*handle, std::move(report));
      });
    });
    return std::make_unique<CallDetection>(std::move(reports), std::move(poll), std::move(receiver));
  } catch (const std::system_error& error) {
    log::error(kLog, "call detection could not start its receiver: {}", error.what());
    reports->close();
    return nullptr;
  }
}

}  // namespace velmor::app
