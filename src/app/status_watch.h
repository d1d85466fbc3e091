#pragma once
#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <vector>

#include "formats/snapshot.h"
#include "permissions/permissions.h"
#include "settings/sync.h"
#include "util/sync.h"

// The status watch (the permission and first-run attention codes, every 5 s) and the reads of
// the account's settings: at start, on a doubling delay after failures, and when the popover opens.
namespace velmor::app {

inline constexpr std::chrono::milliseconds kWatchPeriod{5'000};
inline constexpr std::chrono::milliseconds kSettingsStaleAfter{300'000};

struct WatchReads {
  // Nothing when prefs.json cannot be read.
  std::function<std::optional<bool>()> first_run_done;
  // A session or, failing that, a remembered account.
  std::function<bool()> signed_in;
  const permissions::Permissions* permissions = nullptr;
};

// The codes of one pass. An unreadable prefs.json is a first run not finished: "first_run_pending"
// then reminds a signed-in user, and "mic_denied" waits until the first run has been seen done.
std::vector<formats::AttentionCode> watch_codes(const WatchReads& reads);

// Remembers the last list reported; a pass reports only a list that differs from it.
class StatusWatch {
 public:
  // The list to hand to the runtime, or nothing when it equals the last one reported.
  std::optional<std::vector<formats::AttentionCode>> report(std::vector<formats::AttentionCode> codes);

 private:
  std::optional<std::vector<formats::AttentionCode>> last_;
};

// The waits of the settings refresh: 900 s after a good read; after failures 5 s, doubling to 900 s.
class RefreshPlan {
 public:
  std::chrono::milliseconds after_read(bool ok);

 private:
  std::chrono::milliseconds failure_delay_{5'000};
};

// One read of the settings refresh, logged when it fails; answers whether it succeeded.
bool read_settings(settings::sync::SettingsSync& settings);
// The settings refresh: reads, then waits as the plan says or until the notice is rung.
void settings_refresh(std::stop_token stop, settings::sync::SettingsSync& settings, Notify& refresh_notice);
// The popover's read: the server is asked only when the last good read is 300 s old or older.
void refresh_settings_once(settings::sync::SettingsSync& settings);

}  // namespace velmor::app
