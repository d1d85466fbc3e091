#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "formats/facts.h"
#include "session/requests.h"
#include "util/clock.h"
#include "util/result.h"

// The recording facts file (facts.json in the meeting's folder) and the two server bodies built
// from the facts.
namespace velmor::session::meta {

// The one rule by which a meeting's local id may name a folder: a 36-character lower-case UUID.
bool is_meeting_id(std::string_view local_id);

// The meeting's folder inside the queue folder. Anything but a meeting id is refused and
// logged, so no outside text can reach another place on disk.
Result<std::filesystem::path, std::string> meeting_folder(const std::filesystem::path& queue_folder,
                                                          std::string_view local_id);

// This computer's system as the facts and the server bodies name it.
formats::DeviceOs os_version_text();

using RenameFn = int (*)(int folder_fd, const char* from, const char* to);

// Writes facts.json (two-space indent) through a new temporary file beside it, flushed to the
// disk with its folder, so a reader sees the old complete file or the new complete one.
Result<void, std::string> write_facts(const std::filesystem::path& queue_folder,
                                      const formats::RecordingFacts& facts, RenameFn rename_fn = nullptr);

// Nothing when the file is missing or unreadable (silently) or does not read as facts (logged).
std::optional<formats::RecordingFacts> read_facts(const std::filesystem::path& facts_file);

// The facts.json of the meeting folder open at `meeting_folder_fd`: nothing when there is none, the
// reason (logged) when it cannot be read as facts. A link, a FIFO or a device in its place is
// refused without being opened for good, and a file above the facts' size limit is not read.
Result<std::optional<formats::RecordingFacts>, std::string> read_facts_in(int meeting_folder_fd);

// Where an unreadable facts.json is put, in its own folder, so that it is kept for a look and no
// later start reads it again: this prefix and the time ("facts.json.corrupt-20250314T091502123Z").
inline constexpr std::string_view kSetAsidePrefix = "facts.json.corrupt-";
// Answers the new name.
Result<std::string, std::string> set_facts_aside(int meeting_folder_fd, UtcTime now);

// A missing file is no failure; any other failure is logged.
void remove_facts(const std::filesystem::path& queue_folder, std::string_view local_id);

formats::CreateMeetingRequest create_request(const formats::RecordingFacts& facts);

// The end is the larger of `end_ms` and the end of the last piece.
formats::FinishRequest finish_request(const formats::RecordingFacts& facts, std::uint64_t end_ms);

// Keeps the compact text of the facts last written, so that an event that changes nothing
// costs a serialisation and no disk access, and a failed write is tried again next time.
class FactsWriter {
 public:
  explicit FactsWriter(std::filesystem::path queue_folder, RenameFn rename_fn = nullptr)
      : queue_folder_(std::move(queue_folder)), rename_fn_(rename_fn) {}

  // Answers whether the file was written by this call.
  bool write(const formats::RecordingFacts& facts);
  // After a finish or a discard: the next recording's facts are written whatever they hold.
  void forget() { last_text_.reset(); }
  const std::optional<std::string>& last_text() const { return last_text_; }

 private:
  std::filesystem::path queue_folder_;
  RenameFn rename_fn_;
  std::optional<std::string> last_text_;
  bool failing_ = false;
};

}  // namespace velmor::session::meta
