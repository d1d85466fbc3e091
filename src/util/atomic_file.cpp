#include "util/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "util/uuid.h"

namespace velmor {
namespace {

std::string describe(std::string_view what, const std::filesystem::path& path, int error) {
  return std::string(what) + " " + path.string() + ": " + std::strerror(error);
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

Result<void, std::string> fsync_dir(const std::filesystem::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return unexpected(describe("could not open the folder", folder, errno));
  const int rc = ::fsync(fd);
  const int error = errno;
  ::close(fd);
  if (rc != 0) return unexpected(describe("could not flush the folder", folder, error));
  return {};
}

Result<void, std::string> replace_file(const std::filesystem::path& target, std::string_view bytes,
                                       const ReplaceOptions& options) {
  auto folder = target.parent_path();
  if (folder.empty()) folder = ".";
  const auto temp = folder / ("." + target.filename().string() + ".tmp-" + uuid_v4().substr(0, 8));
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, options.mode);
  if (fd < 0) return unexpected(describe("could not create", temp, errno));

  auto fail = [&](std::string_view what, int error) -> Result<void, std::string> {
    ::close(fd);
    ::unlink(temp.c_str());
    return unexpected(describe(what, temp, error));
  };
  if (::fchmod(fd, options.mode) != 0) return fail("could not set the mode of", errno);
  if (!write_all(fd, bytes)) return fail("could not write", errno);
  if (options.fsync && ::fsync(fd) != 0) return fail("could not flush", errno);
  if (::close(fd) != 0) {
    const int error = errno;
    ::unlink(temp.c_str());
    return unexpected(describe("could not close", temp, error));
  }

  auto rename_fn = options.rename_fn ? options.rename_fn : &std::rename;
  if (rename_fn(temp.c_str(), target.c_str()) != 0) {
    const int error = errno;
    ::unlink(temp.c_str());
    return unexpected(describe("could not replace", target, error));
  }
  if (options.fsync) return fsync_dir(folder);
  return {};
}

Result<void, std::string> create_private_dirs(const std::filesystem::path& folder) {
  if (folder.empty()) return {};
  std::filesystem::path built;
  for (const auto& part : folder) {
    built /= part;
    if (::mkdir(built.c_str(), 0700) == 0) continue;
    if (errno != EEXIST) return unexpected(describe("could not create the folder", built, errno));
    struct stat info {};
    if (::stat(built.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
      return unexpected("could not create the folder " + built.string() + ": a file is in its place");
    }
  }
  return {};
}

Result<std::string, std::string> read_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return unexpected(describe("could not open", path, errno));
  std::string content;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd);
      return unexpected(describe("could not read", path, error));
    }
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return content;
}

}  // namespace velmor
