#include "settings/prefs.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "util/atomic_file.h"
#include "util/log.h"
#include "util/utc_stamp.h"
#include "util/uuid.h"

namespace velmor::settings::prefs {
namespace {

constexpr log::Target kLog{"velmor_desktop_lib::settings::prefs"};

bool blank(const std::string& text) {
  return text.find_first_not_of(" \t\n\r\f\v") == std::string::npos;
}

}  // namespace

LeafMutex PREFS_LOCK;

std::string set_aside_name(UtcTime time) { return "prefs.json.corrupt-" + utc_stamp(time); }

Result<void, std::string> save(const LocalPrefs& prefs, const std::filesystem::path& file) {
  if (auto made = create_private_dirs(file.parent_path()); !made) return unexpected(made.error());
  const auto text = formats::write_pretty(prefs);
  // A fresh temporary file every time (never an old one emptied and reused), flushed before it
  // takes the target's place, so the file holds either the old or the new record after a crash.
  return replace_file(file, text, {.fsync = true});
}

Result<LocalPrefs, std::string> start_fresh(const std::filesystem::path& file) {
  LocalPrefs fresh;
  fresh.install_id = uuid_v4();
  if (auto saved = save(fresh, file); !saved) return unexpected(saved.error());
  return fresh;
}

Result<LocalPrefs, std::string> load(const std::filesystem::path& file, const Clock& clock) {
  // A save that a kill cut between its write and its rename left its temporary file beside ours.
  remove_stale_temporary_files(file.parent_path());
  auto bytes = read_file(file);
  if (!bytes) {
    struct stat info {};
    if (::lstat(file.c_str(), &info) != 0 && errno == ENOENT) return start_fresh(file);
    return unexpected(bytes.error());
  }
  auto prefs = formats::read_record<LocalPrefs>(*bytes);
  if (!prefs) {
    const auto name = set_aside_name(clock.now());
    std::error_code error;
    std::filesystem::rename(file, file.parent_path() / name, error);
    if (error) {
      log::error(kLog, "prefs.json could not be read and could not be set aside: {}", error.message());
      return unexpected("prefs.json could not be set aside: " + error.message());
    }
    log::error(kLog, "prefs.json could not be read; set aside as {}, started again", name);
    return start_fresh(file);
  }
  if (blank(prefs->install_id)) {
    prefs->install_id = uuid_v4();
    if (auto saved = save(*prefs, file); !saved) return unexpected(saved.error());
  }
  return std::move(*prefs);
}

Result<LocalPrefs, std::string> load_or_default(const std::filesystem::path& file, const Clock& clock) {
  std::lock_guard lock(PREFS_LOCK);
  return load(file, clock);
}

Result<void, std::string> update(const std::filesystem::path& file, const Clock& clock,
                                 const std::function<void(LocalPrefs&)>& change) {
  std::lock_guard lock(PREFS_LOCK);
  auto prefs = load(file, clock);
  if (!prefs) return unexpected(prefs.error());
  change(*prefs);
  return save(*prefs, file);
}

bool first_run_done(const std::filesystem::path& file, const Clock& clock) {
  auto prefs = load_or_default(file, clock);
  return prefs && prefs->first_run_done;
}

}  // namespace velmor::settings::prefs
