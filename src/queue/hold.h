#pragma once
#include <optional>
#include <string>

#include "util/clock.h"

namespace velmor::queue {

// The queue-wide hold: while one is in place the worker sends nothing. Kept in memory only.
struct QueueHold {
  enum class Kind { SignedOut, OtherAccount, AppOutdated, WorkspaceInactive };

  Kind kind = Kind::SignedOut;
  // OtherAccount: the other account's e-mail address or user id; AppOutdated: the download page.
  std::string text;

  static QueueHold signed_out() { return {Kind::SignedOut, {}}; }
  static QueueHold other_account(std::string who) { return {Kind::OtherAccount, std::move(who)}; }
  static QueueHold app_outdated(std::string page) { return {Kind::AppOutdated, std::move(page)}; }
  static QueueHold workspace_inactive() { return {Kind::WorkspaceInactive, {}}; }

  bool operator==(const QueueHold&) const = default;
};

// The result of one worker step and of one pass: what the worker may do next.
struct StepOutcome {
  enum class Kind { Held, Continue, WaitUntil };

  Kind kind = Kind::Continue;
  QueueHold hold;                // Held
  std::optional<UtcTime> until;  // WaitUntil; none means no known time

  static StepOutcome held(QueueHold hold) { return {Kind::Held, std::move(hold), {}}; }
  static StepOutcome cont() { return {Kind::Continue, {}, {}}; }
  static StepOutcome wait_until(std::optional<UtcTime> until) { return {Kind::WaitUntil, {}, until}; }

  bool operator==(const StepOutcome&) const = default;
};

}  // namespace velmor::queue
