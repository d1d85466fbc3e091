#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/device_api.h"
#include "api/error.h"
#include "formats/device_api.h"
#include "formats/settings_view.h"
#include "settings/observer.h"
#include "util/clock.h"
#include "util/result.h"

// The account's settings: one copy in force for the signed-in account, kept in prefs.json for
// the next start, changed on the server, and a pause of automatic recording that holds locally
// until the server has it.
namespace velmor::settings::sync {

using api::ApiError;
using formats::ExtraApp;
using formats::ServerSettings;
using formats::SettingsUpdate;

// The user id of the signed-in account, if any.
using AccountSource = std::function<std::optional<std::string>()>;

using formats::KnownAppKind;

std::vector<ExtraApp> change_known_app(std::vector<ExtraApp> apps, formats::Platform platform, KnownAppKind app,
                                       bool on);
std::vector<ExtraApp> change_other_app(std::vector<ExtraApp> apps, formats::Platform platform,
                                       const std::string& app_id, const std::string& name, bool on);
// This platform's minimum app version when it is three groups of digits ("1.4.0"); else none.
std::optional<std::string> min_version_for_platform(const formats::Wire& min_app_version,
                                                    formats::Platform platform);

ApiError nobody_signed_in();

class SettingsSync {
 public:
  struct Config {
    std::optional<std::filesystem::path> prefs_path;
    std::shared_ptr<const Clock> clock;
    std::shared_ptr<SettingsObserver> observer;
    std::shared_ptr<api::DeviceApi> api;
    AccountSource account;
    formats::Platform platform = formats::Platform::windows;
    // Told after each request for the account's settings whether the server answered them.
    std::function<void(bool)> read_outcome{};
  };
  explicit SettingsSync(Config config);

  // Drops what belongs to another account, then loads the signed-in account's kept copy.
  Result<void, std::string> load_cached();
  void follow_account();

  Result<ServerSettings, ApiError> pull();
  // pull, one at a time with pause saves.
  Result<ServerSettings, ApiError> read();
  // Reads from the server only when the settings are at least `max_age` old.
  Result<ServerSettings, ApiError> refresh(std::chrono::milliseconds max_age);
  // A change is shown only once the server has taken it.
  Result<ServerSettings, ApiError> push(const SettingsUpdate& update);
  // Changes the account's extra apps on the server's latest list: read first, edited and sent
  // under one hold of the settings lock, so two changes never build on the same list. With no
  // settings after the read the change is refused: an empty list would replace the account's
  // apps on the server with this one entry.
  Result<ServerSettings, ApiError> change_extra_apps(
      const std::function<std::vector<ExtraApp>(std::vector<ExtraApp>)>& edit);
  // One change of the settings window, under the settings lock from following the account to
  // the end of the write; an app change reads the server's list first.
  Result<ServerSettings, ApiError> change(const formats::SettingsChange& change);
  // Applies the pause at once and sends it; a failed send is retried at the next read.
  std::optional<UtcTime> save_pause(std::optional<UtcTime> paused_until);

  std::optional<ServerSettings> current() const;
  bool is_stale(std::chrono::milliseconds max_age) const;

  // Answers whether fetched settings changed what was in force.
  bool apply(const ServerSettings& settings, const std::string& user_id, bool fetched);
  void keep_for_next_start(const ServerSettings& settings, const std::string& user_id);

 private:
  struct PendingPause {
    std::optional<std::string> user_id;
    std::optional<UtcTime> paused_until;
    std::uint64_t generation = 0;
  };
  Result<ServerSettings, ApiError> current_or_error() const;
  // With read_gate_ held.
  Result<ServerSettings, ApiError> change_extra_apps_held(
      const std::function<std::vector<ExtraApp>(std::vector<ExtraApp>)>& edit);

  Config config_;
  std::mutex read_gate_;

  mutable std::mutex mutex_;
  std::optional<ServerSettings> settings_;
  std::string settings_user_;
  std::optional<std::uint64_t> fetched_at_;
  std::optional<PendingPause> pending_;
  std::uint64_t generation_ = 0;
};

std::shared_ptr<SettingsSync> install(SettingsSync::Config config);

}  // namespace velmor::settings::sync
