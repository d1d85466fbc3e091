#include "update/task.h"

#include <algorithm>
#include <future>
#include <thread>

#include "update/log_target.h"
#include "util/log.h"

namespace velmor::update {
namespace {

using formats::UpdateState;

std::uint64_t elapsed(std::uint64_t now, std::uint64_t since) { return now > since ? now - since : 0; }

// Length of the white-space character at the start of `text` (ASCII or one of Unicode's), else 0.
std::size_t white_space_at(std::string_view text) {
  const auto c = static_cast<unsigned char>(text[0]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  auto starts = [&](std::string_view s) { return text.substr(0, s.size()) == s; };
  if (starts("\xC2\x85") || starts("\xC2\xA0")) return 2;
  static constexpr std::string_view kThree[] = {
      "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84",
      "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A",
      "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
  for (std::string_view s : kThree) {
    if (starts(s)) return 3;
  }
  return 0;
}

bool ends_address(std::string_view rest) {
  const char c = rest[0];
  return c == '"' || c == '\'' || c == ')' || c == '<' || c == '>' || c == ']' || white_space_at(rest) != 0;
}

bool starts_address(std::string_view text) {
  auto lowered_starts = [&](std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
      char c = text[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != prefix[i]) return false;
    }
    return true;
  };
  return lowered_starts("http://") || lowered_starts("https://");
}

}  // namespace

std::string redact_urls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (starts_address(text.substr(i))) {
      out += "<feed>";
      while (i < text.size() && !ends_address(text.substr(i))) ++i;
      continue;
    }
    out += text[i++];
  }
  return out;
}

void UpdatePublisher::publish(UpdateState state, std::optional<std::string> version) {
  formats::UpdateView view{state, std::move(version)};
  if (last_ && *last_ == view) return;
  last_ = view;
  if (listener_) listener_(view);
}

UpdateTask::UpdateTask(TaskInputs inputs) : in_(std::move(inputs)), publisher_(in_.listener) {
  const std::uint64_t now = in_.clock->mono_ms();
  check_next_ms_ = now;
  retry_next_ms_ = now;
}

std::uint64_t UpdateTask::next_due_ms() const {
  std::uint64_t due = check_next_ms_;
  if (wake_due_) due = std::min(due, *wake_due_);
  if (pending_version_) due = std::min(due, retry_next_ms_);
  return due;
}

void UpdateTask::on_time() {
  const std::uint64_t now = in_.clock->mono_ms();
  if (now >= check_next_ms_) {
    // A late tick fires once; the next comes a full period after it.
    check_next_ms_ = now + in_.timing.check_interval_ms;
    run_check(std::exchange(first_tick_, false) ? CheckKind::launch : CheckKind::schedule);
  }
  if (wake_due_ && in_.clock->mono_ms() >= *wake_due_) {
    wake_due_.reset();
    maybe_check(CheckKind::wake);
  }
  // The retry interval keeps its own schedule while nothing waits, so a release that becomes
  // pending after a long quiet time gets its tick at once.
  if (pending_version_ && in_.clock->mono_ms() >= retry_next_ms_) {
    retry_next_ms_ = in_.clock->mono_ms() + in_.timing.install_retry_ms;
    state_step();
  }
}

void UpdateTask::set_wake_due() {
  // Several wake notices within the delay lead to one check, timed from the first.
  if (!wake_due_) wake_due_ = in_.clock->mono_ms() + in_.timing.wake_delay_ms;
}

void UpdateTask::on_trigger(UpdateTrigger trigger) {
  switch (trigger) {
    case UpdateTrigger::Runtime:
      maybe_check(CheckKind::app_outdated);
      break;
    case UpdateTrigger::Outdated:
      maybe_check(CheckKind::min_version);
      break;
    case UpdateTrigger::Wake:
      set_wake_due();
      break;
    case UpdateTrigger::Manual:
      last_check_ms_ = in_.clock->mono_ms();
      asked_by_person_ = true;
      publisher_.publish(UpdateState::checking, std::nullopt);
      run_check(CheckKind::person);
      break;
  }
}

void UpdateTask::absorb(UpdateTrigger trigger, bool during_check) {
  switch (trigger) {
    case UpdateTrigger::Manual:
      // During a download the person's check has nothing to add: the release was just found.
      if (!during_check) return;
      asked_by_person_ = true;
      last_check_ms_ = in_.clock->mono_ms();
      publisher_.publish(UpdateState::checking, std::nullopt);
      return;
    case UpdateTrigger::Wake:
      set_wake_due();
      return;
    case UpdateTrigger::Runtime:
    case UpdateTrigger::Outdated:
      return;  // the running step answers them
  }
}

template <class T>
T UpdateTask::run_step(std::function<T()> step, bool is_check) {
  if (!in_.threaded) {
    T result = step();
    while (auto trigger = in_.triggers->try_recv()) absorb(*trigger, is_check);
    if (in_.triggers->closed() && in_.triggers->size() == 0) triggers_open_ = false;
    return result;
  }
  // The step owns what it touches through `steps`, so a check dropped at its deadline may end
  // later on its own without harm.
  auto done = std::make_shared<std::promise<T>>();
  auto future = done->get_future();
  std::thread([done, step = std::move(step)]() mutable {
    try {
      done->set_value(step());
    } catch (const std::exception& e) {
      done->set_value(unexpected(std::string(e.what())));
    } catch (...) {
      done->set_value(unexpected(std::string("the update step ended abnormally")));
    }
  }).detach();
  const auto deadline = std::chrono::steady_clock::now() + in_.timing.check_deadline;
  while (true) {
    if (is_check && std::chrono::steady_clock::now() >= deadline) {
      return unexpected(fmt::format("timed out after {} s", in_.timing.check_deadline.count() / 1000));
    }
    if (future.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready) return future.get();
    if (triggers_open_) {
      if (auto trigger = in_.triggers->recv_for(std::chrono::milliseconds(20))) {
        absorb(*trigger, is_check);
      } else if (in_.triggers->closed() && in_.triggers->size() == 0) {
        triggers_open_ = false;
      }
    } else {
      future.wait_for(std::chrono::milliseconds(20));
    }
  }
}

std::pair<bool, bool> UpdateTask::run_check(CheckKind kind) {
  auto steps = in_.steps;
  using CheckResult = Result<std::optional<std::string>, std::string>;
  const CheckResult found = run_step<CheckResult>([steps] { return steps->check(); }, true);
  const bool ok = found.has_value();
  const bool asked = std::exchange(asked_by_person_, false);
  const auto name = check_kind_name(kind);
  if (!ok) {
    log::warn(kLog, "update check ({}): failed: {}", name, redact_urls(found.error()));
  } else if (!*found) {
    log::info(kLog, "update check ({}): {} is the newest", name, in_.current_version);
  } else {
    log::info(kLog, "update check ({}): found {}", name, **found);
  }

  if (ok && *found) {
    const std::string& version = **found;
    if (version != pending_version_ && version != installed_version_) {
      publisher_.publish(UpdateState::downloading, version);
      using DownloadResult = Result<void, std::string>;
      const DownloadResult downloaded =
          run_step<DownloadResult>([steps] { return steps->download(); }, false);
      if (downloaded) {
        log::info(kLog, "update {} is downloaded", version);
        pending_version_ = version;
      } else {
        log::warn(kLog, "update {} could not be downloaded: {}", version, redact_urls(downloaded.error()));
        publisher_.publish(UpdateState::failed, version);
        pending_version_.reset();
      }
    }
  } else if (ok) {
    if (!pending_version_) publisher_.publish(UpdateState::up_to_date, in_.current_version);
  } else if (asked) {
    publisher_.publish(UpdateState::check_failed, std::nullopt);
  }
  // A person's check that ended without any other publication must not stay on "checking".
  if (publisher_.last() && publisher_.last()->state == UpdateState::checking && !pending_version_) {
    publisher_.publish(UpdateState::up_to_date, in_.current_version);
  }
  state_step();
  return {ok, asked};
}

void UpdateTask::maybe_check(CheckKind kind) {
  const std::uint64_t now = in_.clock->mono_ms();
  const auto saved = last_check_ms_;
  if (last_check_ms_ && elapsed(now, *last_check_ms_) < in_.timing.quiet_ms) {
    if (kind == CheckKind::wake) {
      log::info(kLog, "update check (wake): skipped, the last check was {} min ago",
                elapsed(now, *last_check_ms_) / 60'000);
    }
    state_step();
    return;
  }
  last_check_ms_ = now;
  const auto [ok, asked] = run_check(kind);
  // A failed wake check does not hold back the next triggered one.
  if (kind == CheckKind::wake && !ok && !asked) last_check_ms_ = saved;
}

void UpdateTask::state_step() {
  if (!pending_version_) return;
  const std::string version = *pending_version_;
  // The hold goes up before the question, so a start between the answer and the install is held.
  in_.install_hold->exchange(true);
  const bool busy = in_.gate ? in_.gate() : false;
  if (busy) {
    in_.install_hold->store(false);
    publisher_.publish(UpdateState::ready_after_call, version);
    return;
  }
  publisher_.publish(UpdateState::installing, version);
  log::info(kLog, "installing update {}", version);
  const auto installed = in_.steps->install();
  pending_version_.reset();
  if (installed) {
    // The installer runs beside this process; recordings go on, and the new build takes over
    // at the next start.
    installed_version_ = version;
    log::info(kLog, "update {} is installed: it takes effect at the next start", version);
  } else {
    log::error(kLog, "update {} could not be installed: {}", version, redact_urls(installed.error()));
    publisher_.publish(UpdateState::failed, version);
  }
  in_.install_hold->store(false);
}

void UpdateTask::run(std::stop_token stop) {
  Notify idle;
  while (!stop.stop_requested()) {
    const std::uint64_t now = in_.clock->mono_ms();
    const std::uint64_t due = next_due_ms();
    if (due <= now) {
      on_time();
      continue;
    }
    const auto wait = std::chrono::milliseconds(due - now);
    if (triggers_open_) {
      if (auto trigger = in_.triggers->recv_for(wait, stop)) {
        on_trigger(*trigger);
      } else if (in_.triggers->closed() && in_.triggers->size() == 0) {
        triggers_open_ = false;
      }
    } else {
      idle.wait_for(stop, wait);
    }
  }
}

}  // namespace velmor::update
