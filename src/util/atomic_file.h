#pragma once
#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.h"

namespace velmor {

struct ReplaceOptions {
  // Flush the file before the rename and the folder after it, so the new content survives a crash.
  bool fsync = false;
  mode_t mode = 0600;
  // The rename step, of two names inside the open folder; tests replace it to see what a failed
  // rename leaves behind.
  int (*rename_fn)(int folder_fd, const char* from, const char* to) = nullptr;
};

// An open file descriptor, closed with its owner.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Hands the descriptor to the caller, who closes it.
  int release() { return std::exchange(fd_, -1); }
  void reset();

 private:
  int fd_ = -1;
};

enum class FolderLink : std::uint8_t { follow, refuse };

// Creates the folder (0700, its parents must exist) when it is missing and opens it, so that what is
// checked here is what later work through the handle reaches. A file or a FIFO in the folder's place
// is refused without being opened, and with `refuse` a link too; the path above it is the user's and
// is followed. With `make_private`, it must be a folder of this user and loses its group and other
// bits. `what` names the folder in the failure ("the instance folder").
Result<UniqueFd, std::string> open_private_folder(const std::filesystem::path& folder, std::string_view what,
                                                  FolderLink links, bool make_private = true);

// The folder `name` (one name) inside the open folder `parent`, never through a link in its place;
// created (0700) when it is missing and `create` says so.
Result<UniqueFd, std::string> open_child_folder(int parent, const std::string& name, bool create = true);

// Why a folder or a file below a held folder could not be opened: the system's error number (EIO
// where none applies) and the text that names the step.
struct OpenError {
  int error = EIO;
  std::string text;
};

// The names in the open folder `folder_fd` ("." and ".." left out), in the order it lists them.
Result<std::vector<std::string>, std::string> folder_names(int folder_fd);

// A folder held open from its first use, so that what the program writes below it stays in that
// folder even when its path is later swapped for a link to another place. The first use takes the
// path as the user laid it out; once the held folder has been removed, it is opened again, but never
// through a link in its place.
class HeldFolder {
 public:
  explicit HeldFolder(std::filesystem::path path) : path_(std::move(path)) {}
  HeldFolder(const HeldFolder&) = delete;
  HeldFolder& operator=(const HeldFolder&) = delete;

  // The folder `relative` below the held one (the held one itself when empty), each name opened from
  // the one before without following a link; missing folders are created (0700) on the way unless
  // `create` is false.
  Result<UniqueFd, std::string> open(const std::filesystem::path& relative = {}, bool create = true);
  // The same, with the system's error number of the step that failed.
  Result<UniqueFd, OpenError> open_folder(const std::filesystem::path& relative, bool create);
  // The file `relative` below the held folder, opened with `flags` from its folder as open() reaches
  // it, and never through a link in the file's own place. With O_CREAT the missing folders on the
  // way are created too.
  Result<UniqueFd, OpenError> open_file(const std::filesystem::path& relative, int flags, mode_t mode = 0600);
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  std::mutex mutex_;
  UniqueFd held_;
  bool first_open_ = true;
};

// The one held handle of this process for the folder at `path`: every writer of a folder shares it.
HeldFolder& held_folder(const std::filesystem::path& path);

// Replaces `target` with `bytes`: a new temporary file beside it (never an old one reused),
// then a rename over the target. On any failure the old file stays as it was and the
// temporary file is removed.
Result<void, std::string> replace_file(const std::filesystem::path& target, std::string_view bytes,
                                       const ReplaceOptions& options = {});

// The same for the file `name` inside the open folder `folder_fd`: nothing is reached through the
// folder's path, so a folder swapped for a link meanwhile is not written through.
Result<void, std::string> replace_file_at(int folder_fd, const std::string& name, std::string_view bytes,
                                          const ReplaceOptions& options = {});

// Whether a file name is one of replace_file's temporary names (".facts.json.tmp-1a2b3c4d"); with
// `target`, only a temporary name of that file (".facts.json.tmp-…" for "facts.json").
bool is_temporary_name(std::string_view name, std::string_view target = {});

// Removes replace_file's temporary files in `folder` (not below it) that are older than the running
// program: a kill between the write and the rename leaves them, and nothing else ever would. With
// `target`, only that file's temporaries go (for a folder that other programs write into too).
// Answers how many went; a folder that cannot be listed removes nothing.
std::size_t remove_stale_temporary_files(const std::filesystem::path& folder, std::string_view target = {});

// Creates the folder and its missing parents, each new one private to the user (0700).
Result<void, std::string> create_private_dirs(const std::filesystem::path& folder);

// Flushes a folder's entry table, so a rename or create inside it survives a crash.
Result<void, std::string> fsync_dir(const std::filesystem::path& folder);

// Narrows what the user owns in `folder` and below it to the user alone: folders lose their group
// and other bits (0755 becomes 0700), and so do regular files (0644 becomes 0600). Links are never
// followed, `folder` itself included; entries of another owner and other kinds are left alone.
// Older versions made folders and rotated logs readable by others.
void narrow_private_tree(const std::filesystem::path& folder);

// Why a read gave no content.
enum class ReadFault : std::uint8_t {
  missing,      // nothing of that name
  failed,       // the system's error (no access, a folder, a disk error)
  not_regular,  // a FIFO, device or socket stands in the file's place
  too_large,    // more than the reader takes
};
struct ReadError {
  ReadFault fault = ReadFault::failed;
  std::string text;
};

// A file read whole but never beyond this unless the caller says otherwise: above the largest
// piece file, far below what would strain the computer's memory.
inline constexpr std::size_t kDefaultReadLimit = 64u * 1024 * 1024;

// The whole content of a regular file of at most `max_bytes`. A link is followed; what it names
// must be a regular file too. A FIFO, a device or a socket is refused at once, never waited on.
Result<std::string, ReadError> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes);

// The same for the file `name` inside the open folder `folder_fd`, where a link in the file's place is
// refused (not_regular) rather than followed.
Result<std::string, ReadError> read_regular_file_at(int folder_fd, const std::string& name,
                                                    std::size_t max_bytes);

// The same with the failure as text.
Result<std::string, std::string> read_file(const std::filesystem::path& path,
                                           std::size_t max_bytes = kDefaultReadLimit);

}  // namespace velmor
