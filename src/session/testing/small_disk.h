#pragma once
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "util/testing/private_mounts.h"
#include "util/uuid.h"

namespace velmor::session::testing {

// A small file system of its own (tmpfs) for a test's data folder, which the test can fill to the
// last byte and free again. It is mounted in a mount namespace of the test process alone when the
// process can have one (a test runs single-threaded in its own process), else in the common one,
// and unmounted on the way out. Needs root, as the tests run.
class SmallDisk {
 public:
  explicit SmallDisk(std::uint64_t bytes)
      : dir_(std::filesystem::temp_directory_path() /
             ("velmor-small-disk-" + std::to_string(::getpid()) + "-" + uuid_v4())) {
    std::filesystem::create_directories(dir_);
    velmor::testing::enter_private_mounts();
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
    if (::mount("tmpfs", dir_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0) {
      mounted_ = true;
    } else {
      error_ = std::strerror(errno);
    }
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }
  const std::filesystem::path& dir() const { return dir_; }

  // Takes every free block, so the next write anywhere on the disk fails with "no space".
  void fill() {
    const auto path = dir_ / "filler";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    for (std::size_t size : {std::size_t{65536}, std::size_t{4096}, std::size_t{512}, std::size_t{1}}) {
      std::vector<char> bytes(size, 'x');
      while (::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size())) {
      }
    }
    ::close(fd);
  }
  void free_up() {
    std::error_code ignored;
    std::filesystem::remove(dir_ / "filler", ignored);
  }

 private:
  std::filesystem::path dir_;
  bool mounted_ = false;
  std::string error_;
};

}  // namespace velmor::session::testing
