#include "transcribe/state.h"

#include <algorithm>

#include "transcribe/check.h"
#include "transcribe/coreml.h"
#include "transcribe/log_target.h"
#include "util/atomic_file.h"
#include "util/log.h"

namespace velmor::transcribe {
namespace {

constexpr const char* kStateFile = "state.json";
// The record holds a few choices and one result per model checked; anything near this is damage.
constexpr std::size_t kMaxStateBytes = 1024 * 1024;

// The pass key that the file of a check that never ended names, if any.
std::optional<std::string> unfinished_check(const std::filesystem::path& folder) {
  auto text = read_file(folder / kCheckNeverEndedFile, 4096);
  if (!text) return std::nullopt;
  while (!text->empty() && (text->back() == '\n' || text->back() == '\r')) text->pop_back();
  if (text->empty()) return std::nullopt;
  return *text;
}

}  // namespace

void forget_unfinished_check(const std::filesystem::path& folder) {
  std::error_code ignored;
  std::filesystem::remove(folder / kCheckNeverEndedFile, ignored);
}

void save_state(const std::filesystem::path& folder, const formats::Stored& stored) {
  (void)create_private_dirs(folder);
  const auto text = formats::write_pretty(stored);
  if (!text) return;
  (void)replace_file(folder / kStateFile, *text);
}

LoadedState read_state(const std::filesystem::path& folder, const model::OfficialDownload& official) {
  LoadedState out;
  // A save of state.json or found-models.json that a kill cut before its rename left its
  // temporary file here; nothing else of this folder's own is written under such a name.
  remove_stale_temporary_files(folder);
  if (auto text = read_file(folder / kStateFile, kMaxStateBytes)) {
    if (auto parsed = formats::read_record<formats::Stored>(*text)) out.stored = std::move(*parsed);
  }
  auto& s = out.stored;

  // An older version kept one result, of the official model.
  if (s.speed) {
    auto older = std::move(*s.speed);
    s.speed.reset();
    check::migrate_result(older, official.sha256);
    if (!check::find_result(s.speeds, older.model_sha256)) s.speeds.push_back(std::move(older));
    out.changed = true;
  }
  if (s.testing && *s.testing == check::kOlderOfficialKey)
    s.testing = check::migrate_testing_key(*s.testing, official.sha256);

  // A whisper.cpp model in use must still be an official file (names and variants come from it).
  if (s.found && s.found->format == formats::ModelFormat::whisper_cpp) {
    const model::OfficialModel* row = nullptr;
    for (const auto& candidate : model::official_models()) {
      if (!candidate.turbo && candidate.bytes == s.found->bytes &&
          check::equal_ignoring_case(candidate.sha256, s.found->sha256)) {
        row = &candidate;
        break;
      }
    }
    if (row) {
      // Takes the official names; a record that already had them is left as it was.
      s.found->name = std::string(row->name);
      s.found->variant = std::string(row->variant);
    } else {
      log::warn(kLog, "the model in use is not one of the official files any more: it is not used");
      out.problem = ProcessingProblem::found_changed;
      out.problem_model = std::move(s.found);
      s.found.reset();
      if (!s.english) s.choice = formats::Choice::server;
      out.changed = true;
    }
  }

  // A check that was running when the program ended twice in a row is never run again by itself:
  // it is what ends the program. After one such end it runs once more. A Core ML pass is only
  // forgotten.
  const auto unfinished = [&](const std::string& identity) {
    return s.testing && !s.testing->starts_with(check::kCoreMlPass) &&
           *s.testing == check::pass_key(identity) && !check::find_result(s.speeds, identity);
  };
  const std::optional<std::string> ended_before = unfinished_check(folder);
  std::optional<std::string> ended_once;
  bool ended_twice = false;
  const auto ended_again = [&](const std::string& identity) {
    if (ended_before == check::pass_key(identity)) return ended_twice = true;
    ended_once = check::pass_key(identity);
    return false;
  };
  const std::string in_use = s.found ? s.found->sha256 : official.sha256;
  if (unfinished(in_use) && !ended_again(in_use)) {
    log::warn(kLog, "the last speed test never ended: it runs once more before it is recorded as failed");
  } else if (unfinished(in_use)) {
    log::warn(kLog, "the last speed test never ended: it is recorded as failed and not run again");
    check::record_result(s.speeds, check::failed_result(in_use));
    if (!s.english) s.choice = formats::Choice::server;
    if (s.found) {
      out.problem = ProcessingProblem::found_failed;
      out.problem_model = std::move(s.found);
      s.found.reset();
    } else {
      (void)model::delete_official(official);
    }
    out.changed = true;
  }
  if (s.english && unfinished(s.english->sha256) && !ended_again(s.english->sha256)) {
    log::warn(kLog,
              "the English model's check never ended: it runs once more before it is recorded as failed");
  } else if (s.english && unfinished(s.english->sha256)) {
    log::warn(kLog, "the English model's check never ended: it is recorded as failed and not run again");
    check::record_result(s.speeds, check::failed_result(s.english->sha256));
    out.problem = ProcessingProblem::found_failed;
    out.problem_model = std::move(s.english);
    s.english.reset();
    out.changed = true;
  }
  if (s.testing) {
    s.testing.reset();
    out.changed = true;
  }
  if (ended_once) {
    // Written before anything can run the check again, so its second end is known as one.
    if (auto written = replace_file(folder / kCheckNeverEndedFile, *ended_once + "\n"); !written)
      log::warn(kLog, "the check that never ended could not be noted: {}", written.error());
  } else if (ended_before) {
    // Failed now, or about a model no longer in use: nothing is owed for it.
    const bool owed =
        !ended_twice && (*ended_before == check::pass_key(s.found ? s.found->sha256 : official.sha256) ||
                         (s.english && *ended_before == check::pass_key(s.english->sha256)));
    if (!owed) forget_unfinished_check(folder);
  }

  if (s.choice == formats::Choice::device && !s.found && !model::official_present(official)) {
    if (!s.english) s.choice = formats::Choice::server;
    out.changed = true;
  }
  // Nothing downloads yet, so a partial file is what an ended run left behind, whatever was
  // chosen since (going back to the server cancels a download, but the program may end first).
  (void)model::delete_partial(official);
  return out;
}

void after_a_run_that_ended_in_the_engine(Transcriber& transcriber) {
  auto& mark = *transcriber.engine_mark();
  const auto left = mark.left_over();
  if (left.empty()) return;
  const auto owed = transcriber.with_state([&](WorkingState& state) -> std::optional<std::string> {
    const auto in_use = model_in_use(transcriber.facts(), state);
    if (!in_use) return std::nullopt;
    const std::string identity = in_use->identity;
    if (std::none_of(left.begin(), left.end(),
                     [&](const std::string& id) { return check::equal_ignoring_case(id, identity); }))
      return std::nullopt;
    const auto result = check::find_result(state.stored.speeds, identity);
    // A check that ended it has been recorded as failed already: the model is out of use.
    if (result && (result->could_not_run || !result->passed)) return std::nullopt;
    std::erase_if(state.stored.speeds, [&](const formats::SpeedResult& r) {
      return check::equal_ignoring_case(r.model_sha256, identity);
    });
    state.problem = ProcessingProblem::engine_crashed;
    state.activity = ModelActivity{ModelActivity::Kind::testing};
    return identity;
  });
  if (!owed) {
    mark.clear_left_over();
    return;
  }
  log::warn(kLog,
            "the last run ended while the speech engine worked: the model in use is checked again before it "
            "is used");
  mark.hold(*owed);
  transcriber.save();
}

std::shared_ptr<Transcriber> load_state(TranscriberParts parts) {
  auto loaded = read_state(parts.folder, parts.facts.official);
  coreml::clean_exchange_folder(parts.folder / "coreml");
  const bool present = model::official_present(parts.facts.official);
  auto transcriber = std::make_shared<Transcriber>(std::move(parts));
  transcriber->with_state([&](WorkingState& state) {
    state.stored = std::move(loaded.stored);
    state.problem = loaded.problem;
    state.problem_model = std::move(loaded.problem_model);
    state.model_present = present;
  });
  if (loaded.changed) transcriber->save();
  after_a_run_that_ended_in_the_engine(*transcriber);
  transcriber->request_model_check();
  return transcriber;
}

}  // namespace velmor::transcribe
