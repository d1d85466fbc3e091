#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "formats/facts.h"
#include "session/call_match.h"
#include "session/events.h"
#include "session/machine.h"
#include "util/sync.h"

// The one message type of the recording controller's channel, and the records that travel
// with it.
namespace velmor::runtime {

// The sending end of a one-answer channel. Dropping it unanswered closes the channel, so the
// asker learns at once that no answer will come.
template <class T>
class ReplySender {
 public:
  explicit ReplySender(std::shared_ptr<Channel<T>> channel) : channel_(std::move(channel)) {}
  ReplySender(ReplySender&&) noexcept = default;
  ReplySender& operator=(ReplySender&& other) noexcept {
    if (this != &other) {
      close();
      channel_ = std::move(other.channel_);
    }
    return *this;
  }
  ReplySender(const ReplySender&) = delete;
  ReplySender& operator=(const ReplySender&) = delete;
  ~ReplySender() { close(); }

  // An asker that gave up is not waiting any more; the answer is then lost.
  void send(T value) {
    if (!channel_) return;
    channel_->try_send(std::move(value));
    close();
  }

 private:
  void close() {
    if (channel_) channel_->close();
    channel_.reset();
  }
  std::shared_ptr<Channel<T>> channel_;
};

template <class T>
struct ReplyPair {
  ReplySender<T> sender;
  std::shared_ptr<Channel<T>> receiver;
};

template <class T>
ReplyPair<T> reply_channel() {
  auto channel = std::make_shared<Channel<T>>(1);
  return {ReplySender<T>(channel), channel};
}

// What new recordings copy into their facts.
struct RecordingContext {
  std::string user_id;
  std::string app_version;
  formats::DeviceOs os;
  std::string input_device = formats::kDefaultInputDevice;
  bool operator==(const RecordingContext&) const = default;
};

struct GateAnswer {
  std::optional<session::machine::RecordingStatus> recording;
  // A meeting interrupted by sleep or a call end may still continue.
  bool meeting_pending = false;
  bool level_test_running = false;
  // The transcription worker is inside a model check; the controller never sets it.
  bool worker_busy = false;
  bool busy() const { return recording.has_value() || meeting_pending || level_test_running || worker_busy; }
  bool operator==(const GateAnswer&) const = default;
};

// What the controller publishes for the status view.
struct ControllerStatus {
  std::optional<session::machine::RecordingStatus> recording;
  std::optional<session::CallMatch> asked_call;
  // The local id of the meeting whose call ended a moment ago and that is held open in case the
  // call comes back.
  std::optional<std::string> awaiting_call;
  bool mic_channel_lost = false;
  bool call_channel_lost = false;
  bool mic_on_fallback = false;
  bool mute_unreadable = false;
  bool mute_needs_accessibility = false;
  bool capture_stalled = false;
  bool low_disk = false;
  bool recording_failed = false;
  bool controller_stopped = false;
  bool operator==(const ControllerStatus&) const = default;
};

namespace command {
struct Event {
  session::SessionEvent event;
};
struct SetMicDevice {
  std::optional<std::string> device_id;
};
struct SetRecordingContext {
  std::unique_ptr<RecordingContext> context;
};
struct DiscardMeeting {
  std::string local_id;
};
struct RecordPolicy {
  session::machine::RecordPolicyInputs policy;
};
struct RecoverJournal {};
struct Tick {};
struct Barrier {
  ReplySender<bool> reply;
};
struct UpdateGate {
  ReplySender<GateAnswer> reply;
};
struct HoldStarts {
  std::unique_ptr<std::function<bool()>> predicate;
};
}  // namespace command

using ControllerCommand =
    std::variant<command::Event, command::SetMicDevice, command::SetRecordingContext, command::DiscardMeeting,
                 command::RecordPolicy, command::RecoverJournal, command::Tick, command::Barrier,
                 command::UpdateGate, command::HoldStarts>;

using CommandChannel = Channel<ControllerCommand>;

// CallStarted, AskAnswered with record, and RecordNow: the events that can start a recording.
bool is_start_kind(const session::SessionEvent& event);

}  // namespace velmor::runtime
