#include "session/meta.h"
#include "util/atomic_file.h"
#include "util/log.h"

namespace velmor::session::meta {
namespace {

constexpr log::Target kMetaLog{"velmor_desktop_lib::session::meta"};
constexpr log::Target kControllerLog{"velmor_desktop_lib::session::controller"};

}  // namespace

Result<void, std::string> write_facts(const std::filesystem::path& queue_folder,
                                      const formats::RecordingFacts& facts, RenameFn rename_fn) {
  auto folder = meeting_folder(queue_folder, facts.local_id);
  if (!folder) return unexpected(folder.error());
  if (auto made = create_private_dirs(*folder); !made) return unexpected(made.error());
  const std::string text = formats::write_recording_facts_pretty(facts);
  ReplaceOptions options;
  options.fsync = true;
  options.rename_fn = rename_fn;
  return replace_file(*folder / "facts.json", text, options);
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

bool FactsWriter::write(const formats::RecordingFacts& facts) {
  std::string text = formats::write_recording_facts_json(facts);
  if (last_text_ == text) return false;
  if (auto written = write_facts(queue_folder_, facts, rename_fn_); !written) {
    // The cached text stays as it was, so the next event tries again.
    log::error(kControllerLog, "the recording's facts could not be written: {}", written.error());
    return false;
  }
  last_text_ = std::move(text);
  return true;
}

}  // namespace velmor::session::meta
