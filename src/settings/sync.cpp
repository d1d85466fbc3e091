#include "settings/sync.h"

#include "settings/prefs.h"
#include "util/log.h"

namespace velmor::settings::sync {
namespace {

constexpr log::Target kLog{"velmor_desktop_lib::settings::sync"};

bool is_three_part_version(std::string_view text) {
  int groups = 0;
  std::size_t digits = 0;
  for (char c : text) {
    if (c == '.') {
      if (digits == 0) return false;
      ++groups;
      digits = 0;
    } else if (c >= '0' && c <= '9') {
      ++digits;
    } else {
      return false;
    }
  }
  return digits > 0 && groups == 2;
}

}  // namespace

std::vector<ExtraApp> change_known_app(std::vector<ExtraApp> apps, formats::Platform platform, KnownAppKind app,
                                       bool on) {
  const std::string app_id = formats::known_app_id(app);
  std::erase_if(apps, [&](const ExtraApp& e) { return e.platform == platform && e.app_id == app_id; });
  if (!on) apps.push_back(ExtraApp{platform, app_id, std::string(formats::known_app_display_name(app)), false});
  return apps;
}

std::vector<ExtraApp> change_other_app(std::vector<ExtraApp> apps, formats::Platform platform,
                                       const std::string& app_id, const std::string& name, bool on) {
  for (auto& e : apps) {
    if (e.platform == platform && e.app_id == app_id) {
      e.on = on;
      return apps;
    }
  }
  apps.push_back(ExtraApp{platform, app_id, name, on});
  return apps;
}

std::optional<std::string> min_version_for_platform(const formats::Wire& min_app_version,
                                                    formats::Platform platform) {
  const std::string& value =
      platform == formats::Platform::mac ? min_app_version.mac : min_app_version.windows;
  if (!is_three_part_version(value)) return std::nullopt;
  return value;
}

ApiError nobody_signed_in() {
  return ApiError{"nobody is signed in", api::ApiErrorCode::unauthenticated, std::nullopt, 401};
}

SettingsSync::SettingsSync(Config config) : config_(std::move(config)) {}

std::shared_ptr<SettingsSync> install(SettingsSync::Config config) {
  return std::make_shared<SettingsSync>(std::move(config));
}

Result<void, std::string> SettingsSync::load_cached() {
  const auto who = config_.account();
  bool cleared = false;
  bool need_copy = false;
  {
    std::lock_guard lock(mutex_);
    if (pending_ && pending_->user_id != who) pending_.reset();
    if (settings_ && (!who || settings_user_ != *who)) {
      settings_.reset();
      settings_user_.clear();
      fetched_at_.reset();
      cleared = true;
    }
    need_copy = who && !settings_;
  }
  if (cleared) config_.observer->settings_cleared();
  if (!need_copy || !config_.prefs_path) return {};
  const auto prefs = TRY(prefs::load_or_default(*config_.prefs_path, *config_.clock));
  if (prefs.last_settings && prefs.last_settings->user_id == *who) {
    apply(prefs.last_settings->settings, *who, false);
  }
  return {};
}

void SettingsSync::follow_account() {
  if (auto loaded = load_cached(); !loaded) log::error(kLog, "the settings could not follow the account");
}

bool SettingsSync::apply(const ServerSettings& settings, const std::string& user_id, bool fetched) {
  AppliedSettings view;
  view.record_mode = settings.record_mode;
  view.extra_apps = settings.extra_apps;
  view.consent_line = settings.consent_line;
  view.private_allowed = settings.private_allowed;
  view.language = settings.language;
  view.min_app_version = min_version_for_platform(settings.min_app_version, config_.platform);
  view.device_transcription = settings.device_transcription;
  view.expected_languages = settings.expected_languages;
  bool changed = false;
  {
    std::lock_guard lock(mutex_);
    view.paused_until =
        pending_ && pending_->user_id == user_id ? pending_->paused_until : settings.paused_until;
    changed = !(settings_ && *settings_ == settings && settings_user_ == user_id);
    settings_ = settings;
    settings_user_ = user_id;
    if (fetched) fetched_at_ = config_.clock->mono_ms();
  }
  config_.observer->settings_applied(view);
  return fetched && changed;
}

void SettingsSync::keep_for_next_start(const ServerSettings& settings, const std::string& user_id) {
  if (!apply(settings, user_id, true) || !config_.prefs_path) return;
  auto kept = prefs::update(*config_.prefs_path, *config_.clock, [&](formats::LocalPrefs& prefs) {
    prefs.last_settings = formats::CachedSettings{user_id, settings};
  });
  if (!kept) log::warn(kLog, "the settings could not be kept for the next start: {}", kept.error());
}

Result<ServerSettings, ApiError> SettingsSync::current_or_error() const {
  if (auto settings = current()) return *settings;
  return unexpected(nobody_signed_in());
}

Result<ServerSettings, ApiError> SettingsSync::pull() {
  follow_account();
  const auto who = config_.account();
  if (!who) return unexpected(nobody_signed_in());
  auto answer = config_.api->get_settings();
  if (config_.read_outcome) config_.read_outcome(answer.has_value());
  if (!answer) return unexpected(answer.error());

  std::optional<PendingPause> pending;
  {
    std::lock_guard lock(mutex_);
    if (pending_ && pending_->user_id == who) pending = pending_;
  }
  if (pending) {
    SettingsUpdate update;
    update.paused_until = pending->paused_until;
    if (auto saved = config_.api->put_settings(update)) {
      answer = std::move(saved);
      std::lock_guard lock(mutex_);
      if (pending_ && pending_->generation == pending->generation) pending_.reset();
    }
  }
  if (config_.account() != who) return unexpected(nobody_signed_in());
  keep_for_next_start(*answer, *who);
  return current_or_error();
}

Result<ServerSettings, ApiError> SettingsSync::read() {
  std::lock_guard gate(read_gate_);
  return pull();
}

Result<ServerSettings, ApiError> SettingsSync::refresh(std::chrono::milliseconds max_age) {
  if (!is_stale(max_age)) return current_or_error();
  return read();
}

Result<ServerSettings, ApiError> SettingsSync::push(const SettingsUpdate& update) {
  const auto who = config_.account();
  if (!who) return unexpected(nobody_signed_in());
  const auto answer = TRY(config_.api->put_settings(update));
  if (config_.account() == who) keep_for_next_start(answer, *who);
  return current_or_error();
}

Result<ServerSettings, ApiError> SettingsSync::change_extra_apps(
    const std::function<std::vector<ExtraApp>(std::vector<ExtraApp>)>& edit) {
  std::lock_guard gate(read_gate_);
  follow_account();
  return change_extra_apps_held(edit);
}

Result<ServerSettings, ApiError> SettingsSync::change_extra_apps_held(
    const std::function<std::vector<ExtraApp>(std::vector<ExtraApp>)>& edit) {
  TRY(pull());
  auto in_force = current();
  if (!in_force) return unexpected(nobody_signed_in());
  SettingsUpdate update;
  update.extra_apps = edit(std::move(in_force->extra_apps));
  return push(update);
}

Result<ServerSettings, ApiError> SettingsSync::change(const formats::SettingsChange& change) {
  namespace kinds = formats::settings_change;
  std::lock_guard gate(read_gate_);
  follow_account();
  const auto platform = config_.platform;
  if (const auto* known = std::get_if<kinds::KnownApp>(&change)) {
    return change_extra_apps_held([&](std::vector<ExtraApp> apps) {
      return change_known_app(std::move(apps), platform, known->app, known->on);
    });
  }
  if (const auto* other = std::get_if<kinds::OtherApp>(&change)) {
    return change_extra_apps_held([&](std::vector<ExtraApp> apps) {
      return change_other_app(std::move(apps), platform, other->app_id, other->name, other->on);
    });
  }
  SettingsUpdate update;
  if (const auto* mode = std::get_if<kinds::RecordMode>(&change)) update.record_mode = mode->mode;
  if (const auto* language = std::get_if<kinds::Language>(&change)) update.language = language->language;
  return push(update);
}

std::optional<UtcTime> SettingsSync::save_pause(std::optional<UtcTime> paused_until) {
  const auto who = config_.account();
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(mutex_);
    generation = ++generation_;
    pending_ = PendingPause{who, paused_until, generation};
  }
  config_.observer->paused_until_changed(paused_until);

  std::lock_guard gate(read_gate_);
  bool still_newest = false;
  {
    std::lock_guard lock(mutex_);
    still_newest = pending_ && pending_->generation == generation;
  }
  if (still_newest && who && config_.account() == who) {
    SettingsUpdate update;
    update.paused_until = paused_until;
    if (auto saved = push(update)) {
      std::lock_guard lock(mutex_);
      if (pending_ && pending_->generation == generation) pending_.reset();
    } else {
      log::warn(kLog, "the pause could not be saved on the server (kept, tried again at the next read): {}",
                saved.error().code_text());
    }
  }
  return paused_until;
}

std::optional<ServerSettings> SettingsSync::current() const {
  std::lock_guard lock(mutex_);
  if (!settings_) return std::nullopt;
  ServerSettings out = *settings_;
  if (pending_ && pending_->user_id == settings_user_) out.paused_until = pending_->paused_until;
  return out;
}

bool SettingsSync::is_stale(std::chrono::milliseconds max_age) const {
  std::lock_guard lock(mutex_);
  if (!fetched_at_) return true;
  const std::uint64_t now = config_.clock->mono_ms();
  return now < *fetched_at_ ? false : now - *fetched_at_ >= static_cast<std::uint64_t>(max_age.count());
}

}  // namespace velmor::settings::sync
