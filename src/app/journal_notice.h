#pragma once
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "formats/snapshot.h"
#include "platform/webview.h"

namespace velmor::app {

// Why this run has no upload queue while it has none. Without the queue there is no recording
// controller and no snapshot of its own, so the tray shows this in its place: nothing records,
// and the user must see why rather than a program that never finishes starting.
class JournalNotice {
 public:
  void set(formats::AttentionCode code);
  void clear();
  std::optional<formats::AttentionCode> code() const;

 private:
  mutable std::mutex mutex_;
  std::optional<formats::AttentionCode> code_;
};

// The tray's state while the journal is missing: the account as far as it is known, the reason
// as the one attention code, and otherwise the state of a program that records nothing.
formats::Snapshot journal_notice_snapshot(formats::AttentionCode code,
                                          std::optional<formats::AccountView> account,
                                          formats::Language locale, std::string app_version);

// The same for this desktop: the account from the session, else the remembered one. Nothing
// when no notice is set.
std::optional<formats::Snapshot> journal_notice_snapshot(platform::Desktop& desktop);

// Puts the notice into the state store (or sets the one there), and shows it: the tray icon and
// its tooltip, and a "snapshot" event for the windows already open; those that open later ask
// for it.
void show_journal_notice(platform::Desktop& desktop, formats::AttentionCode code);

// The notice again, after a change it shows (a sign-in); nothing without one.
void resend_journal_notice(platform::Desktop& desktop);

// When the journal opens after all: the notice goes, and the snapshot sender takes over.
void clear_journal_notice(platform::Desktop& desktop);

// The waits between tries to open a journal that could not be opened: `first`, doubling after
// each failure up to `longest`. Only tests shorten them.
class JournalRetry {
 public:
  explicit JournalRetry(std::chrono::milliseconds first = std::chrono::seconds(5),
                        std::chrono::milliseconds longest = std::chrono::minutes(10))
      : longest_(longest), wait_(first) {}

  std::chrono::milliseconds next_wait() const { return wait_; }
  void failed() { wait_ = std::min(wait_ * 2, longest_); }

 private:
  std::chrono::milliseconds longest_;
  std::chrono::milliseconds wait_;
};

}  // namespace velmor::app
