#pragma once
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <sstream>

#include "platform/shell.h"

namespace velmor::platform::fake {

// Keeps every launch: the argument vector, and the installer file's bytes and its folder's mode
// as they were at the moment of the launch (the file is gone once the test looks).
class RecordingLauncher final : public InstallerLauncher {
 public:
  struct Launch {
    std::vector<std::string> argv;
    std::string installer_bytes;
    unsigned folder_mode = 0;
  };

  Result<void, std::string> start(const std::vector<std::string>& argv) override {
    Launch launch{argv, {}, 0};
    // The installer is the first argument that names an existing file.
    for (const std::string& arg : argv) {
      std::error_code ec;
      if (!std::filesystem::is_regular_file(arg, ec)) continue;
      std::ifstream in(arg, std::ios::binary);
      launch.installer_bytes.assign(std::istreambuf_iterator<char>(in), {});
      struct stat st {};
      if (::stat(std::filesystem::path(arg).parent_path().c_str(), &st) == 0)
        launch.folder_mode = st.st_mode & 07777;
      break;
    }
    std::lock_guard lock(mutex_);
    launches_.push_back(std::move(launch));
    if (failure) return unexpected(*failure);
    return {};
  }

  std::vector<Launch> launches() const {
    std::lock_guard lock(mutex_);
    return launches_;
  }

  std::optional<std::string> failure;

 private:
  mutable std::mutex mutex_;
  std::vector<Launch> launches_;
};

}  // namespace velmor::platform::fake
