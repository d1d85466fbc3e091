#pragma once
#include <memory>
#include <system_error>

#include "detect/detect.h"
#include "detect/detector.h"
#include "formats/enums.h"
#include "runtime/handle.h"
#include "runtime/ports.h"
#include "util/clock.h"
#include "util/thread.h"

// Call detection as the program runs it: the call detector behind the runtime's port, and the
// poll thread with the receiver that hands each of its reports to the runtime.
namespace velmor::app {

// The call detector of this computer (Linux executable names), for `RuntimeInputs::detector`.
std::shared_ptr<runtime::CallDetector> make_call_detector(formats::Platform platform);

// The desktop this program runs on: PulseAudio's recording streams (the same service capture
// uses), /proc and the X11 window list.
detect::DesktopSources system_desktop_sources(std::shared_ptr<platform::Audio> audio);

// The running detection. Dropping it stops the poll thread and the receiver, and waits for both.
class CallDetection {
 public:
  CallDetection(std::shared_ptr<detect::ReportChannel> reports, std::optional<detect::DetectionHandle> poll,
                NamedThread receiver);
  ~CallDetection();
  CallDetection(const CallDetection&) = delete;
  CallDetection& operator=(const CallDetection&) = delete;

  // The poll thread runs (false when it could not start, or has ended).
  bool polling() const { return poll_ && !poll_->finished(); }

 private:
  std::shared_ptr<detect::ReportChannel> reports_;
  std::optional<detect::DetectionHandle> poll_;
  NamedThread receiver_;
};

// Starts the "call-detection" poll thread over `sources` and a receiver that hands every report,
// in order, to `runtime::apply_detection` of `handle`. Run once, when the recording controller
// runs. A poll thread that cannot start is logged by it; the receiver then ends at once.
std::unique_ptr<CallDetection> start_call_detection(
    std::shared_ptr<runtime::RuntimeHandle> handle, std::shared_ptr<const Clock> clock,
    detect::DesktopSources sources, std::chrono::milliseconds interval = detect::kPollInterval);

}  // namespace velmor::app
