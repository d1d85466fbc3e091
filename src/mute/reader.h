#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>

#include "platform/accessibility.h"
#include "session/call_match.h"
#include "session/ports.h"
#include "util/clock.h"
#include "util/sync.h"

// The mute reader: the call app's own mute button, read on a thread of its own
// ("velmor-mute-read") so that a slow search of the app's tree never holds up the recording.
namespace velmor::mute {

using session::MuteReading;
using session::MuteState;

// How one reading is taken; lives on the reader thread.
class MuteProbe {
 public:
  virtual ~MuteProbe() = default;
  virtual MuteState read() = 0;
  // A reading that may search at once, even within the pause between searches.
  virtual MuteState read_fresh() = 0;
};

// For calls held in the room: there is no app to read.
class SilentProbe final : public MuteProbe {
 public:
  MuteState read() override { return MuteState::Unknown; }
  MuteState read_fresh() override { return MuteState::Unknown; }
};

struct SearchLimits {
  std::size_t max_visited = 40'000;
  std::size_t max_depth = 80;
  // Between two searches that found nothing or whose control stopped answering.
  std::uint64_t min_interval_ms = 3'000;
};

// Finds the mute button in the call process's windows, keeps it, and reads its label.
class AccessibilityProbe final : public MuteProbe {
 public:
  AccessibilityProbe(std::uint32_t pid, std::function<std::uint64_t()> mono_ms,
                     std::unique_ptr<platform::Accessibility> accessibility, SearchLimits limits = {});
  MuteState read() override;
  MuteState read_fresh() override;

  std::uint32_t misses() const { return misses_; }
  bool gave_up() const { return gave_up_; }

 private:
  bool set_up();
  MuteState read_control();
  std::optional<MuteState> read_current(platform::AccessibleElement& element);
  std::unique_ptr<platform::AccessibleElement> search();

  std::uint32_t pid_;
  std::function<std::uint64_t()> mono_ms_;
  std::unique_ptr<platform::Accessibility> accessibility_;
  SearchLimits limits_;
  bool set_up_ = false;
  bool gave_up_ = false;
  std::optional<std::uint64_t> last_search_ms_;
  std::unique_ptr<platform::AccessibleElement> cached_;
  std::uint32_t misses_ = 0;
};

using AccessibilityOpener = std::function<std::unique_ptr<platform::Accessibility>()>;

std::unique_ptr<MuteProbe> make_probe(const session::CallMatch& call, std::shared_ptr<const Clock> clock,
                                      const AccessibilityOpener& open);

struct ReadRequest {
  enum class Kind : std::uint8_t { read = 0, fresh = 1 };
  Kind kind = Kind::read;
  std::uint64_t at_ms = 0;
};

inline constexpr std::chrono::milliseconds kAnswerWait{100};

// The controller's side of one reader. At most one request is outstanding; an answer that comes
// after the wait is taken by the next poll, with the time of the request it answers. Dropping the
// reader closes both channels, which ends its thread once the probe's current reading is done.
class Reader final : public session::MuteReader {
 public:
  Reader(std::shared_ptr<Channel<ReadRequest>> requests, std::shared_ptr<Channel<MuteReading>> answers,
         std::chrono::milliseconds answer_wait);
  ~Reader() override;
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  MuteState read_now() override;
  std::optional<MuteReading> poll(std::uint64_t at_ms) override;
  // A fresh reading asked for after this call began, however long it takes.
  MuteState read_blocking();

  std::size_t answers_waiting() const { return answers_->size(); }

 private:
  std::shared_ptr<Channel<ReadRequest>> requests_;
  std::shared_ptr<Channel<MuteReading>> answers_;
  std::chrono::milliseconds answer_wait_;
  bool in_flight_ = false;
};

// Starts "velmor-mute-read" around the probe; it is never joined, so a search in progress when the
// recording stops cannot hold up the controller.
std::unique_ptr<Reader> start_reader(std::unique_ptr<MuteProbe> probe,
                                     std::chrono::milliseconds answer_wait = kAnswerWait);

// The reader thread's body: one reading per request until either channel closes.
void reader_loop(Channel<ReadRequest>& requests, MuteProbe& probe, Channel<MuteReading>& answers);

// Opens one reader per recorded call and the tracker of its timeline.
class Readers final : public session::MuteReaderFactory {
 public:
  Readers(std::shared_ptr<const Clock> clock, AccessibilityOpener open);
  std::unique_ptr<session::MuteReader> open_reader(const session::CallMatch& call) override;
  std::unique_ptr<session::MuteTracker> new_tracker() override;

 private:
  std::shared_ptr<const Clock> clock_;
  AccessibilityOpener open_;
};

}  // namespace velmor::mute
