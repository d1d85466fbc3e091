#pragma once
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

// Every deletion of queue files goes through these, so nothing outside a meeting's own folder
// is ever removed. They log their own failures under velmor_desktop_lib::queue::worker.
namespace velmor::queue::worker {

// Deletes a confirmed piece's file when `path` lies inside `meeting_folder` (compared by path
// components, no ".." anywhere). A file that is already gone is no failure.
void delete_piece_file(const std::filesystem::path& meeting_folder, const std::filesystem::path& path);

// An id that is not a usable meeting id makes each of the three below touch nothing and log the
// refusal.

// Deletes the given confirmed pieces' files, each only inside the meeting's folder.
void delete_piece_files(const std::filesystem::path& queue_folder, const std::string& local_id,
                        const std::vector<std::filesystem::path>& paths);

// Deletes the given files and then the meeting's whole folder; answers true when the folder
// is gone afterwards (false for a refused id).
bool delete_meeting_folder(const std::filesystem::path& queue_folder, const std::string& local_id,
                           const std::vector<std::filesystem::path>& paths);

// Removes the emptied "mic" and "call" folders of a sent meeting and then its folder, each only
// when empty (temporary files that an earlier run left count as nothing); failures are ignored.
void remove_track_folder(const std::filesystem::path& queue_folder, const std::string& local_id);

// The mark a discard leaves in the meeting's folder until the journal has taken it: while it is
// there the meeting is neither finished nor uploaded, and each start tries the discard again.
inline constexpr const char* kDiscardMark = "discarded";
Result<void, std::string> write_discard_mark(const std::filesystem::path& queue_folder,
                                             const std::string& local_id);
bool has_discard_mark(const std::filesystem::path& queue_folder, const std::string& local_id);
void remove_discard_mark(const std::filesystem::path& queue_folder, const std::string& local_id);

// The mark a private choice leaves in the meeting's folder until the journal has taken it. The facts
// file says the same while the meeting records, but the finish removes that file.
inline constexpr const char* kPrivateMark = "private";
Result<void, std::string> write_private_mark(const std::filesystem::path& queue_folder,
                                             const std::string& local_id);
bool has_private_mark(const std::filesystem::path& queue_folder, const std::string& local_id);
void remove_private_mark(const std::filesystem::path& queue_folder, const std::string& local_id);

// Whether the user made the meeting private, as its private mark or its facts file (facts.json in
// its folder) says; false when neither is there.
bool kept_private(const std::filesystem::path& queue_folder, const std::string& local_id);

// The SHA-256 of the whole file in standard base64 with padding (44 characters).
Result<std::string, std::string> file_sha256(const std::filesystem::path& path);

// True when `path` begins with `folder` component by component and holds no ".." component.
bool lies_inside(const std::filesystem::path& folder, const std::filesystem::path& path);
// The same for the folder `folder / child`, where `child` is one component (a meeting's id),
// without building that path: every piece entered is checked so.
bool lies_inside(const std::filesystem::path& folder, std::string_view child,
                 const std::filesystem::path& path);

}  // namespace velmor::queue::worker
