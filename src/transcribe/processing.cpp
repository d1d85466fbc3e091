#include "transcribe/processing.h"

#include <algorithm>
#include <cmath>
#include <variant>

#include "formats/json/record.h"
#include "transcribe/check.h"
#include "transcribe/found/classify.h"
#include "util/utf8.h"

namespace velmor::transcribe {
namespace {

using formats::Choice;
using formats::ModelFormat;
using formats::ModelProvider;
using formats::ModelServes;

constexpr std::string_view kOwnModelName = "Whisper large-v3";

// A path the settings window can show: a name that is not valid UTF-8 keeps U+FFFD in place of
// the invalid bytes, so one odd folder never fails the whole view.
std::filesystem::path shown(const std::filesystem::path& path) {
  return std::filesystem::path(to_utf8_lossy(path.native()));
}

formats::Source shown(const formats::Source& source) {
  return {source.app ? std::optional(to_utf8_lossy(*source.app)) : std::nullopt,
          to_utf8_lossy(source.folder)};
}

bool result_passed(const WorkingState& state, std::string_view identity) {
  const auto result = check::find_result(state.stored.speeds, identity);
  return result && result->passed;
}

ModelProvider provider_for(ModelFormat format) {
  switch (format) {
    case ModelFormat::whisperkit:
      return ModelProvider::whisperkit;
    case ModelFormat::core_ml:
      return ModelProvider::fluidaudio;
    default:
      return ModelProvider::whisper_cpp;
  }
}

bool needs_core_ml(const std::optional<ModelProvider>& provider) {
  return provider == ModelProvider::whisperkit || provider == ModelProvider::fluidaudio;
}

formats::FoundModelView chosen_view(const formats::ChosenModel& m) {
  return {shown(m.path), m.model, m.variant, shown(m.source), m.bytes, m.format, m.serves};
}

formats::FoundFile found_file(const found::FoundModel& m) {
  return {shown(m.path), m.model,  m.format, m.variant, shown(m.source),
          m.bytes,       m.reason, m.serves, m.provider};
}

WorkView work_view(const std::vector<jobs::Job>& jobs, const WorkingState& state) {
  std::uint32_t unfinished = 0;
  std::uint32_t pending = 0;
  for (const auto& job : jobs) {
    if (job.state != formats::JobState::queued) continue;
    if (!formats::job_complete(job)) ++unfinished;
    const bool has_pending = std::any_of(job.tracks.begin(), job.tracks.end(), [&](formats::Track track) {
      return formats::track_work(job, track).status == formats::TrackStatus::pending;
    });
    if (has_pending) ++pending;
  }
  using Kind = WorkView::Kind;
  if (unfinished == 0) return {};
  if (pending > 0 && !state.recording_now.empty()) return {Kind::paused_for_recording, 0, unfinished};
  if (state.transcribing) {
    const double progress = state.work_progress.value_or(0);
    // A negative or undefined progress shows 0; a finished track still shows 99 until it is done.
    const double percent = std::isfinite(progress) ? std::floor(progress * 100) : 0;
    return {Kind::transcribing, static_cast<std::uint32_t>(std::clamp(percent, 0.0, 99.0)), unfinished};
  }
  if (pending == 0) return {Kind::sending, 0, unfinished};
  return {Kind::transcribing, 0, unfinished};
}

// The search's lists, with the models already in use left out and each model judged as this
// computer would run it now.
void fill_done_search(const ReadyFacts& facts, const WorkingState& state, const found::SearchResult& result,
                      SearchView& view, std::vector<const found::FoundModel*>& usable) {
  view.kind = SearchView::Kind::done;
  view.everywhere = result.everywhere;
  for (const auto& label : result.denied) view.denied.push_back(to_utf8_lossy(label));
  view.stopped = result.stopped;
  for (const found::FoundModel& m : result.found) {
    const auto in_use = [&](const std::optional<formats::ChosenModel>& chosen) {
      return chosen && same_model_path(chosen->path, m.path);
    };
    if (in_use(state.stored.found) || in_use(state.stored.english)) continue;
    formats::FoundFile file = found_file(m);
    const bool whisper_cpp = m.format == ModelFormat::whisper_cpp;
    if (m.reason || !m.serves || (whisper_cpp && !m.official) || (!whisper_cpp && !m.sha256)) {
      view.unusable.push_back(std::move(file));
      continue;
    }
    if (needs_core_ml(m.provider) && !facts.coreml_helper) {
      file.reason = formats::RefusalReason::format, file.serves.reset();
      view.unusable.push_back(std::move(file));
      continue;
    }
    if (m.sha256) {
      if (const auto checked = check::find_result(state.stored.speeds, *m.sha256);
          checked && !checked->passed) {
        file.reason = checked->could_not_run ? formats::RefusalReason::could_not_run
                      : checked->wrong_text  ? formats::RefusalReason::check_failed
                                             : formats::RefusalReason::too_slow;
        file.serves.reset();
        view.unusable.push_back(std::move(file));
        continue;
      }
    }
    view.usable.push_back(std::move(file));
    usable.push_back(&m);
  }
}

formats::ModelCheck check_of(const WorkingState& state, std::string_view identity, bool running) {
  if (running) return formats::ModelCheck::running;
  return result_passed(state, identity) ? formats::ModelCheck::passed : formats::ModelCheck::owed;
}

formats::RouteState route_to(const std::string& model, bool own, const std::optional<formats::Source>& source,
                             bool ready) {
  if (ready) return formats::RouteModel{model, own, source};
  return formats::RouteChecking{model, own, source};
}

formats::Routes routes_of(const ReadyFacts& facts, const WorkingState& state) {
  const auto& stored = state.stored;
  if (stored.choice != Choice::device || !device_usable(facts, stored.speeds) || !workspace_allows(state))
    return {};
  formats::RouteState main = formats::RouteServer{};
  if (stored.found) {
    main = route_to(stored.found->model, false, shown(stored.found->source), main_route_ready(facts, state));
  } else if (state.model_present) {
    main = route_to(std::string(kOwnModelName), true, std::nullopt, main_route_ready(facts, state));
  } else if (state.activity.kind == ModelActivity::Kind::downloading) {
    main = formats::RouteDownloading{state.activity.received, state.activity.total};
  }
  formats::Routes routes{main, main};
  if (state.expected_languages && !state.expected_languages->empty()) {
    const auto& languages = *state.expected_languages;
    const bool arabic =
        std::find(languages.begin(), languages.end(), formats::Language::ar) != languages.end();
    const bool arabic_only = std::all_of(languages.begin(), languages.end(),
                                         [](formats::Language l) { return l == formats::Language::ar; });
    if (!arabic) routes.arabic = formats::RouteNotExpected{};
    if (arabic_only) {
      routes.english = formats::RouteNotExpected{};
      return routes;
    }
  }
  if (const auto& english = stored.english;
      english && (english->format == ModelFormat::whisperkit || main_route_ready(facts, state))) {
    routes.english = route_to(english->model, false, shown(english->source),
                              facts.coreml_helper && result_passed(state, english->sha256));
  }
  return routes;
}

ProcessingState kind_only(ProcessingState::Kind kind) {
  ProcessingState out;
  out.kind = kind;
  return out;
}

ProcessingState state_of(const ReadyFacts& facts, const WorkingState& state) {
  if (auto reason = unable_reason(facts, state.stored.speeds))
    return {ProcessingState::Kind::unable, reason, 0, 0};
  if (!workspace_allows(state)) return kind_only(ProcessingState::Kind::workspace_off);
  switch (state.activity.kind) {
    case ModelActivity::Kind::downloading:
      return {ProcessingState::Kind::downloading, std::nullopt, state.activity.received,
              state.activity.total};
    case ModelActivity::Kind::testing:
      return kind_only(ProcessingState::Kind::testing);
    case ModelActivity::Kind::none:
      break;
  }
  return kind_only(any_route_ready(facts, state) ? ProcessingState::Kind::ready
                                                 : ProcessingState::Kind::available);
}

}  // namespace

bool same_model_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  const auto parts = [](const std::filesystem::path& p) {
    std::vector<std::filesystem::path> out;
    for (const auto& part : p) {
      if (part.empty() || part == ".") continue;
      out.push_back(part);
    }
    return out;
  };
  return a.is_absolute() == b.is_absolute() && parts(a) == parts(b);
}

ProcessingView processing_view(const Transcriber& transcriber) {
  const auto& facts = transcriber.facts();
  const bool mac = transcriber.search_config().platform == found::Platform::mac;
  // The journals are read first: the state mutex is never held across the disk, since the
  // recording side's intake waits on it.
  const auto jobs = transcriber.journal().list_jobs();
  return transcriber.with_state([&](const WorkingState& state) {
    const auto& stored = state.stored;
    ProcessingView view;
    view.state = state_of(facts, state);
    if (view.state.kind != ProcessingState::Kind::unable &&
        view.state.kind != ProcessingState::Kind::workspace_off)
      view.choice = stored.choice;
    view.work = work_view(jobs, state);
    view.problem = state.problem;
    if (state.problem == ProcessingProblem::load_failed || state.problem == ProcessingProblem::found_failed)
      view.problem_reason = state.problem_reason;
    if (state.problem && is_found_problem(*state.problem) && state.problem_model)
      view.problem_model = chosen_view(*state.problem_model);
    view.model_bytes = facts.official.bytes;
    view.model_present = stored.found.has_value() || state.model_present;
    if (stored.found) view.found = chosen_view(*stored.found);

    std::vector<const found::FoundModel*> usable;
    if (state.search_requests.running()) {
      view.search.kind = SearchView::Kind::looking;
      view.search.everywhere = state.search_requests.everywhere();
      view.search.checking = state.search_progress;
    } else if (state.search_result) {
      fill_done_search(facts, state, *state.search_result, view.search, usable);
    }
    view.asks_first = mac;
    view.checking = state.check_progress;

    const bool testing = state.activity.kind == ModelActivity::Kind::testing;
    if (const auto& m = stored.found) {
      view.models.push_back({shown(m->path), m->model, m->serves, provider_for(m->format), m->bytes,
                             shown(m->source), false, !stored.english,
                             m->serves == ModelServes::arabic_and_english,
                             check_of(state, m->sha256, testing)});
    } else if (state.model_present) {
      view.models.push_back({shown(facts.official.models / facts.official.file_name),
                             std::string(kOwnModelName), ModelServes::arabic_and_english,
                             ModelProvider::whisper_cpp, facts.official.bytes, std::nullopt, true,
                             !stored.english, true, check_of(state, facts.official.sha256, testing)});
    }
    if (const auto& m = stored.english) {
      view.models.push_back({shown(m->path), m->model, m->serves, provider_for(m->format), m->bytes,
                             shown(m->source), false, true, false,
                             check_of(state, m->sha256, state.english_check)});
    }
    for (const found::FoundModel* m : usable) {
      if (!m->serves || !m->provider) continue;
      const auto check = m->sha256 && result_passed(state, *m->sha256) ? formats::ModelCheck::passed
                                                                       : formats::ModelCheck::owed;
      view.models.push_back({shown(m->path), m->model, *m->serves, *m->provider, m->bytes, shown(m->source),
                             false, false, false, check});
    }
    view.routes = routes_of(facts, state);
    view.core_ml = facts.coreml_helper;
    return view;
  });
}

ProcessingListener processing_notifier(const Transcriber& transcriber,
                                       std::function<void(const ProcessingView&)> emit) {
  return [&transcriber, emit = std::move(emit)] { emit(processing_view(transcriber)); };
}

}  // namespace velmor::transcribe

// ---- the view's wire form --------------------------------------------------------------------

namespace velmor::transcribe::wire {

struct Unable {
  UnableReason reason = UnableReason::not_supported;
};
struct WorkspaceOff {};
struct Available {};
struct Downloading {
  std::uint64_t received = 0;
  std::uint64_t total = 0;
};
struct Testing {};
struct Ready {};
using State = std::variant<Unable, WorkspaceOff, Available, Downloading, Testing, Ready>;

struct Idle {};
struct Transcribing {
  std::uint32_t percent = 0;
  std::uint32_t waiting = 0;
};
struct Paused {
  std::uint32_t waiting = 0;
};
struct Sending {
  std::uint32_t waiting = 0;
};
using Work = std::variant<Idle, Transcribing, Paused, Sending>;

struct Never {};
struct Looking {
  bool everywhere = false;
  std::optional<formats::CheckProgress> checking;
};
struct Done {
  bool everywhere = false;
  std::vector<formats::FoundFile> usable;
  std::vector<formats::FoundFile> unusable;
  std::vector<std::string> denied;
  bool stopped = false;
};
using Search = std::variant<Never, Looking, Done>;

struct View {
  formats::Choice choice = formats::Choice::server;
  State state;
  Work work;
  std::optional<ProcessingProblem> problem;
  std::optional<ModelRefusal> problem_reason;
  std::uint64_t model_bytes = 0;
  bool model_present = false;
  std::optional<formats::FoundModelView> found;
  std::optional<formats::FoundModelView> problem_model;
  Search search;
  bool asks_first = false;
  std::optional<formats::CheckProgress> checking;
  std::vector<formats::ModelRow> models;
  formats::Routes routes;
  bool core_ml = false;
};

}  // namespace velmor::transcribe::wire

namespace velmor::formats {

namespace w = transcribe::wire;

template <>
struct EnumOf<transcribe::UnableReason> {
  static constexpr std::string_view names[] = {"needs_apple_silicon", "needs_memory", "needs_newer_processor",
                                               "not_supported",       "too_slow",     "test_failed"};
};
template <>
struct EnumOf<transcribe::ProcessingProblem> {
  static constexpr std::string_view names[] = {"download_failed", "model_mismatch",    "no_space",
                                               "load_failed",     "refused",           "found_gone",
                                               "found_changed",   "found_too_slow",    "found_check_failed",
                                               "found_failed",    "found_not_allowed", "engine_crashed"};
};
template <>
struct EnumOf<transcribe::ModelRefusal> {
  static constexpr std::string_view names[] = {"unreadable",   "not_a_model", "cut_short", "dimensions",
                                               "storage_type", "damaged",     "not_finite"};
};

#define VELMOR_EMPTY_RECORD(T)           \
  template <>                            \
  struct RecordOf<T> {                   \
    static constexpr auto name = #T;     \
    static constexpr auto keys = Keys{}; \
  }
VELMOR_EMPTY_RECORD(w::WorkspaceOff);
VELMOR_EMPTY_RECORD(w::Available);
VELMOR_EMPTY_RECORD(w::Testing);
VELMOR_EMPTY_RECORD(w::Ready);
VELMOR_EMPTY_RECORD(w::Idle);
VELMOR_EMPTY_RECORD(w::Never);
#undef VELMOR_EMPTY_RECORD

template <>
struct RecordOf<w::Unable> {
  static constexpr auto name = "Unable";
  static constexpr auto keys = Keys{required("reason", &w::Unable::reason)};
};
template <>
struct RecordOf<w::Downloading> {
  static constexpr auto name = "Downloading";
  static constexpr auto keys =
      Keys{required("received", &w::Downloading::received), required("total", &w::Downloading::total)};
};
template <>
struct RecordOf<w::State> {
  static constexpr auto name = "ProcessingState";
  static constexpr auto tag = "kind";
  static constexpr auto forms = Forms{form<w::Unable>("unable"),       form<w::WorkspaceOff>("workspace_off"),
                                      form<w::Available>("available"), form<w::Downloading>("downloading"),
                                      form<w::Testing>("testing"),     form<w::Ready>("ready")};
};

template <>
struct RecordOf<w::Transcribing> {
  static constexpr auto name = "Transcribing";
  static constexpr auto keys =
      Keys{required("percent", &w::Transcribing::percent), required("waiting", &w::Transcribing::waiting)};
};
template <>
struct RecordOf<w::Paused> {
  static constexpr auto name = "Paused";
  static constexpr auto keys = Keys{required("waiting", &w::Paused::waiting)};
};
template <>
struct RecordOf<w::Sending> {
  static constexpr auto name = "Sending";
  static constexpr auto keys = Keys{required("waiting", &w::Sending::waiting)};
};
template <>
struct RecordOf<w::Work> {
  static constexpr auto name = "WorkView";
  static constexpr auto tag = "kind";
  static constexpr auto forms = Forms{form<w::Idle>("idle"), form<w::Transcribing>("transcribing"),
                                      form<w::Paused>("paused_for_recording"), form<w::Sending>("sending")};
};

template <>
struct RecordOf<w::Looking> {
  static constexpr auto name = "Looking";
  static constexpr auto keys =
      Keys{required("everywhere", &w::Looking::everywhere), optional("checking", &w::Looking::checking)};
};
template <>
struct RecordOf<w::Done> {
  static constexpr auto name = "Done";
  static constexpr auto keys =
      Keys{required("everywhere", &w::Done::everywhere), required("usable", &w::Done::usable),
           required("unusable", &w::Done::unusable), required("denied", &w::Done::denied),
           required("stopped", &w::Done::stopped)};
};
template <>
struct RecordOf<w::Search> {
  static constexpr auto name = "SearchView";
  static constexpr auto tag = "kind";
  static constexpr auto forms =
      Forms{form<w::Never>("never"), form<w::Looking>("looking"), form<w::Done>("done")};
};

template <>
struct RecordOf<w::View> {
  using R = w::View;
  static constexpr auto name = "ProcessingView";
  static constexpr auto keys = Keys{
      required("choice", &R::choice),
      required("state", &R::state),
      required("work", &R::work),
      optional("problem", &R::problem),
      optional("problemReason", &R::problem_reason),
      required("modelBytes", &R::model_bytes),
      required("modelPresent", &R::model_present),
      optional("found", &R::found),
      optional("problemModel", &R::problem_model),
      required("search", &R::search),
      required("asksFirst", &R::asks_first),
      optional("checking", &R::checking),
      required("models", &R::models),
      required("routes", &R::routes),
      required("coreMl", &R::core_ml),
  };
};

}  // namespace velmor::formats

namespace velmor::transcribe {
namespace {

wire::State wire_state(const ProcessingState& s) {
  switch (s.kind) {
    case ProcessingState::Kind::unable:
      return wire::Unable{s.reason.value_or(UnableReason::not_supported)};
    case ProcessingState::Kind::workspace_off:
      return wire::WorkspaceOff{};
    case ProcessingState::Kind::available:
      return wire::Available{};
    case ProcessingState::Kind::downloading:
      return wire::Downloading{s.received, s.total};
    case ProcessingState::Kind::testing:
      return wire::Testing{};
    case ProcessingState::Kind::ready:
      break;
  }
  return wire::Ready{};
}

wire::Work wire_work(const WorkView& w) {
  switch (w.kind) {
    case WorkView::Kind::idle:
      return wire::Idle{};
    case WorkView::Kind::transcribing:
      return wire::Transcribing{w.percent, w.waiting};
    case WorkView::Kind::paused_for_recording:
      return wire::Paused{w.waiting};
    case WorkView::Kind::sending:
      break;
  }
  return wire::Sending{w.waiting};
}

wire::Search wire_search(const SearchView& s) {
  switch (s.kind) {
    case SearchView::Kind::never:
      return wire::Never{};
    case SearchView::Kind::looking:
      return wire::Looking{s.everywhere, s.checking};
    case SearchView::Kind::done:
      break;
  }
  return wire::Done{s.everywhere, s.usable, s.unusable, s.denied, s.stopped};
}

}  // namespace

std::string write_processing_view(const ProcessingView& view) {
  const wire::View out{view.choice,          wire_state(view.state),
                       wire_work(view.work), view.problem,
                       view.problem_reason,  view.model_bytes,
                       view.model_present,   view.found,
                       view.problem_model,   wire_search(view.search),
                       view.asks_first,      view.checking,
                       view.models,          view.routes,
                       view.core_ml};
  auto written = formats::write_compact(out);
  // The builder shows every path as valid UTF-8, so writing cannot fail; should it still, the
  // window keeps its last view rather than getting a broken one.
  return written ? std::move(*written) : std::string("null");
}

}  // namespace velmor::transcribe
