#include "transcribe/model_checks.h"

#include <algorithm>
#include <system_error>

#include "paths/paths.h"
#include "transcribe/check.h"
#include "transcribe/found/cache.h"
#include "transcribe/log_target.h"
#include "transcribe/model.h"
#include "transcribe/whisper.h"
#include "util/log.h"

namespace velmor::transcribe {
namespace fs = std::filesystem;
namespace {

using formats::ModelFormat;
using Kind = ModelPath::Kind;

// What a model path that did not resolve says of its model: none for a resolved path, nor for
// one that cannot be reached now (the caller answers that it is unreachable).
std::optional<ProcessingProblem> unresolved_problem(Kind kind) {
  switch (kind) {
    case Kind::not_allowed:
      return ProcessingProblem::found_not_allowed;
    case Kind::gone:
    case Kind::other:
      return ProcessingProblem::found_gone;
    case Kind::resolved:
    case Kind::unreachable:
      break;
  }
  return std::nullopt;
}

bool denied(const std::error_code& error) {
  return error == std::errc::permission_denied || error == std::errc::operation_not_permitted;
}

// A found whisper.cpp file is trusted only while it is one of the official files that is no turbo
// model, by size and digest.
bool trusted(const Transcriber& transcriber, const formats::ChosenModel& model) {
  if (model.format != ModelFormat::whisper_cpp) return true;
  const auto& official = transcriber.models().official;
  return std::any_of(official.begin(), official.end(), [&](const model::OfficialModel& row) {
    return !row.turbo && row.bytes == model.bytes && check::equal_ignoring_case(row.sha256, model.sha256);
  });
}

coreml::CoreMlKind provider_of(ModelFormat format) {
  switch (format) {
    case ModelFormat::whisperkit:
      return coreml::CoreMlKind::whisperkit;
    case ModelFormat::core_ml:
      return coreml::CoreMlKind::fluidaudio;
    default:
      // No parts: never complete.
      return coreml::CoreMlKind::whisper_cpp;
  }
}

// Everything a load compares with what the check saw.
bool same_facts(const found::FileFacts& a, const found::FileFacts& b) {
  return a.bytes == b.bytes && a.modified_ms == b.modified_ms && a.inode == b.inode &&
         a.changed_ms == b.changed_ms && a.is_folder == b.is_folder;
}

// What a folder model's check ends in.
struct FolderVerdict {
  std::optional<ProcessingProblem> problem;
  std::optional<found::FileFacts> facts;  // of the resolved folder, when unchanged
};

FolderVerdict check_folder(Transcriber& transcriber, const coreml::PathRules& rules,
                           const formats::ChosenModel& model, const fs::path& resolved) {
  auto& disk = model_disk(transcriber);
  const auto description =
      coreml::describe_model(disk, rules, model.path, provider_of(model.format), model.name);
  if (!description) {
    const auto again = resolve_model_path(disk, rules, model.path);
    return {again.kind == Kind::not_allowed ? ProcessingProblem::found_not_allowed
                                            : ProcessingProblem::found_gone,
            std::nullopt};
  }
  if (!description->complete || description->identity != model.sha256)
    return {ProcessingProblem::found_changed, {}};
  auto facts = disk.stat(resolved);
  if (!facts) {
    return {denied(facts.error()) ? ProcessingProblem::found_not_allowed : ProcessingProblem::found_gone, {}};
  }
  return {std::nullopt, *facts};
}

// A file of the same size and time in the model's place is another file when the hash cache knows
// the path with other facts (inode, change time): copied over with its time kept, or swapped in.
// Without an entry the size and the time decide alone.
bool replaced_since_hashed(Transcriber& transcriber, const fs::path& path, const found::FileFacts& facts,
                           const std::string& sha256) {
  std::vector<formats::CacheEntry> entries;
  {
    std::lock_guard lock(transcriber.found_models_lock());
    entries = found::load_hash_cache(transcriber.folder() / found::kHashCacheFile);
  }
  const bool known = std::any_of(entries.begin(), entries.end(),
                                 [&](const formats::CacheEntry& entry) { return entry.path == path; });
  if (!known) return false;
  const auto cached = found::cached_hash(entries, path, facts);
  return !cached || !check::equal_ignoring_case(*cached, sha256);
}

std::uint64_t load_wait(std::uint32_t failures) {
  return failures <= 1 ? kFirstLoadWaitMs : kLaterLoadWaitMs;
}

// A failed load, or a model-in-use check refused while that refusal shows: jobs wait.
void count_load_failure(Transcriber& transcriber, WorkingState& state) {
  ++state.engines.load_failures;
  state.engines.not_before_ms = transcriber.now_ms() + load_wait(state.engines.load_failures);
}

// Right before a load: the path resolves where the check found it, and the disk shows the same
// file (size, modified time, inode, change time) as the check that just passed.
std::optional<LoadError> still_as_checked(Transcriber& transcriber, const formats::ChosenModel& model,
                                          const std::optional<CheckedModel>& checked, const ModelPath& now) {
  if (!checked || checked->path != model.path || checked->identity != model.sha256)
    return LoadError{kNotChecked, false};
  auto facts = model_disk(transcriber).stat(now.path);
  if (now.path == checked->resolved && facts && same_facts(*facts, checked->facts)) return std::nullopt;
  return LoadError{kChangedSinceCheck, true};
}

bool same_model(const std::optional<formats::ChosenModel>& now, const formats::ChosenModel& was) {
  return now && now->path == was.path && now->sha256 == was.sha256;
}

// whisper.cpp loads and runs inside the program: the load and every call of the engine are marked
// as its work, so that a start after a run that ended inside the library knows which model it was.
EngineLoad load_whisper(Transcriber& transcriber, const fs::path& file, const UsedModel& used) {
  const auto& mark = transcriber.engine_mark();
  const auto& loader = transcriber.models().whisper;
  mark->begin(used.identity);
  EngineLoad loaded = loader ? loader(file, used.name) : whisper::load_engine(file, used.name);
  mark->end(used.identity);
  if (!loaded) return loaded;
  return std::shared_ptr<SpeechEngine>(
      std::make_shared<MarkedEngine>(std::move(*loaded), used.identity, mark));
}

// The program's own model file is the downloaded one: its digest is checked before each load, once
// per file as the disk shows it (size, modified time, inode, change time), so a start does not hash
// a gigabyte again while another file put in its place is never loaded. A file that is not the
// model is deleted, as a download that brought another file is.
std::optional<LoadError> official_as_downloaded(Transcriber& transcriber, const UsedModel& used) {
  auto& disk = model_disk(transcriber);
  const auto before = disk.stat(used.path);
  // A file that is not there fails in its load, as before.
  if (!before || !before->is_regular) return std::nullopt;
  const fs::path cache_file = transcriber.folder() / found::kHashCacheFile;
  const auto& official = transcriber.facts().official;
  std::optional<std::string> known;
  {
    std::lock_guard lock(transcriber.found_models_lock());
    known = found::cached_hash(found::load_hash_cache(cache_file), used.path, *before);
  }
  if (known && check::equal_ignoring_case(*known, official.sha256)) return std::nullopt;

  log::info(kLog, "the downloaded model is checked before its load");
  formats::ChosenModel shown;
  shown.path = used.path;
  shown.name = used.name;
  shown.model = "Whisper large-v3";
  shown.bytes = before->bytes;
  for (const auto& row : transcriber.models().official) {
    if (row.file == official.file_name) shown.variant = std::string(row.variant);
  }
  auto progress = transcriber.check_progress(shown);
  progress(0);
  const found::HashOutcome hashed = disk.hash_file(
      used.path, [&] { return transcriber.check_stop_check(); },
      [&](std::uint64_t bytes) { progress(bytes); });
  transcriber.with_state([](WorkingState& state) { state.check_progress.reset(); });
  transcriber.notify_view();
  if (hashed.stopped) return LoadError{"stopped", false, true};
  if (!hashed.sha256) return LoadError{"the model cannot be read: " + hashed.error.message()};
  const auto after = disk.stat(used.path);
  if (!after || !same_facts(*after, *before)) return LoadError{kChangedSinceCheck, true};

  if (check::equal_ignoring_case(*hashed.sha256, official.sha256)) {
    found::merge_into_file(transcriber.found_models_lock(), cache_file,
                           {formats::CacheEntry{used.path, before->bytes, before->modified_ms, *hashed.sha256,
                                                before->inode, before->changed_ms}});
    return std::nullopt;
  }
  log::warn(kLog, "the model in use cannot be used now: {}",
            problem_log_name(ProcessingProblem::model_mismatch));
  (void)model::delete_official(official);
  std::shared_ptr<SpeechEngine> released;
  transcriber.with_state([&](WorkingState& state) {
    state.model_present = false;
    state.problem = ProcessingProblem::model_mismatch;
    state.problem_model.reset();
    if (!state.stored.english && !state.stored.found) state.stored.choice = formats::Choice::server;
    released = std::exchange(state.engines.main, nullptr);
  });
  released.reset();
  transcriber.save();
  transcriber.notify_view();
  return LoadError{kChangedSinceCheck, true};
}

}  // namespace

std::string_view problem_log_name(ProcessingProblem problem) {
  static constexpr std::string_view kNames[] = {
      "DownloadFailed",   "ModelMismatch", "NoSpace",         "LoadFailed",
      "Refused",          "FoundGone",     "FoundChanged",    "FoundTooSlow",
      "FoundCheckFailed", "FoundFailed",   "FoundNotAllowed", "EngineCrashed",
  };
  return kNames[static_cast<std::size_t>(problem)];
}

ModelPath resolve_model_path(found::ModelDisk& disk, const coreml::PathRules& rules, const fs::path& path) {
  const auto outcome = found::resolve_links(disk, rules.home, rules.platform, path, rules.strict);
  switch (outcome.kind) {
    case found::ResolveOutcome::Kind::resolved:
      return {Kind::resolved, outcome.path};
    case found::ResolveOutcome::Kind::is_protected:
    case found::ResolveOutcome::Kind::denied:
      return {Kind::not_allowed, {}};
    case found::ResolveOutcome::Kind::failed:
      break;
  }
  const fs::path whole = paths::normalize_lexically(path);
  const fs::path folder = whole.parent_path();
  if (folder.empty() || folder == whole) return {Kind::other, {}};
  const auto parent = found::resolve_links(disk, rules.home, rules.platform, folder, rules.strict);
  if (parent.kind == found::ResolveOutcome::Kind::failed) return {Kind::unreachable, {}};
  if (parent.kind != found::ResolveOutcome::Kind::resolved) return {Kind::not_allowed, {}};
  auto facts = disk.stat(parent.path / whole.filename());
  if (!facts && facts.error() == std::errc::no_such_file_or_directory) return {Kind::gone, {}};
  return {Kind::other, {}};
}

found::ModelDisk& model_disk(const Transcriber& transcriber) {
  static found::LocalDisk local;
  return transcriber.models().disk ? *transcriber.models().disk : local;
}

coreml::PathRules path_rules(const Transcriber& transcriber, const WorkingState& state) {
  return {transcriber.models().home, transcriber.models().platform, !state.search_reason.has_value()};
}

std::optional<UsedModel> model_in_use(const Transcriber& transcriber, const WorkingState& state) {
  const auto in_use = model_in_use(transcriber.facts(), state);
  if (!in_use) return std::nullopt;
  if (in_use->found)
    return UsedModel{in_use->found->path, in_use->found->name, in_use->identity, in_use->found};
  const auto& official = transcriber.facts().official;
  std::string name = official.file_name;
  for (const auto& row : model::official_models()) {
    if (row.file == official.file_name) name = std::string(row.name);
  }
  if (name == official.file_name && name.ends_with(".bin")) name.resize(name.size() - 4);
  return UsedModel{official.models / official.file_name, name, in_use->identity, std::nullopt};
}

std::shared_ptr<SpeechEngine> give_up_found_model(WorkingState& state,
                                                  std::optional<ProcessingProblem> problem) {
  auto taken = std::move(state.stored.found);
  state.stored.found.reset();
  if (!state.stored.english) state.stored.choice = formats::Choice::server;
  state.engines.main_checked.reset();
  state.problem = problem;
  state.problem_model = problem ? std::move(taken) : std::nullopt;
  return std::exchange(state.engines.main, nullptr);
}

void set_problem(Transcriber& transcriber, std::optional<ProcessingProblem> problem) {
  std::shared_ptr<SpeechEngine> released;
  const bool changed = transcriber.with_state([&](WorkingState& state) {
    if (!problem) {
      if (state.problem != ProcessingProblem::found_not_allowed) return false;
      state.problem.reset();
      state.problem_model.reset();
      state.engines.load_failures = 0;
      state.engines.not_before_ms = 0;
    } else if (*problem == ProcessingProblem::found_not_allowed) {
      state.problem = problem;
      state.problem_model = state.stored.found;
    } else {
      released = give_up_found_model(state, problem);
    }
    return true;
  });
  released.reset();
  if (!changed) return;
  transcriber.save();
  transcriber.notify_view();
}

namespace {

// A stored model and the path rules in force, copied out together so that a check works on one
// consistent view without holding the state's lock while it reads the disk.
struct StoredModel {
  formats::ChosenModel model;
  coreml::PathRules rules;
};

std::optional<StoredModel> copy_stored(Transcriber& transcriber,
                                       std::optional<formats::ChosenModel> formats::Stored::*which) {
  return transcriber.with_state([&](const WorkingState& state) -> std::optional<StoredModel> {
    const auto& model = state.stored.*which;
    if (!model) return std::nullopt;
    return StoredModel{*model, path_rules(transcriber, state)};
  });
}

}  // namespace

CheckOutcome check_model_in_use(Transcriber& transcriber) {
  const auto stored = copy_stored(transcriber, &formats::Stored::found);
  if (!stored) return CheckOutcome::usable;
  const auto& model = stored->model;
  const auto& rules = stored->rules;
  auto& disk = model_disk(transcriber);

  std::optional<ProcessingProblem> problem;
  std::optional<CheckedModel> checked;
  if (!trusted(transcriber, model)) {
    problem = ProcessingProblem::found_changed;
  } else {
    const ModelPath where = resolve_model_path(disk, rules, model.path);
    if (where.kind == Kind::unreachable) return CheckOutcome::unreachable;
    problem = unresolved_problem(where.kind);
    if (!problem && model.format == ModelFormat::whisper_cpp) {
      auto facts = disk.stat(where.path);
      if (!facts) {
        problem =
            denied(facts.error()) ? ProcessingProblem::found_not_allowed : ProcessingProblem::found_gone;
      } else if (!facts->is_regular || facts->bytes != model.bytes) {
        problem = ProcessingProblem::found_changed;
      } else if (facts->modified_ms != model.modified_ms ||
                 replaced_since_hashed(transcriber, model.path, *facts, model.sha256)) {
        log::info(kLog, "the model in use changed on the disk: it is checked again");
        auto progress = transcriber.check_progress(model);
        progress(0);
        const found::HashOutcome hashed = disk.hash_file(
            where.path, [&] { return transcriber.check_stop_check(); },
            [&](std::uint64_t bytes) { progress(bytes); });
        transcriber.with_state([](WorkingState& state) { state.check_progress.reset(); });
        transcriber.notify_view();
        if (hashed.stopped) return CheckOutcome::not_now;
        if (!hashed.sha256) {
          problem =
              denied(hashed.error) ? ProcessingProblem::found_not_allowed : ProcessingProblem::found_gone;
        } else if (!check::equal_ignoring_case(*hashed.sha256, model.sha256)) {
          problem = ProcessingProblem::found_changed;
        } else {
          // The same bytes under a new time: the cache and the stored time learn it, so the next
          // check and the next search do not hash again.
          found::merge_into_file(transcriber.found_models_lock(),
                                 transcriber.folder() / found::kHashCacheFile,
                                 {formats::CacheEntry{model.path, facts->bytes, facts->modified_ms,
                                                      *hashed.sha256, facts->inode, facts->changed_ms}});
          const bool kept = transcriber.with_state([&](WorkingState& state) {
            if (!state.stored.found || state.stored.found->path != model.path) return false;
            state.stored.found->modified_ms = facts->modified_ms;
            return true;
          });
          if (kept) transcriber.save();
        }
      }
      if (!problem) checked = CheckedModel{model.path, model.sha256, where.path, *facts};
    } else if (!problem) {
      const FolderVerdict verdict = check_folder(transcriber, rules, model, where.path);
      problem = verdict.problem;
      if (!problem) checked = CheckedModel{model.path, model.sha256, where.path, *verdict.facts};
    }
  }

  if (!problem) {
    transcriber.with_state([&](WorkingState& state) {
      if (same_model(state.stored.found, model)) state.engines.main_checked = checked;
    });
    set_problem(transcriber, std::nullopt);
    return CheckOutcome::usable;
  }
  log::warn(kLog, "the model in use cannot be used now: {}", problem_log_name(*problem));
  transcriber.with_state([](WorkingState& state) { state.engines.main_checked.reset(); });
  set_problem(transcriber, problem);
  return *problem == ProcessingProblem::found_not_allowed ? CheckOutcome::not_now : CheckOutcome::given_up;
}

namespace {

// The English model as stored, with the rules in force and where its path leads now.
struct EnglishPlace {
  StoredModel stored;
  ModelPath where;
};

std::optional<EnglishPlace> locate_english_model(Transcriber& transcriber) {
  auto stored = copy_stored(transcriber, &formats::Stored::english);
  if (!stored) return std::nullopt;
  auto where = resolve_model_path(model_disk(transcriber), stored->rules, stored->model.path);
  return EnglishPlace{std::move(*stored), std::move(where)};
}

}  // namespace

CheckOutcome check_english_model(Transcriber& transcriber) {
  const auto place = locate_english_model(transcriber);
  if (!place) return CheckOutcome::usable;
  const auto& model = place->stored.model;
  const auto& rules = place->stored.rules;
  const ModelPath& where = place->where;

  std::optional<ProcessingProblem> problem;
  std::optional<found::FileFacts> facts;
  if (where.kind == Kind::unreachable) return CheckOutcome::unreachable;
  problem = unresolved_problem(where.kind);
  if (where.kind == Kind::resolved) {
    const FolderVerdict verdict = check_folder(transcriber, rules, model, where.path);
    problem = verdict.problem;
    facts = verdict.facts;
  }

  if (!problem) {
    const bool cleared = transcriber.with_state([&](WorkingState& state) {
      if (same_model(state.stored.english, model))
        state.engines.english_checked = CheckedModel{model.path, model.sha256, where.path, *facts};
      if (state.problem != ProcessingProblem::found_not_allowed || !state.problem_model ||
          state.problem_model->path != model.path)
        return false;
      state.problem.reset();
      state.problem_model.reset();
      return true;
    });
    if (cleared) transcriber.notify_view();
    return CheckOutcome::usable;
  }

  log::warn(kLog, "the English model cannot be used now: {}", problem_log_name(*problem));
  std::shared_ptr<SpeechEngine> released;
  transcriber.with_state([&](WorkingState& state) {
    state.problem = problem;
    state.problem_model = model;
    state.engines.english_checked.reset();
    if (*problem != ProcessingProblem::found_not_allowed) {
      state.stored.english.reset();
      released = std::exchange(state.engines.english, nullptr);
    }
  });
  released.reset();
  transcriber.save();
  transcriber.notify_view();
  return *problem == ProcessingProblem::found_not_allowed ? CheckOutcome::not_now : CheckOutcome::given_up;
}

bool english_model_reachable(Transcriber& transcriber) {
  const auto place = locate_english_model(transcriber);
  return place && place->where.kind == Kind::resolved;
}

EngineAnswer main_engine(Transcriber& transcriber) {
  struct Taken {
    std::shared_ptr<SpeechEngine> engine;
    std::optional<UsedModel> used;
    std::optional<CheckedModel> checked;
    coreml::PathRules rules;
  };
  auto taken = transcriber.with_state([&](const WorkingState& state) {
    if (state.engines.main) return Taken{state.engines.main, {}, {}, {}};
    // Without a found model or the downloaded file, the file that would be downloaded fails to load.
    auto used = model_in_use(transcriber, state);
    if (!used) {
      const auto& official = transcriber.facts().official;
      used =
          UsedModel{official.models / official.file_name, official.file_name, official.sha256, std::nullopt};
    }
    return Taken{nullptr, std::move(used), state.engines.main_checked, path_rules(transcriber, state)};
  });
  if (taken.engine) return taken.engine;

  const auto& loaders = transcriber.models();
  EngineLoad loaded = unexpected(std::string());
  if (const auto& model = taken.used->found) {
    const ModelPath where = resolve_model_path(model_disk(transcriber), taken.rules, model->path);
    if (where.kind != Kind::resolved) return unexpected(LoadError{kModelUnreachable});
    const auto request = core_ml_request(*model, where.path);
    if (request && !loaders.coreml) return unexpected(LoadError{kNoCoreMlHelper});
    if (auto failed = still_as_checked(transcriber, *model, taken.checked, where)) {
      if (failed->changed) {
        log::warn(kLog, "the model in use cannot be used now: {}",
                  problem_log_name(ProcessingProblem::found_changed));
        std::shared_ptr<SpeechEngine> released;
        const bool gave_up = transcriber.with_state([&](WorkingState& state) {
          if (!same_model(state.stored.found, *model)) return false;
          released = give_up_found_model(state, ProcessingProblem::found_changed);
          return true;
        });
        released.reset();
        if (gave_up) {
          transcriber.save();
          transcriber.notify_view();
        }
      }
      return unexpected(std::move(*failed));
    }
    loaded = request ? loaders.coreml(*request) : load_whisper(transcriber, where.path, *taken.used);
  } else {
    if (auto failed = official_as_downloaded(transcriber, *taken.used)) return unexpected(std::move(*failed));
    loaded = load_whisper(transcriber, taken.used->path, *taken.used);
  }
  if (!loaded) return unexpected(LoadError{loaded.error()});

  std::shared_ptr<SpeechEngine> previous;
  transcriber.with_state([&](WorkingState& state) {
    previous = std::exchange(state.engines.main, *loaded);
    state.engines.last_use_ms = transcriber.now_ms();
  });
  return *loaded;
}

EngineAnswer english_engine(Transcriber& transcriber) {
  struct Taken {
    std::shared_ptr<SpeechEngine> engine;
    std::optional<formats::ChosenModel> model;
    std::optional<CheckedModel> checked;
    coreml::PathRules rules;
  };
  auto taken = transcriber.with_state([&](const WorkingState& state) {
    if (state.engines.english) return Taken{state.engines.english, {}, {}, {}};
    return Taken{nullptr, state.stored.english, state.engines.english_checked,
                 path_rules(transcriber, state)};
  });
  if (taken.engine) return taken.engine;
  if (!taken.model) return unexpected(LoadError{kNoEnglishModel});
  const auto& model = *taken.model;

  const ModelPath where = resolve_model_path(model_disk(transcriber), taken.rules, model.path);
  if (where.kind != Kind::resolved) return unexpected(LoadError{kModelUnreachable});
  const auto request = core_ml_request(model, where.path);
  if (!request) return unexpected(LoadError{kEnglishNotCoreMl});
  const auto& loaders = transcriber.models();
  if (!loaders.coreml) return unexpected(LoadError{kNoCoreMlHelper});
  if (auto failed = still_as_checked(transcriber, model, taken.checked, where)) {
    if (failed->changed) {
      log::warn(kLog, "the English model cannot be used now: {}",
                problem_log_name(ProcessingProblem::found_changed));
      std::shared_ptr<SpeechEngine> released;
      const bool gave_up = transcriber.with_state([&](WorkingState& state) {
        if (!same_model(state.stored.english, model)) return false;
        state.problem = ProcessingProblem::found_changed;
        state.problem_model = model;
        state.stored.english.reset();
        state.engines.english_checked.reset();
        released = std::exchange(state.engines.english, nullptr);
        return true;
      });
      released.reset();
      if (gave_up) {
        transcriber.save();
        transcriber.notify_view();
      }
    }
    return unexpected(std::move(*failed));
  }
  auto loaded = loaders.coreml(*request);
  if (!loaded) return unexpected(LoadError{loaded.error()});

  std::shared_ptr<SpeechEngine> previous;
  transcriber.with_state([&](WorkingState& state) {
    if (state.stored.english && state.stored.english->path == model.path)
      previous = std::exchange(state.engines.english, *loaded);
    state.engines.last_use_ms = transcriber.now_ms();
  });
  return *loaded;
}

void english_load_failed(Transcriber& transcriber, const std::string& error) {
  log::warn(kLog, "the English model could not be loaded: {}", error);
  std::shared_ptr<SpeechEngine> released;
  transcriber.with_state([&](WorkingState& state) {
    state.transcribing = false;
    if (state.stored.english) {
      check::record_result(state.stored.speeds, check::failed_result(state.stored.english->sha256));
      state.problem = ProcessingProblem::found_failed;
      state.problem_reason = refusal_of(error);
      state.problem_model = std::move(state.stored.english);
      state.stored.english.reset();
    }
    state.engines.english_checked.reset();
    released = std::exchange(state.engines.english, nullptr);
  });
  released.reset();
  transcriber.save();
  transcriber.notify_view();
}

RouteEngine engine_for(Transcriber& transcriber, Route route) {
  if (route == Route::english) {
    switch (check_english_model(transcriber)) {
      case CheckOutcome::not_now:
      case CheckOutcome::unreachable:
        return {nullptr, EngineHint::wait};
      case CheckOutcome::given_up:
        return {nullptr, EngineHint::again};
      case CheckOutcome::usable:
        break;
    }
    const bool set =
        transcriber.with_state([](const WorkingState& state) { return state.stored.english.has_value(); });
    if (!set) return {nullptr, EngineHint::again};
    auto engine = english_engine(transcriber);
    if (engine) return {*engine, EngineHint::again};
    if (!engine.error().changed) english_load_failed(transcriber, engine.error().text);
    return {nullptr, EngineHint::again};
  }

  switch (check_model_in_use(transcriber)) {
    case CheckOutcome::usable:
      break;
    case CheckOutcome::given_up:
      return {nullptr, EngineHint::again};
    case CheckOutcome::not_now:
      transcriber.with_state([&](WorkingState& state) {
        if (state.problem == ProcessingProblem::found_not_allowed) count_load_failure(transcriber, state);
      });
      return {nullptr, EngineHint::wait};
    case CheckOutcome::unreachable:
      return {nullptr, EngineHint::wait};
  }
  auto engine = main_engine(transcriber);
  if (engine) {
    const bool cleared = transcriber.with_state([](WorkingState& state) {
      state.engines.load_failures = 0;
      if (state.problem != ProcessingProblem::load_failed) return false;
      state.problem.reset();
      return true;
    });
    if (cleared) transcriber.notify_view();
    return {*engine, EngineHint::again};
  }
  if (engine.error().stopped) return {nullptr, EngineHint::wait};
  if (engine.error().changed) return {nullptr, EngineHint::again};
  log::warn(kLog, "the speech model could not be loaded: {}", engine.error().text);
  transcriber.with_state([&](WorkingState& state) {
    state.problem = ProcessingProblem::load_failed;
    state.problem_reason = refusal_of(engine.error().text);
    count_load_failure(transcriber, state);
  });
  transcriber.notify_view();
  return {nullptr, EngineHint::wait};
}

}  // namespace velmor::transcribe
