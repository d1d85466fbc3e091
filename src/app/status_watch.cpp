#include "app/status_watch.h"

#include "app/log_target.h"
#include "util/log.h"

namespace velmor::app {
namespace {
constexpr std::chrono::milliseconds kAfterGoodRead{900'000};
constexpr std::chrono::milliseconds kFirstFailureDelay{5'000};
}  // namespace

std::vector<formats::AttentionCode> watch_codes(const WatchReads& reads) {
  const bool first_run_done = (reads.first_run_done ? reads.first_run_done() : std::nullopt).value_or(false);
  const bool signed_in = reads.signed_in && reads.signed_in();
  static const permissions::Permissions kNoStore;
  const auto& permissions = reads.permissions ? *reads.permissions : kNoStore;
  return permissions.read_microphone_consent(first_run_done, signed_in);
}

std::optional<std::vector<formats::AttentionCode>> StatusWatch::report(
    std::vector<formats::AttentionCode> codes) {
  if (last_ && *last_ == codes) return std::nullopt;
  last_ = codes;
  return codes;
}

std::chrono::milliseconds RefreshPlan::after_read(bool ok) {
  if (ok) {
    failure_delay_ = kFirstFailureDelay;
    return kAfterGoodRead;
  }
  const auto wait = failure_delay_;
  failure_delay_ = std::min(failure_delay_ * 2, kAfterGoodRead);
  return wait;
}

bool read_settings(settings::sync::SettingsSync& settings) {
  auto read = settings.read();
  if (!read) log::info(kLog, "the settings could not be read: {}", read.error().code_text());
  return read.has_value();
}

void settings_refresh(std::stop_token stop, settings::sync::SettingsSync& settings, Notify& refresh_notice) {
  RefreshPlan plan;
  while (!stop.stop_requested()) {
    const auto wait = plan.after_read(read_settings(settings));
    refresh_notice.wait_for(stop, wait);
  }
}

void refresh_settings_once(settings::sync::SettingsSync& settings) {
  auto read = settings.refresh(kSettingsStaleAfter);
  if (!read) log::info(kLog, "the settings could not be read: {}", read.error().code_text());
}

}  // namespace velmor::app
