#include "mute/reader.h"

#include <exception>
#include <thread>
#include <utility>

#include "mute/classify.h"
#include "mute/log_target.h"
#include "mute/timeline.h"
#include "util/log.h"
#include "util/thread.h"

namespace velmor::mute {
namespace {

constexpr log::Target kAtspiLog{"velmor_desktop_lib::mute::atspi"};

using platform::AccessibleElement;
using platform::AccessibleRole;

std::optional<std::string> text_of(std::optional<std::string> name, std::optional<std::string> help) {
  if (auto text = element_text(std::move(name))) return text;
  return element_text(std::move(help));
}

// The live text of the control. Each read is a call into the meeting app, so the help text is
// asked for only when the name gives nothing.
std::optional<std::string> current_text(AccessibleElement& element) {
  if (auto text = element_text(element.current_name())) return text;
  return element_text(element.current_description());
}

}  // namespace

AccessibilityProbe::AccessibilityProbe(std::uint32_t pid, std::function<std::uint64_t()> mono_ms,
                                       std::unique_ptr<platform::Accessibility> accessibility,
                                       SearchLimits limits)
    : pid_(pid), mono_ms_(std::move(mono_ms)), accessibility_(std::move(accessibility)), limits_(limits) {}

bool AccessibilityProbe::set_up() {
  if (set_up_ || gave_up_) return set_up_;
  auto connected = accessibility_
                       ? accessibility_->connect()
                       : Result<void, std::string>(unexpected(std::string("no accessibility service")));
  if (!connected) {
    log::warn(kAtspiLog, "Mute reading unavailable: {}", connected.error());
    gave_up_ = true;
    return false;
  }
  set_up_ = true;
  return true;
}

MuteState AccessibilityProbe::read() {
  if (!set_up()) return MuteState::Unknown;
  return read_control();
}

MuteState AccessibilityProbe::read_fresh() {
  if (!set_up_) return read();
  last_search_ms_.reset();
  return read_control();
}

std::optional<MuteState> AccessibilityProbe::read_current(AccessibleElement& element) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (auto text = current_text(element)) {
      if (auto state = classify_button_name(*text)) return state;
    }
  }
  return std::nullopt;
}

MuteState AccessibilityProbe::read_control() {
  if (cached_) {
    if (auto state = read_current(*cached_)) return *state;
    cached_.reset();
  }
  const std::uint64_t now = mono_ms_();
  if (last_search_ms_ && now >= *last_search_ms_ && now - *last_search_ms_ < limits_.min_interval_ms) {
    return MuteState::Unknown;
  }
  last_search_ms_ = now;

  cached_ = search();
  if (!cached_) {
    const bool first = misses_ == 0;
    ++misses_;
    if (first || misses_ % 20 == 0) log::warn(kLog, "Mute control not found, search {}", misses_);
    return MuteState::Unknown;
  }
  return read_current(*cached_).value_or(MuteState::Unknown);
}

// Breadth first from the windows down, on the properties cached for this walk: a control with a
// shortcut in its label is the app's main mute button and ends the walk; otherwise the first
// mute or unmute button seen is taken.
std::unique_ptr<AccessibleElement> AccessibilityProbe::search() {
  struct Entry {
    std::unique_ptr<AccessibleElement> element;
    std::size_t depth = 0;
  };
  std::deque<Entry> queue;
  for (auto& root : accessibility_->windows(pid_)) queue.push_back({std::move(root), 0});

  std::unique_ptr<AccessibleElement> candidate;
  std::size_t visited = 0;
  while (visited < limits_.max_visited && !queue.empty()) {
    Entry entry = std::move(queue.front());
    queue.pop_front();
    ++visited;
    AccessibleElement& element = *entry.element;
    bool usable = false;
    if (const auto text = text_of(element.name(), element.description());
        text && classify_button_name(*text)) {
      const auto role = element.role();
      usable = role && (*role == AccessibleRole::push_button || *role == AccessibleRole::check_box);
      if (usable && has_shortcut_hint(*text)) {
        log::info(kLog, "Mute control found after {} nodes", visited);
        return std::move(entry.element);
      }
    }
    if (entry.depth < limits_.max_depth) {
      for (auto& child : element.children()) queue.push_back({std::move(child), entry.depth + 1});
    }
    if (usable && !candidate) candidate = std::move(entry.element);
  }
  if (candidate) log::info(kLog, "Mute control found without a shortcut hint after {} nodes", visited);
  return candidate;
}

std::unique_ptr<MuteProbe> make_probe(const session::CallMatch& call, std::shared_ptr<const Clock> clock,
                                      const AccessibilityOpener& open) {
  if (call.app == formats::CallApp::in_person) return std::make_unique<SilentProbe>();
  auto mono_ms = [clock = std::move(clock)] { return clock->mono_ms(); };
  return std::make_unique<AccessibilityProbe>(call.pid, std::move(mono_ms), open ? open() : nullptr);
}

Reader::Reader(std::shared_ptr<Channel<ReadRequest>> requests, std::shared_ptr<Channel<MuteReading>> answers,
               std::chrono::milliseconds answer_wait)
    : requests_(std::move(requests)), answers_(std::move(answers)), answer_wait_(answer_wait) {}

Reader::~Reader() {
  requests_->close();
  answers_->close();
}

MuteState Reader::read_now() {
  auto answer = poll(0);
  return answer ? answer->state : MuteState::Unknown;
}

std::optional<MuteReading> Reader::poll(std::uint64_t at_ms) {
  if (auto answer = answers_->try_recv()) {
    in_flight_ = false;
    while (auto newer = answers_->try_recv()) answer = newer;
    if (requests_->try_send({ReadRequest::Kind::read, at_ms})) in_flight_ = true;
    return answer;
  }
  if (!in_flight_) {
    if (!requests_->try_send({ReadRequest::Kind::read, at_ms})) return std::nullopt;
    in_flight_ = true;
  }
  auto answer = answers_->recv_for(answer_wait_);
  if (answer) in_flight_ = false;
  return answer;
}

MuteState Reader::read_blocking() {
  if (in_flight_) {
    answers_->recv();
    in_flight_ = false;
  }
  if (!requests_->try_send({ReadRequest::Kind::fresh, 0})) return MuteState::Unknown;
  in_flight_ = true;
  auto answer = answers_->recv();
  in_flight_ = false;
  return answer ? answer->state : MuteState::Unknown;
}

void reader_loop(Channel<ReadRequest>& requests, MuteProbe& probe, Channel<MuteReading>& answers) {
  while (auto request = requests.recv()) {
    if (requests.closed()) return;
    const MuteState state = request->kind == ReadRequest::Kind::fresh ? probe.read_fresh() : probe.read();
    if (!answers.try_send({state, request->at_ms})) return;
  }
}

std::unique_ptr<Reader> start_reader(std::unique_ptr<MuteProbe> probe,
                                     std::chrono::milliseconds answer_wait) {
  auto requests = std::make_shared<Channel<ReadRequest>>();
  auto answers = std::make_shared<Channel<MuteReading>>();
  try {
    std::thread([requests, answers, probe = std::move(probe)]() mutable {
      set_current_thread_name("velmor-mute-read");
      try {
        reader_loop(*requests, *probe, *answers);
      } catch (const std::exception& e) {
        log::error(kLog, "the mute reader stopped: {}", e.what());
      } catch (...) {
        log::error(kLog, "the mute reader stopped: unknown error");
      }
      // The probe and its connection go with the thread that made them.
      probe.reset();
      answers->close();
      requests->close();
    }).detach();
  } catch (const std::exception& e) {
    log::error(kLog, "the mute reader could not start its thread: {}", e.what());
  }
  return std::make_unique<Reader>(std::move(requests), std::move(answers), answer_wait);
}

Readers::Readers(std::shared_ptr<const Clock> clock, AccessibilityOpener open)
    : clock_(std::move(clock)), open_(std::move(open)) {}

std::unique_ptr<session::MuteReader> Readers::open_reader(const session::CallMatch& call) {
  return start_reader(make_probe(call, clock_, open_));
}

std::unique_ptr<session::MuteTracker> Readers::new_tracker() { return std::make_unique<Tracker>(); }

}  // namespace velmor::mute
