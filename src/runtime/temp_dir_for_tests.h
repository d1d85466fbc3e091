#pragma once
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>

namespace velmor::runtime::testing {

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    static std::atomic<int> next{0};
    path_ = std::filesystem::temp_directory_path() /
            ("velmor-runtime-" + std::to_string(::getpid()) + "-" + std::to_string(next++));
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::filesystem::path file() const { return path_ / "prefs.json"; }

 private:
  std::filesystem::path path_;
};

}  // namespace velmor::runtime::testing
