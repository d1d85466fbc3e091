#include "update/package.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "update/installer.h"

namespace velmor::update {

Result<std::shared_ptr<PackageFile>, std::string> PackageFile::create(
    const std::filesystem::path& temp_root) {
  const auto folder = TRY(make_private_folder(temp_root));
  const auto file = folder / "package";
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    const std::string text = std::strerror(errno);
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    return unexpected("the update package could not be stored: " + text);
  }
  return std::shared_ptr<PackageFile>(new PackageFile(folder, fd));
}

PackageFile::PackageFile(std::filesystem::path folder, int fd)
    : folder_(std::move(folder)), file_(folder_ / "package"), fd_(fd) {}

PackageFile::~PackageFile() {
  if (fd_ >= 0) ::close(fd_);
  std::error_code ignored;
  std::filesystem::remove_all(folder_, ignored);
}

bool PackageFile::append(std::string_view bytes) {
  if (failure_ || fd_ < 0) return false;
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      failure_ =
          "the update package could not be stored: " + std::string(std::strerror(n < 0 ? errno : ENOSPC));
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

Result<void, std::string> PackageFile::finish() {
  if (fd_ >= 0) {
    const int rc = ::close(fd_);
    fd_ = -1;
    if (rc != 0 && !failure_)
      failure_ = "the update package could not be stored: " + std::string(std::strerror(errno));
  }
  if (failure_) return unexpected(*failure_);
  return {};
}

Result<MappedFile, std::string> MappedFile::open(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return unexpected("the update package could not be read: " + std::string(std::strerror(errno)));
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return unexpected(std::string("the update package could not be read"));
  }
  const auto size = static_cast<std::size_t>(info.st_size);
  if (size == 0) {
    ::close(fd);
    return MappedFile(nullptr, 0);
  }
  void* data = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  const int error = errno;
  ::close(fd);
  if (data == MAP_FAILED)
    return unexpected("the update package could not be read: " + std::string(std::strerror(error)));
  (void)::madvise(data, size, MADV_SEQUENTIAL);
  return MappedFile(static_cast<const unsigned char*>(data), size);
}

MappedFile::MappedFile(MappedFile&& other) noexcept : data_(other.data_), size_(other.size_) {
  other.data_ = nullptr;
  other.size_ = 0;
}

MappedFile::~MappedFile() {
  if (data_ != nullptr) ::munmap(const_cast<unsigned char*>(data_), size_);
}

}  // namespace velmor::update
