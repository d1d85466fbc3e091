#pragma once
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

// Mounts that a test makes for itself. They go into a mount namespace of the calling thread alone
// (the test's thread; a test runs in its own process), with nothing shared back, so that neither
// the machine nor a test beside it sees them. Making mounts needs root, as the tests run.
namespace velmor::testing {

// Moves the calling thread into a mount namespace of its own once; later calls do nothing.
inline bool enter_private_mounts() {
  thread_local const bool entered =
      ::unshare(CLONE_NEWNS) == 0 && ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
  return entered;
}

// A folder whose entries cannot be removed while this lives, by root too: it is bind-mounted
// read-only onto itself, so an unlink inside fails with EROFS and removing the folder itself with
// EBUSY, as on a disk that went read-only. Without root, taking the folder's write permission away
// does the same. The folder is as before once this is gone.
class UndeletableFolder {
 public:
  explicit UndeletableFolder(std::filesystem::path folder) : folder_(std::move(folder)) {
    if (::geteuid() != 0) {
      permissions_ = ::chmod(folder_.c_str(), 0500) == 0;
      if (!permissions_) error_ = std::strerror(errno);
      return;
    }
    if (!enter_private_mounts()) {
      error_ = std::string("no mount namespace of its own: ") + std::strerror(errno);
      return;
    }
    if (::mount(folder_.c_str(), folder_.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      error_ = std::string("bind mount: ") + std::strerror(errno);
      return;
    }
    mounted_ = true;
    if (::mount(nullptr, folder_.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
      error_ = std::string("read-only remount: ") + std::strerror(errno);
    }
  }
  ~UndeletableFolder() {
    if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
    if (permissions_) ::chmod(folder_.c_str(), 0700);
  }
  UndeletableFolder(const UndeletableFolder&) = delete;
  UndeletableFolder& operator=(const UndeletableFolder&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }

 private:
  std::filesystem::path folder_;
  bool mounted_ = false;
  bool permissions_ = false;
  std::string error_;
};

}  // namespace velmor::testing
