#pragma once
#include <sys/types.h>

#include <cstddef>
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

// Whether a file name is one of replace_file's temporary names (".facts.json.tmp-1a2b3c4d").
bool is_temporary_name(std::string_view name);

// Removes replace_file's temporary files in `folder` (not below it) that are older than the running
// program: a kill between the write and the rename leaves them, and nothing else ever would. Answers
// how many went; a folder that cannot be listed removes nothing.
std::size_t remove_stale_temporary_files(const std::filesystem::path& folder);

// Creates the folder and its missing parents, each new one private to the user (0700).
Result<void, std::string> create_private_dirs(const std::filesystem::path& folder);

// Flushes a folder's entry table, so a rename or create inside it survives a crash.
Result<void, std::string> fsync_dir(const std::filesystem::path& folder);

// The whole content of a file.
Result<std::string, std::string> read_file(const std::filesystem::path& path);

}  // namespace velmor
