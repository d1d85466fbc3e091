#include "queue/files.h"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <optional>
#include <system_error>

#include "formats/facts.h"
#include "queue/log_target.h"
#include "queue/meeting_id.h"
#include "util/atomic_file.h"
#include "util/log.h"
#include "util/sha256.h"

namespace velmor::queue::worker {

namespace {

// The meeting's folder for a clean-up; a refused id is logged, since the caller goes on without
// an answer.
std::optional<std::filesystem::path> folder_to_clean(const std::filesystem::path& queue_folder,
                                                     const std::string& local_id) {
  auto folder = meeting_folder(queue_folder, local_id);
  if (!folder) {
    log::error(kLog, "a meeting's files were left untouched: {}", folder.error().text());
    return std::nullopt;
  }
  return std::move(*folder);
}
}  // namespace

bool lies_inside(const std::filesystem::path& folder, std::string_view child,
                 const std::filesystem::path& path) {
  // Components are compared by their text, in one walk over the path: comparing them as paths
  // built a path and its list of components for every comparison, on every piece the journal takes.
  constexpr std::string_view kUp = "..";
  auto inner = path.begin();
  const auto end = path.end();
  for (const auto& part : folder) {
    // A trailing separator of the folder shows as an empty last component.
    if (part.empty()) continue;
    if (inner == end || inner->native() != part.native() || part.native() == kUp) return false;
    ++inner;
  }
  if (!child.empty()) {
    if (inner == end || inner->native() != child || child == kUp) return false;
    ++inner;
  }
  // The folder itself is not a file inside it.
  if (inner == end) return false;
  for (; inner != end; ++inner) {
    if (inner->native() == kUp) return false;
  }
  return true;
}

bool lies_inside(const std::filesystem::path& folder, const std::filesystem::path& path) {
  return lies_inside(folder, {}, path);
}

void delete_piece_file(const std::filesystem::path& meeting_folder, const std::filesystem::path& path) {
  if (!lies_inside(meeting_folder, path)) {
    log::error(kLog, "refusing to delete a file outside the meeting's folder");
    return;
  }
  // From the data folder held since its first use (the meeting folder's grandparent), never
  // through a link that stands in the place of a folder below it: another folder's file of the same
  // name is not this piece.
  const std::filesystem::path data = meeting_folder.parent_path().parent_path();
  const std::filesystem::path relative = path.lexically_relative(data);
  auto folder = held_folder(data).open_folder(relative.parent_path(), false);
  if (!folder) {
    if (folder.error().error != ENOENT)
      log::warn(kLog, "could not delete a confirmed piece: {}", folder.error().text);
    return;
  }
  if (::unlinkat(folder->get(), relative.filename().c_str(), 0) != 0 && errno != ENOENT) {
    log::warn(kLog, "could not delete a confirmed piece: {}", std::strerror(errno));
  }
}

void delete_piece_files(const std::filesystem::path& queue_folder, const std::string& local_id,
                        const std::vector<std::filesystem::path>& paths) {
  auto folder = folder_to_clean(queue_folder, local_id);
  if (!folder) return;
  for (const auto& path : paths) delete_piece_file(*folder, path);
}

bool delete_meeting_folder(const std::filesystem::path& queue_folder, const std::string& local_id,
                           const std::vector<std::filesystem::path>& paths) {
  auto found = folder_to_clean(queue_folder, local_id);
  if (!found) return false;
  const auto& folder = *found;
  for (const auto& path : paths) delete_piece_file(folder, path);
  std::error_code error;
  std::filesystem::remove_all(folder, error);
  if (error && error != std::errc::no_such_file_or_directory) {
    log::warn(kLog, "could not delete a meeting's folder: {}", error.message());
  }
  std::error_code check;
  auto status = std::filesystem::symlink_status(folder, check);
  // A missing folder reads as not_found, with or without an error code set.
  if (status.type() == std::filesystem::file_type::not_found) return true;
  return false;
}

void remove_track_folder(const std::filesystem::path& queue_folder, const std::string& local_id) {
  auto folder = folder_to_clean(queue_folder, local_id);
  if (!folder) return;
  remove_stale_temporary_files(*folder);
  std::error_code ignored;
  // std::filesystem::remove removes a folder only when it is empty.
  std::filesystem::remove(*folder / "mic", ignored);
  std::filesystem::remove(*folder / "call", ignored);
  std::filesystem::remove(*folder, ignored);
}

namespace {

Result<void, std::string> write_mark(const std::filesystem::path& queue_folder, const std::string& local_id,
                                     const char* name) {
  auto folder = meeting_folder(queue_folder, local_id);
  if (!folder) return unexpected(folder.error().text());
  if (auto made = create_private_dirs(*folder); !made) return made;
  return replace_file(*folder / name, "", {.fsync = true});
}

bool has_mark(const std::filesystem::path& queue_folder, const std::string& local_id, const char* name) {
  auto folder = meeting_folder(queue_folder, local_id);
  if (!folder) return false;
  std::error_code error;
  return std::filesystem::exists(*folder / name, error);
}

void remove_mark(const std::filesystem::path& queue_folder, const std::string& local_id, const char* name) {
  auto folder = meeting_folder(queue_folder, local_id);
  if (!folder) return;
  std::error_code error;
  std::filesystem::remove(*folder / name, error);
}

}  // namespace

Result<void, std::string> write_discard_mark(const std::filesystem::path& queue_folder,
                                             const std::string& local_id) {
  return write_mark(queue_folder, local_id, kDiscardMark);
}

bool has_discard_mark(const std::filesystem::path& queue_folder, const std::string& local_id) {
  return has_mark(queue_folder, local_id, kDiscardMark);
}

void remove_discard_mark(const std::filesystem::path& queue_folder, const std::string& local_id) {
  remove_mark(queue_folder, local_id, kDiscardMark);
}

Result<void, std::string> write_private_mark(const std::filesystem::path& queue_folder,
                                             const std::string& local_id) {
  return write_mark(queue_folder, local_id, kPrivateMark);
}

bool has_private_mark(const std::filesystem::path& queue_folder, const std::string& local_id) {
  return has_mark(queue_folder, local_id, kPrivateMark);
}

void remove_private_mark(const std::filesystem::path& queue_folder, const std::string& local_id) {
  remove_mark(queue_folder, local_id, kPrivateMark);
}

bool kept_private(const std::filesystem::path& queue_folder, const std::string& local_id) {
  if (has_private_mark(queue_folder, local_id)) return true;
  auto folder = meeting_folder(queue_folder, local_id);
  if (!folder) return false;
  auto bytes = read_file(*folder / "facts.json", formats::kMaxFactsBytes);
  if (!bytes) return false;
  auto facts = formats::read_recording_facts(*bytes);
  return facts && facts->private_;
}

Result<std::string, std::string> file_sha256(const std::filesystem::path& path) {
  const auto bytes = TRY(read_file(path));
  const Sha256Digest digest = Sha256::of(bytes);
  char text[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(text, sizeof text, digest.data(), digest.size(), sodium_base64_VARIANT_ORIGINAL);
  return std::string(text);
}

}  // namespace velmor::queue::worker
