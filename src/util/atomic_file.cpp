#include "util/atomic_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>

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

constexpr std::string_view kTemporaryMark = ".tmp-";
constexpr std::size_t kTemporaryTag = 8;

// When this process started, from its start in clock ticks after boot and the boot's wall-clock
// time; none when /proc does not say.
std::optional<std::filesystem::file_time_type> program_start() {
  std::ifstream stat_file("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(stat_file)), {});
  // The command name in parentheses may hold spaces: the fields count from its closing one.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  // The state is field 3; the start time is field 22.
  for (int i = 3; i < 22; ++i) fields >> field;
  unsigned long long start_ticks = 0;
  if (!(fields >> start_ticks)) return std::nullopt;
  const long ticks = ::sysconf(_SC_CLK_TCK);
  if (ticks <= 0) return std::nullopt;
  timespec boot{};
  timespec wall{};
  if (::clock_gettime(CLOCK_BOOTTIME, &boot) != 0 || ::clock_gettime(CLOCK_REALTIME, &wall) != 0)
    return std::nullopt;
  using std::chrono::nanoseconds;
  const auto since_boot = nanoseconds(boot.tv_sec * 1'000'000'000LL + boot.tv_nsec);
  const auto started_after_boot =
      nanoseconds(static_cast<long long>(start_ticks) * (1'000'000'000LL / ticks));
  const auto now =
      std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
          nanoseconds(wall.tv_sec * 1'000'000'000LL + wall.tv_nsec)));
  const auto started =
      now - std::chrono::duration_cast<std::chrono::system_clock::duration>(since_boot - started_after_boot);
  // A tick's rounding and the time this took: a file of this run is never taken for an old one.
  return std::chrono::file_clock::from_sys(started - std::chrono::seconds(1));
}

}  // namespace

bool is_temporary_name(std::string_view name, std::string_view target) {
  if (name.size() < 1 + 1 + kTemporaryMark.size() + kTemporaryTag || name.front() != '.') return false;
  const std::string_view tag = name.substr(name.size() - kTemporaryTag);
  const std::string_view rest = name.substr(0, name.size() - kTemporaryTag);
  if (!rest.ends_with(kTemporaryMark)) return false;
  if (!target.empty() && rest.substr(1, rest.size() - 1 - kTemporaryMark.size()) != target) return false;
  return std::all_of(tag.begin(), tag.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::size_t remove_stale_temporary_files(const std::filesystem::path& folder, std::string_view target) {
  static const auto started = program_start();
  if (!started) return 0;
  std::size_t removed = 0;
  std::error_code error;
  std::filesystem::directory_iterator it(folder, error);
  if (error) return 0;
  for (const auto& entry : it) {
    if (!is_temporary_name(entry.path().filename().string(), target)) continue;
    std::error_code entry_error;
    if (!entry.is_regular_file(entry_error) || entry.is_symlink(entry_error)) continue;
    const auto written = entry.last_write_time(entry_error);
    if (entry_error || written >= *started) continue;
    if (std::filesystem::remove(entry.path(), entry_error)) ++removed;
  }
  return removed;
}

Result<void, std::string> fsync_dir(const std::filesystem::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return unexpected(describe("could not open the folder", folder, errno));
  const int rc = ::fsync(fd);
  const int error = errno;
  ::close(fd);
  if (rc != 0) return unexpected(describe("could not flush the folder", folder, error));
  return {};
}

void UniqueFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Result<void, std::string> replace_file(const std::filesystem::path& target, std::string_view bytes,
                                       const ReplaceOptions& options) {
  auto folder = target.parent_path();
  if (folder.empty()) folder = ".";
  const UniqueFd folder_fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder_fd) return unexpected(describe("could not open the folder", folder, errno));
  auto replaced = replace_file_at(folder_fd.get(), target.filename().string(), bytes, options);
  if (!replaced) return unexpected(folder.string() + ": " + replaced.error());
  return {};
}

Result<void, std::string> replace_file_at(int folder_fd, const std::string& name, std::string_view bytes,
                                          const ReplaceOptions& options) {
  const std::string temp = "." + name + ".tmp-" + uuid_v4().substr(0, 8);
  const int fd =
      ::openat(folder_fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, options.mode);
  if (fd < 0) return unexpected(describe("could not create", temp, errno));

  auto fail = [&](std::string_view what, int error) -> Result<void, std::string> {
    ::close(fd);
    ::unlinkat(folder_fd, temp.c_str(), 0);
    return unexpected(describe(what, temp, error));
  };
  if (::fchmod(fd, options.mode) != 0) return fail("could not set the mode of", errno);
  if (!write_all(fd, bytes)) return fail("could not write", errno);
  if (options.fsync && ::fsync(fd) != 0) return fail("could not flush", errno);
  if (::close(fd) != 0) {
    const int error = errno;
    ::unlinkat(folder_fd, temp.c_str(), 0);
    return unexpected(describe("could not close", temp, error));
  }

  const int renamed = options.rename_fn ? options.rename_fn(folder_fd, temp.c_str(), name.c_str())
                                        : ::renameat(folder_fd, temp.c_str(), folder_fd, name.c_str());
  if (renamed != 0) {
    const int error = errno;
    ::unlinkat(folder_fd, temp.c_str(), 0);
    return unexpected(describe("could not replace", name, error));
  }
  if (options.fsync && ::fsync(folder_fd) != 0) {
    return unexpected(describe("could not flush the folder of", name, errno));
  }
  return {};
}

Result<UniqueFd, std::string> open_private_folder(const std::filesystem::path& folder, std::string_view what,
                                                  FolderLink links, bool make_private) {
  auto failed = [&](std::string_view doing) {
    return unexpected(std::string(doing) + " " + std::string(what) + ": " + std::strerror(errno));
  };
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return failed("cannot create");
  // O_DIRECTORY refuses a file or a FIFO left in its place without opening it; O_NOFOLLOW a link.
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC |
                                         (links == FolderLink::refuse ? O_NOFOLLOW : 0)));
  if (!fd) {
    if (errno == ENOTDIR || errno == ELOOP) return unexpected(std::string(what) + " is not a folder");
    return failed("cannot open");
  }
  if (!make_private) return fd;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return failed("cannot inspect");
  if (st.st_uid != ::getuid()) return unexpected(std::string(what) + " belongs to another user");
  if ((st.st_mode & 077) != 0 && ::fchmod(fd.get(), 0700) != 0) return failed("cannot close");
  return fd;
}

namespace {

// One folder inside an open folder, never through a link in its place; the system's error number
// when that fails, and the text.
Result<UniqueFd, OpenError> child_folder(int parent, const std::string& name, bool create) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
    return unexpected(OpenError{EINVAL, "not a folder name: " + name});
  if (create && ::mkdirat(parent, name.c_str(), 0700) != 0 && errno != EEXIST)
    return unexpected(OpenError{errno, describe("could not create the folder", name, errno)});
  UniqueFd fd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    const int error = errno;
    if (error == ENOTDIR || error == ELOOP)
      return unexpected(
          OpenError{error, "could not open the folder " + name + ": a link or a file is in its place"});
    return unexpected(OpenError{error, describe("could not open the folder", name, error)});
  }
  return fd;
}

}  // namespace

Result<UniqueFd, std::string> open_child_folder(int parent, const std::string& name, bool create) {
  auto child = child_folder(parent, name, create);
  if (!child) return unexpected(std::move(child.error().text));
  return std::move(*child);
}

Result<UniqueFd, OpenError> HeldFolder::open_folder(const std::filesystem::path& relative, bool create) {
  UniqueFd folder;
  {
    std::lock_guard lock(mutex_);
    struct stat info {};
    // A folder that was removed holds nothing any more: whatever now stands at the path is taken,
    // provided it is a folder of its own and not a link to another.
    if (held_ && ::fstat(held_.get(), &info) == 0 && info.st_nlink == 0) held_.reset();
    if (!held_) {
      const bool first = first_open_;
      first_open_ = false;
      if (auto made = create_private_dirs(path_.parent_path()); !made)
        return unexpected(OpenError{EIO, made.error()});
      // Only opened: whose the folder is and who may read it is the start-up's to settle, for the
      // whole data folder at once.
      auto opened = open_private_folder(path_, "the folder " + path_.string(),
                                        first ? FolderLink::follow : FolderLink::refuse, false);
      if (!opened) return unexpected(OpenError{EIO, opened.error()});
      held_ = std::move(*opened);
    }
    folder = UniqueFd(::fcntl(held_.get(), F_DUPFD_CLOEXEC, 0));
    if (!folder) return unexpected(OpenError{errno, describe("could not open the folder", path_, errno)});
  }
  for (const auto& part : relative) {
    const std::string name = part.string();
    if (name.empty() || name == ".") continue;
    auto child = child_folder(folder.get(), name, create);
    if (!child) return unexpected(OpenError{child.error().error, path_.string() + ": " + child.error().text});
    folder = std::move(*child);
  }
  return folder;
}

Result<UniqueFd, std::string> HeldFolder::open(const std::filesystem::path& relative, bool create) {
  auto folder = open_folder(relative, create);
  if (!folder) return unexpected(std::move(folder.error().text));
  return std::move(*folder);
}

Result<UniqueFd, OpenError> HeldFolder::open_file(const std::filesystem::path& relative, int flags,
                                                  mode_t mode) {
  const std::string name = relative.filename().string();
  if (name.empty() || name == "." || name == "..")
    return unexpected(OpenError{EINVAL, "not a file name: " + relative.string()});
  const auto folder = TRY(open_folder(relative.parent_path(), (flags & O_CREAT) != 0));
  UniqueFd fd(::openat(folder.get(), name.c_str(), flags | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, mode));
  if (!fd) {
    const int error = errno;
    const std::filesystem::path path = path_ / relative;
    if (error == ELOOP) return unexpected(OpenError{error, "a link in the file's place: " + path.string()});
    return unexpected(OpenError{error, describe("could not open", path, error)});
  }
  return fd;
}

Result<std::vector<std::string>, std::string> folder_names(int folder_fd) {
  // A copy of its own: the listing moves the descriptor's position, and closedir closes it.
  const int list_fd = ::fcntl(folder_fd, F_DUPFD_CLOEXEC, 0);
  if (list_fd < 0) return unexpected(std::string("could not list the folder: ") + std::strerror(errno));
  DIR* dir = ::fdopendir(list_fd);
  if (dir == nullptr) {
    const int error = errno;
    ::close(list_fd);
    return unexpected(std::string("could not list the folder: ") + std::strerror(error));
  }
  ::rewinddir(dir);
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
    errno = 0;
  }
  const int error = errno;
  ::closedir(dir);
  if (error != 0) return unexpected(std::string("could not list the folder: ") + std::strerror(error));
  return names;
}

HeldFolder& held_folder(const std::filesystem::path& path) {
  static std::mutex mutex;
  // Never freed: a held folder lives as long as the program, like the writers that use it.
  static auto* folders = new std::map<std::filesystem::path, std::unique_ptr<HeldFolder>>();
  const auto key = path.lexically_normal();
  std::lock_guard lock(mutex);
  auto& entry = (*folders)[key];
  if (!entry) entry = std::make_unique<HeldFolder>(key);
  return *entry;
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

namespace {

// Walks one folder, given open; each entry is opened without following a link and changed through
// its own descriptor, so nothing swapped in between is touched. Deep trees stop at a depth no
// folder of the program reaches.
void narrow_folder(int dir_fd, uid_t owner, int depth) {
  struct stat info {};
  if (::fstat(dir_fd, &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != owner) return;
  if ((info.st_mode & 077) != 0) (void)::fchmod(dir_fd, info.st_mode & 0700);
  if (depth <= 0) return;
  const int list_fd = ::dup(dir_fd);
  if (list_fd < 0) return;
  DIR* dir = ::fdopendir(list_fd);
  if (dir == nullptr) {
    ::close(list_fd);
    return;
  }
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    unsigned char type = entry->d_type;
    if (type == DT_UNKNOWN) {
      struct stat seen {};
      if (::fstatat(dir_fd, entry->d_name, &seen, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = S_ISDIR(seen.st_mode) ? DT_DIR : S_ISREG(seen.st_mode) ? DT_REG : DT_UNKNOWN;
    }
    // Opening a device or a FIFO could have effects of its own: only folders and files are opened.
    if (type != DT_DIR && type != DT_REG) continue;
    const int fd = ::openat(dir_fd, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat child {};
    if (::fstat(fd, &child) == 0 && child.st_uid == owner) {
      if (S_ISDIR(child.st_mode)) {
        narrow_folder(fd, owner, depth - 1);
      } else if (S_ISREG(child.st_mode) && (child.st_mode & 077) != 0) {
        (void)::fchmod(fd, child.st_mode & 0700);
      }
    }
    ::close(fd);
  }
  ::closedir(dir);
}

}  // namespace

void narrow_private_tree(const std::filesystem::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  narrow_folder(fd, ::geteuid(), 16);
  ::close(fd);
}

namespace {

// The content of the file open at `fd`, checked first to be a regular file of at most `max_bytes`.
// Takes the descriptor over.
Result<std::string, ReadError> read_opened(int fd, const std::filesystem::path& path, std::size_t max_bytes) {
  auto fail = [&](ReadFault fault, std::string text) -> Result<std::string, ReadError> {
    ::close(fd);
    return unexpected(ReadError{fault, std::move(text)});
  };
  struct stat info {};
  if (::fstat(fd, &info) != 0) return fail(ReadFault::failed, describe("could not read", path, errno));
  if (S_ISDIR(info.st_mode)) return fail(ReadFault::failed, describe("could not read", path, EISDIR));
  if (!S_ISREG(info.st_mode)) return fail(ReadFault::not_regular, "not a regular file: " + path.string());
  const auto too_large = [&] {
    return "larger than " + std::to_string(max_bytes) + " bytes: " + path.string();
  };
  if (static_cast<std::uint64_t>(info.st_size) > max_bytes) return fail(ReadFault::too_large, too_large());
  std::string content;
  content.reserve(static_cast<std::size_t>(info.st_size));
  char buffer[65536];
  for (;;) {
    // One byte past the limit tells a file that grew since the fstat from one that fits exactly.
    const std::size_t room = max_bytes - std::min(max_bytes, content.size()) + 1;
    const ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, room));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(ReadFault::failed, describe("could not read", path, errno));
    }
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
    if (content.size() > max_bytes) return fail(ReadFault::too_large, too_large());
  }
  ::close(fd);
  return content;
}

ReadError open_error(const std::filesystem::path& path, int error) {
  return ReadError{error == ENOENT ? ReadFault::missing : ReadFault::failed,
                   describe("could not open", path, error)};
}

}  // namespace

Result<std::string, ReadError> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes) {
  // Not blocking: opening a FIFO would otherwise wait for a writer that may never come.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return unexpected(open_error(path, errno));
  return read_opened(fd, path, max_bytes);
}

Result<std::string, ReadError> read_regular_file_at(int folder_fd, const std::string& name,
                                                    std::size_t max_bytes) {
  const int fd = ::openat(folder_fd, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP)
      return unexpected(ReadError{ReadFault::not_regular, "a link in the file's place: " + name});
    return unexpected(open_error(name, errno));
  }
  return read_opened(fd, name, max_bytes);
}

Result<std::string, std::string> read_file(const std::filesystem::path& path, std::size_t max_bytes) {
  auto content = read_regular_file(path, max_bytes);
  if (!content) return unexpected(std::move(content.error().text));
  return std::move(*content);
}

}  // namespace velmor
