#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "detect/report.h"
#include "formats/device_api.h"
#include "formats/prefs.h"
#include "queue/hold.h"
#include "queue/queue.h"
#include "session/call_match.h"
#include "session/events.h"
#include "update/trigger.h"

// What the runtime needs of its neighbours that are not on its own thread: the call detector,
// the updater and the upload journal's views. The program hands over adapters of the real
// parts; the tests hand over fakes.
namespace velmor::runtime {

class CallDetector {
 public:
  virtual ~CallDetector() = default;
  // Switches the known call apps and stores the account's extra apps; an empty list switches
  // every known app back on.
  virtual void apply_settings(const std::vector<formats::ExtraApp>& extra_apps) = 0;
  // Takes out the call that the ask window offers, if any.
  virtual std::optional<session::CallMatch> take_prompt() = 0;
  // Remembers the call as declined, so it is not offered again.
  virtual void decline(const session::CallMatch& call) = 0;
  // The latest poll's matches, in order, kept only where the detector reported the call as
  // started and not yet as ended (same key and app).
  virtual std::vector<session::CallMatch> started_matches() = 0;
  // The account's extra apps, as the last settings gave them.
  virtual std::vector<formats::ExtraApp> extra_apps() = 0;
  // The apps seen using the microphone that match neither a rule nor one of `extra_apps`. A pure
  // function of the rules: called without the detector lock.
  virtual std::vector<formats::SeenApp> find_new_apps(const std::vector<detect::WindowObservation>& seen,
                                                      formats::Platform platform,
                                                      const std::vector<formats::ExtraApp>& extra_apps) = 0;
  // Runs the rules, call tracking and prompt memory on one poll; answers the call starts and
  // ends to send, in order.
  virtual std::vector<session::SessionEvent> step(detect::PollReport report) = 0;
};

using update::UpdateTrigger;

class Updater {
 public:
  virtual ~Updater() = default;
  virtual bool installing() = 0;
  virtual void request_check(UpdateTrigger trigger) = 0;
};

// The journal's numbers for the status view.
class QueueViews {
 public:
  virtual ~QueueViews() = default;
  virtual queue::QueueCounts counts() = 0;
  virtual std::optional<queue::QueueHold> hold() = 0;
  // What a server's answer made the queue hold; a view without that distinction gives hold().
  virtual std::optional<queue::QueueHold> stored_hold() { return hold(); }
  virtual std::optional<queue::QueueHold> waiting_for_other_account() = 0;
  virtual std::vector<queue::PendingMeeting> pending_meetings(const std::string& user_id) = 0;
  virtual std::vector<std::string> stopped_meetings(const std::string& /*user_id*/) { return {}; }
  // Local and server ids of the account's meetings whose pieces are not all on the server yet.
  virtual std::vector<std::string> meetings_holding_pieces(const std::string& /*user_id*/) { return {}; }
};

std::shared_ptr<QueueViews> queue_views(std::shared_ptr<queue::Queue> queue);

}  // namespace velmor::runtime
