#include "runtime/seen.h"

#include <algorithm>
#include <mutex>

#include "settings/prefs.h"
#include "util/log.h"

namespace velmor::runtime::seen {
namespace {
constexpr log::Target kLog{"velmor_desktop_lib::settings::seen"};
}

SeenStore::SeenStore(std::filesystem::path prefs_file, std::shared_ptr<const Clock> clock,
                     std::vector<formats::SeenApp> initial)
    : prefs_file_(std::move(prefs_file)), clock_(std::move(clock)), apps_(std::move(initial)) {}

std::vector<formats::SeenApp> SeenStore::apps() const {
  std::lock_guard lock(mutex_);
  return apps_;
}

bool SeenStore::save(const std::vector<formats::SeenApp>& candidates) {
  std::vector<formats::SeenApp> copy;
  {
    std::lock_guard lock(mutex_);
    bool grew = false;
    for (const auto& candidate : candidates) {
      if (apps_.size() >= kMaxSeenApps) break;
      const bool known = std::any_of(apps_.begin(), apps_.end(), [&](const formats::SeenApp& app) {
        return app.app_id == candidate.app_id;
      });
      if (known) continue;
      apps_.push_back(candidate);
      grew = true;
    }
    if (!grew) return false;
    copy = apps_;
  }
  // Written with the store's lock released: the prefs lock is a leaf taken around file work.
  auto written = settings::prefs::update(prefs_file_, *clock_,
                                         [&](formats::LocalPrefs& prefs) { prefs.seen_apps = copy; });
  if (!written) log::warn(kLog, "the apps seen could not be saved: {}", written.error());
  return true;
}

std::shared_ptr<SeenStore> load_store(const std::filesystem::path& prefs_file,
                                      std::shared_ptr<const Clock> clock) {
  std::vector<formats::SeenApp> initial;
  if (auto prefs = settings::prefs::load_or_default(prefs_file, *clock)) initial = prefs->seen_apps;
  return std::make_shared<SeenStore>(prefs_file, std::move(clock), std::move(initial));
}

}  // namespace velmor::runtime::seen
