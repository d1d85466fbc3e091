#include "settings/prefs.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <set>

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

// What this run knows of each prefs file's install id; taken inside PREFS_LOCK's holds and
// outside them, so it has a lock of its own.
struct InstallIds {
  std::mutex mutex;
  std::map<std::filesystem::path, std::string> in_use;
  std::set<std::filesystem::path> lost;
};

InstallIds& install_ids() {
  static InstallIds ids;
  return ids;
}

// The install id that fresh preferences replacing an unreadable file get: the old file's own when
// it can still be read, else the one this run signs in with, else a new one (marked as lost).
std::string id_after_set_aside(const std::filesystem::path& file, const std::optional<std::string>& bytes) {
  if (bytes) {
    if (auto kept = readable_install_id(*bytes)) return *kept;
  }
  auto& ids = install_ids();
  std::lock_guard lock(ids.mutex);
  if (auto it = ids.in_use.find(file); it != ids.in_use.end()) return it->second;
  ids.lost.insert(file);
  return uuid_v4();
}

Result<LocalPrefs, std::string> start_fresh_with(const std::filesystem::path& file, std::string install_id) {
  LocalPrefs fresh;
  fresh.install_id = std::move(install_id);
  TRY(save(fresh, file));
  return fresh;
}

}  // namespace

std::optional<std::string> readable_install_id(std::string_view bytes) {
  constexpr std::string_view kKey = "\"installId\"";
  constexpr std::size_t kIdLength = 36;
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  std::optional<std::string> found;
  for (std::size_t at = bytes.find(kKey); at != std::string_view::npos; at = bytes.find(kKey, at + 1)) {
    std::size_t i = at + kKey.size();
    while (i < bytes.size() && is_space(bytes[i])) ++i;
    if (i >= bytes.size() || bytes[i] != ':') continue;
    ++i;
    while (i < bytes.size() && is_space(bytes[i])) ++i;
    if (i + kIdLength + 2 > bytes.size() || bytes[i] != '"' || bytes[i + kIdLength + 1] != '"') continue;
    const std::string_view id = bytes.substr(i + 1, kIdLength);
    if (!is_lower_uuid(id)) continue;
    // Two different ids: neither can be trusted to be the one the credential entry names.
    if (found && *found != id) return std::nullopt;
    found = std::string(id);
  }
  return found;
}

void use_install_id(const std::filesystem::path& file, std::string install_id) {
  auto& ids = install_ids();
  std::lock_guard lock(ids.mutex);
  ids.in_use[file] = std::move(install_id);
}

bool take_lost_install_id(const std::filesystem::path& file) {
  auto& ids = install_ids();
  std::lock_guard lock(ids.mutex);
  return ids.lost.erase(file) > 0;
}

LeafMutex PREFS_LOCK;

std::string set_aside_name(UtcTime time) { return "prefs.json.corrupt-" + utc_stamp(time); }

Result<void, std::string> save(const LocalPrefs& prefs, const std::filesystem::path& file) {
  // The data folder as it was at its first use: a link put in its place later is not written through.
  const auto folder = TRY(held_folder(file.parent_path()).open());
  const auto text = formats::write_pretty(prefs);
  // A fresh temporary file every time (never an old one emptied and reused), flushed before it
  // takes the target's place, so the file holds either the old or the new record after a crash.
  return replace_file_at(folder.get(), file.filename().string(), text, {.fsync = true});
}

Result<LocalPrefs, std::string> start_fresh(const std::filesystem::path& file) {
  return start_fresh_with(file, uuid_v4());
}

Result<LocalPrefs, std::string> load(const std::filesystem::path& file, const Clock& clock) {
  // A save that a kill cut between its write and its rename left its temporary file beside ours.
  remove_stale_temporary_files(file.parent_path());
  std::optional<std::string> bytes;
  std::optional<LocalPrefs> prefs;
  // Read where it is written, so the start takes hold of the data folder too.
  const auto folder = TRY(held_folder(file.parent_path()).open());
  if (auto read = read_regular_file_at(folder.get(), file.filename().string(), kMaxPrefsBytes)) {
    bytes = std::move(*read);
    if (auto record = formats::read_record<LocalPrefs>(*bytes)) prefs = std::move(*record);
  } else {
    switch (read.error().fault) {
      case ReadFault::missing:
        return start_fresh(file);
      case ReadFault::failed:
        return unexpected(read.error().text);
      // A FIFO, a device, a link or an oversized file is no preferences record: set aside like bad
      // text (the program never makes prefs.json a link).
      case ReadFault::not_regular:
      case ReadFault::too_large:
        break;
    }
  }
  if (!prefs) {
    const auto name = set_aside_name(clock.now());
    if (::renameat(folder.get(), file.filename().c_str(), folder.get(), name.c_str()) != 0) {
      const std::string error = std::strerror(errno);
      log::error(kLog, "prefs.json could not be read and could not be set aside: {}", error);
      return unexpected("prefs.json could not be set aside: " + error);
    }
    log::error(kLog, "prefs.json could not be read; set aside as {}, started again", name);
    return start_fresh_with(file, id_after_set_aside(file, bytes));
  }
  if (blank(prefs->install_id)) {
    prefs->install_id = uuid_v4();
    TRY(save(*prefs, file));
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
  auto prefs = TRY(load(file, clock));
  change(prefs);
  return save(prefs, file);
}

bool first_run_done(const std::filesystem::path& file, const Clock& clock) {
  auto prefs = load_or_default(file, clock);
  return prefs && prefs->first_run_done;
}

}  // namespace velmor::settings::prefs
