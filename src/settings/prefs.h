#pragma once
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "formats/prefs.h"
#include "util/clock.h"
#include "util/leaf_lock.h"
#include "util/result.h"

// prefs.json: read with its repairs (a missing file is started fresh, an unreadable one is set
// aside, an empty install id replaced) and replaced atomically, always under PREFS_LOCK.
namespace velmor::settings::prefs {

using formats::LocalPrefs;

// Guards the file only. A leaf: no other checked lock may be held while it is taken.
extern LeafMutex PREFS_LOCK;

// The read for everyone who only reads.
Result<LocalPrefs, std::string> load_or_default(const std::filesystem::path& file, const Clock& clock);
// Read, change, write back, all under one hold of the lock; a failed read drops the change.
Result<void, std::string> update(const std::filesystem::path& file, const Clock& clock,
                                 const std::function<void(LocalPrefs&)>& change);

// Whether the first run is done. A file that cannot be read counts as not done, so automatic
// recording never starts on a failed read.
bool first_run_done(const std::filesystem::path& file, const Clock& clock);

// With PREFS_LOCK held only.
Result<LocalPrefs, std::string> load(const std::filesystem::path& file, const Clock& clock);
Result<void, std::string> save(const LocalPrefs& prefs, const std::filesystem::path& file);
Result<LocalPrefs, std::string> start_fresh(const std::filesystem::path& file);

// "prefs.json.corrupt-20250314T091502123Z" for 09:15:02.123 UTC on 14 March 2025.
std::string set_aside_name(UtcTime time);

// The most prefs.json may hold: its records take a few kilobytes; anything larger is damage.
inline constexpr std::size_t kMaxPrefsBytes = 1024 * 1024;

// The install id this run signs in with. A prefs.json found unreadable while the program runs is
// started again with it, so the credential entry named after it stays in reach.
void use_install_id(const std::filesystem::path& file, std::string install_id);

// Whether a load started prefs.json again with a new install id because the old one could not be
// read back from the set-aside file; asking clears the mark. The credential entry named after the
// old id is then out of reach.
bool take_lost_install_id(const std::filesystem::path& file);

// The install id of an unreadable prefs.json, when its text still names exactly one.
std::optional<std::string> readable_install_id(std::string_view bytes);

}  // namespace velmor::settings::prefs
