#pragma once
#include <cstddef>
#include <filesystem>
#include <memory>
#include <vector>

#include "formats/prefs.h"
#include "util/clock.h"
#include "util/leaf_lock.h"

// The apps seen using the microphone that match no known meeting app, in the order first seen,
// kept in prefs.json ("seenApps"), so the settings can offer them as other call apps.
namespace velmor::runtime::seen {

inline constexpr std::size_t kMaxSeenApps = 40;

class SeenStore {
 public:
  SeenStore(std::filesystem::path prefs_file, std::shared_ptr<const Clock> clock,
            std::vector<formats::SeenApp> initial);

  std::vector<formats::SeenApp> apps() const;
  // Appends the candidates not yet known, up to the limit; answers whether the list grew.
  bool save(const std::vector<formats::SeenApp>& candidates);

 private:
  const std::filesystem::path prefs_file_;
  const std::shared_ptr<const Clock> clock_;
  mutable CheckedMutex mutex_;
  std::vector<formats::SeenApp> apps_;
};

// Starts with prefs.json's seenApps; an unreadable file starts it empty, without a message.
std::shared_ptr<SeenStore> load_store(const std::filesystem::path& prefs_file,
                                      std::shared_ptr<const Clock> clock);

}  // namespace velmor::runtime::seen
