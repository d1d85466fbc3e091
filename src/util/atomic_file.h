#pragma once
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "util/result.h"

namespace velmor {

struct ReplaceOptions {
  // Flush the file before the rename and the folder after it, so the new content survives a crash.
  bool fsync = false;
  mode_t mode = 0600;
  // The rename step; tests replace it to see what a failed rename leaves behind.
  int (*rename_fn)(const char* from, const char* to) = nullptr;
};

// Replaces `target` with `bytes`: a new temporary file beside it (never an old one reused),
// then a rename over the target. On any failure the old file stays as it was and the
// temporary file is removed.
Result<void, std::string> replace_file(const std::filesystem::path& target, std::string_view bytes,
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

// The same with the failure as text.
Result<std::string, std::string> read_file(const std::filesystem::path& path,
                                           std::size_t max_bytes = kDefaultReadLimit);

}  // namespace velmor
