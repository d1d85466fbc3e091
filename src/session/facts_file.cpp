#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "session/meta.h"
#include "util/atomic_file.h"
#include "util/log.h"
#include "util/utc_stamp.h"

namespace velmor::session::meta {
namespace {

constexpr log::Target kMetaLog{"velmor_desktop_lib::session::meta"};
constexpr log::Target kControllerLog{"velmor_desktop_lib::session::controller"};

}  // namespace

Result<void, std::string> write_facts(const std::filesystem::path& queue_folder,
                                      const formats::RecordingFacts& facts, RenameFn rename_fn) {
  TRY(meeting_folder(queue_folder, facts.local_id));
  // From the data folder as it was at its first use, the queue folder and the meeting's folder are
  // opened without following a link: one swapped in mid-call is never written through.
  auto folder = TRY(held_folder(queue_folder.parent_path()).open(queue_folder.filename() / facts.local_id));
  const std::string text = formats::write_recording_facts_pretty(facts);
  ReplaceOptions options;
  options.fsync = true;
  options.rename_fn = rename_fn;
  return replace_file_at(folder.get(), "facts.json", text, options);
}

std::optional<formats::RecordingFacts> read_facts(const std::filesystem::path& facts_file) {
  auto bytes = read_file(facts_file, formats::kMaxFactsBytes);
  if (!bytes) return std::nullopt;
  auto facts = formats::read_recording_facts(*bytes);
  if (!facts) {
    log::error(kMetaLog, "a facts file could not be read: {}", facts.error().text());
    return std::nullopt;
  }
  return std::move(*facts);
}

Result<std::optional<formats::RecordingFacts>, std::string> read_facts_in(int meeting_folder_fd) {
  auto bytes = read_regular_file_at(meeting_folder_fd, "facts.json", formats::kMaxFactsBytes);
  if (!bytes) {
    if (bytes.error().fault == ReadFault::missing) return std::nullopt;
    log::error(kMetaLog, "a facts file could not be read: {}", bytes.error().text);
    return unexpected(std::move(bytes.error().text));
  }
  auto facts = formats::read_recording_facts(*bytes);
  if (!facts) {
    log::error(kMetaLog, "a facts file could not be read: {}", facts.error().text());
    return unexpected(facts.error().text());
  }
  return std::move(*facts);
}

Result<std::string, std::string> set_facts_aside(int meeting_folder_fd, UtcTime now) {
  const std::string name = std::string(kSetAsidePrefix) + utc_stamp(now);
  // Never over an older one: each holds what an earlier start could not read.
  struct stat taken {};
  if (::fstatat(meeting_folder_fd, name.c_str(), &taken, AT_SYMLINK_NOFOLLOW) == 0)
    return unexpected("the name " + name + " is taken");
  if (::renameat(meeting_folder_fd, "facts.json", meeting_folder_fd, name.c_str()) != 0)
    return unexpected(std::string(std::strerror(errno)));
  return name;
}

bool FactsWriter::write(const formats::RecordingFacts& facts) {
  std::string text = formats::write_recording_facts_json(facts);
  if (last_text_ == text) return false;
  if (auto written = write_facts(queue_folder_, facts, rename_fn_); !written) {
    // The cached text stays as it was, so the next event tries again. A disk that stays full fails
    // every tick: the log says so when the failures start, and again when they end.
    if (!failing_)
      log::error(kControllerLog, "the recording's facts could not be written: {}", written.error());
    failing_ = true;
    return false;
  }
  if (failing_) log::info(kControllerLog, "the recording's facts are written again");
  failing_ = false;
  last_text_ = std::move(text);
  return true;
}

}  // namespace velmor::session::meta
