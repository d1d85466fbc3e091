#pragma once
// The records of on-device transcription's own files: the job journal (job.json), the stored
// choices and check results (state.json), the model-hash cache (found-models.json), and the
// parts of the processing view that the settings window shows.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "formats/device_api.h"
#include "formats/enums.h"
#include "formats/json/record.h"

namespace velmor::formats {

// ---- the job journal (job.json) --------------------------------------------------------------

// A stretch of a recording, in milliseconds from its start.
struct Span {
  std::uint64_t from_ms = 0;
  std::uint64_t to_ms = 0;
  friend bool operator==(const Span&, const Span&) = default;
};

// The job's own copy of one closed piece, placed on the track's timeline at its start offset.
struct PieceRef {
  std::uint32_t n = 0;
  std::filesystem::path path;
  std::uint64_t start_offset_ms = 0;
  std::uint64_t duration_ms = 0;
  std::string sha256;
  friend bool operator==(const PieceRef&, const PieceRef&) = default;
};

// A track's language plan, made once before its first chunk so that a resumed track is not
// planned again. An absent language lets the engine detect it.
struct Plan {
  std::optional<Language> language;
  std::vector<std::optional<Language>> recovery;
  bool speech = false;
  bool arabic = false;
  friend bool operator==(const Plan&, const Plan&) = default;
};

// The progress of one track; a track without an entry is the default value.
struct TrackWork {
  TrackStatus status = TrackStatus::pending;
  std::optional<Plan> planned;
  double done_sec = 0;
  std::vector<Seg> segments;
  std::optional<std::string> engine;  // the engine's provider, "/", the model's name

  // Binds the work to the engine that continues it: progress made by another engine is dropped,
  // so one transcript never mixes two engines' segments.
  void use_engine(const std::string& engine_text);
  friend bool operator==(const TrackWork&, const TrackWork&) = default;
};

struct Job {
  std::string local_id;
  std::string account_user_id;
  JobState state = JobState::collecting;
  std::vector<Track> tracks;
  std::vector<PieceRef> mic;
  std::vector<PieceRef> call;
  std::vector<Span> mute_timeline;
  std::vector<Span> pauses;
  std::vector<Span> gaps;
  std::vector<Language> expected_languages;
  std::optional<std::string> server_id;
  // Keyed by the track's text; entries under other keys are kept and written back unused.
  std::map<std::string, TrackWork> work;
  friend bool operator==(const Job&, const Job&) = default;
};

// The track's work, or the default one when the job has no entry for it.
TrackWork track_work(const Job& job, Track track);
// Queued, and every listed track sent or refused (a queued job without tracks is complete).
bool job_complete(const Job& job);
// The listed tracks, in their order, whose transcript is saved and waits to be sent.
std::vector<Track> tracks_to_send(const Job& job);

// ---- speed checks and model hashes (state.json, found-models.json) ---------------------------

struct SpeedResult {
  std::string engine_id;
  std::string model_sha256;
  double real_time_factor = 0;
  bool passed = false;
  std::uint64_t audio_ms = 0;
  std::uint64_t took_ms = 0;
  std::uint64_t lines = 0;
  bool could_not_run = false;
  bool wrong_text = false;
  friend bool operator==(const SpeedResult&, const SpeedResult&) = default;
};

struct CacheEntry {
  std::filesystem::path path;
  std::uint64_t bytes = 0;
  std::uint64_t modified_ms = 0;
  std::string sha256;
  // What a user cannot set back (a swapped-in file has another inode, and touching the times
  // moves the change time); an entry without them is not trusted.
  std::optional<std::uint64_t> inode;
  std::optional<std::uint64_t> changed_ms;
  friend bool operator==(const CacheEntry&, const CacheEntry&) = default;
};

// The content of found-models.json, oldest entry first.
struct HashCache {
  std::vector<CacheEntry> entries;
  friend bool operator==(const HashCache&, const HashCache&) = default;
};

// ---- the stored choices (state.json) ---------------------------------------------------------

// Where a model was found: the other program that downloaded it, or only the folder.
struct Source {
  std::optional<std::string> app;
  std::string folder;
  friend bool operator==(const Source&, const Source&) = default;
};

struct ChosenModel {
  std::filesystem::path path;
  std::string name;
  std::string variant;
  std::string model;
  std::string sha256;
  std::uint64_t bytes = 0;
  std::uint64_t modified_ms = 0;
  Source source;
  ModelFormat format = ModelFormat::whisper_cpp;
  ModelServes serves = ModelServes::arabic_and_english;
  std::optional<std::filesystem::path> tokenizer;
  friend bool operator==(const ChosenModel&, const ChosenModel&) = default;
};

struct Stored {
  Choice choice = Choice::server;
  // An earlier version's single result: read so that it can be moved into `speeds`, never written.
  std::optional<SpeedResult> speed;
  std::vector<SpeedResult> speeds;
  std::optional<std::string> testing;  // the running check's engine id, "/", the model's id
  std::optional<ChosenModel> found;
  std::optional<ChosenModel> english;
  bool english_large = false;
  friend bool operator==(const Stored&, const Stored&) = default;
};

// ---- parts of the processing view (written only) ---------------------------------------------

struct ModelRow {
  std::filesystem::path path;
  std::string model;
  ModelServes serves = ModelServes::arabic_and_english;
  ModelProvider provider = ModelProvider::whisper_cpp;
  std::uint64_t bytes = 0;
  std::optional<Source> source;  // none for the program's own model
  bool own = false;
  bool english = false;
  bool arabic = false;
  ModelCheck check = ModelCheck::owed;
  friend bool operator==(const ModelRow&, const ModelRow&) = default;
};

struct FoundModelView {
  std::filesystem::path path;
  std::string model;
  std::string variant;
  Source source;
  std::uint64_t bytes = 0;
  ModelFormat format = ModelFormat::whisper_cpp;
  ModelServes serves = ModelServes::arabic_and_english;
  friend bool operator==(const FoundModelView&, const FoundModelView&) = default;
};

struct FoundFile {
  std::filesystem::path path;
  std::string model;
  ModelFormat format = ModelFormat::whisper_cpp;
  std::optional<std::string> variant;
  Source source;
  std::uint64_t bytes = 0;
  std::optional<RefusalReason> reason;  // none in the usable list
  std::optional<ModelServes> serves;
  std::optional<ModelProvider> provider;
  friend bool operator==(const FoundFile&, const FoundFile&) = default;
};

// A model file being read and hashed to check it.
struct CheckProgress {
  std::string model;
  std::optional<std::string> variant;
  Source source;
  std::uint64_t received = 0;
  std::uint64_t total = 0;
  friend bool operator==(const CheckProgress&, const CheckProgress&) = default;
};

// How calls in one language will be transcribed; the object's `kind` names the form.
struct RouteModel {
  std::string model;
  bool own = false;
  std::optional<Source> source;
  friend bool operator==(const RouteModel&, const RouteModel&) = default;
};
struct RouteChecking {
  std::string model;
  bool own = false;
  std::optional<Source> source;
  friend bool operator==(const RouteChecking&, const RouteChecking&) = default;
};
struct RouteDownloading {
  std::uint64_t received = 0;
  std::uint64_t total = 0;
  friend bool operator==(const RouteDownloading&, const RouteDownloading&) = default;
};
struct RouteServer {
  friend bool operator==(const RouteServer&, const RouteServer&) = default;
};
struct RouteNotExpected {
  friend bool operator==(const RouteNotExpected&, const RouteNotExpected&) = default;
};
using RouteState = std::variant<RouteModel, RouteChecking, RouteDownloading, RouteServer, RouteNotExpected>;

struct Routes {
  RouteState english = RouteServer{};
  RouteState arabic = RouteServer{};
  friend bool operator==(const Routes&, const Routes&) = default;
};

// ---- key orders ------------------------------------------------------------------------------

template <>
struct RecordOf<Span> {
  static constexpr auto name = "Span";
  static constexpr auto keys = Keys{required("fromMs", &Span::from_ms), required("toMs", &Span::to_ms)};
};

template <>
struct RecordOf<PieceRef> {
  using R = PieceRef;
  static constexpr auto name = "PieceRef";
  static constexpr auto keys = Keys{
      required("n", &R::n),
      required("path", &R::path),
      required("startOffsetMs", &R::start_offset_ms),
      required("durationMs", &R::duration_ms),
      required("sha256", &R::sha256),
  };
};

template <>
struct RecordOf<Plan> {
  using R = Plan;
  static constexpr auto name = "Plan";
  static constexpr auto keys = Keys{
      optional("language", &R::language),
      required("recovery", &R::recovery),
      required("speech", &R::speech),
      defaulted("arabic", &R::arabic),
  };
};

template <>
struct RecordOf<TrackWork> {
  using R = TrackWork;
  static constexpr auto name = "TrackWork";
  static constexpr auto keys = Keys{
      required("status", &R::status),     optional("planned", &R::planned), required("doneSec", &R::done_sec),
      required("segments", &R::segments), optional("engine", &R::engine),
  };
};

template <>
struct RecordOf<Job> {
  using R = Job;
  static constexpr auto name = "Job";
  static constexpr auto keys = Keys{
      required("localId", &R::local_id),
      required("accountUserId", &R::account_user_id),
      required("state", &R::state),
      required("tracks", &R::tracks),
      required("mic", &R::mic),
      required("call", &R::call),
      required("muteTimeline", &R::mute_timeline),
      required("pauses", &R::pauses),
      required("gaps", &R::gaps),
      required("expectedLanguages", &R::expected_languages),
      optional("serverId", &R::server_id),
      required("work", &R::work),
  };
};

template <>
struct RecordOf<SpeedResult> {
  using R = SpeedResult;
  static constexpr auto name = "SpeedResult";
  static constexpr auto keys = Keys{
      required("engineId", &R::engine_id),
      defaulted("modelSha256", &R::model_sha256),
      required("realTimeFactor", &R::real_time_factor),
      required("passed", &R::passed),
      required("audioMs", &R::audio_ms),
      required("tookMs", &R::took_ms),
      required("lines", &R::lines),
      defaulted("couldNotRun", &R::could_not_run),
      defaulted("wrongText", &R::wrong_text),
  };
};

template <>
struct RecordOf<CacheEntry> {
  using R = CacheEntry;
  static constexpr auto name = "CacheEntry";
  static constexpr auto keys = Keys{
      required("path", &R::path),
      required("bytes", &R::bytes),
      required("modifiedMs", &R::modified_ms),
      required("sha256", &R::sha256),
      left_out_when_absent("inode", &R::inode),
      left_out_when_absent("changedMs", &R::changed_ms),
  };
};

template <>
struct RecordOf<HashCache> {
  static constexpr auto name = "HashCache";
  static constexpr auto keys = Keys{required("entries", &HashCache::entries)};
};

template <>
struct RecordOf<Source> {
  static constexpr auto name = "Source";
  static constexpr auto keys = Keys{optional("app", &Source::app), required("folder", &Source::folder)};
};

template <>
struct RecordOf<ChosenModel> {
  using R = ChosenModel;
  static constexpr auto name = "ChosenModel";
  static constexpr auto keys = Keys{
      required("path", &R::path),
      required("name", &R::name),
      required("variant", &R::variant),
      required("model", &R::model),
      required("sha256", &R::sha256),
      required("bytes", &R::bytes),
      required("modifiedMs", &R::modified_ms),
      required("source", &R::source),
      defaulted("format", &R::format),
      defaulted("serves", &R::serves),
      optional("tokenizer", &R::tokenizer),
  };
};

template <>
struct RecordOf<Stored> {
  using R = Stored;
  static constexpr auto name = "Stored";
  static constexpr auto keys = Keys{
      required("choice", &R::choice),
      read_only(optional("speed", &R::speed)),
      defaulted("speeds", &R::speeds),
      optional("testing", &R::testing),
      optional("found", &R::found),
      optional("english", &R::english),
      defaulted("englishLarge", &R::english_large),
  };
};

template <>
struct RecordOf<ModelRow> {
  using R = ModelRow;
  static constexpr auto name = "ModelRow";
  static constexpr auto keys = Keys{
      required("path", &R::path),         required("model", &R::model),     required("serves", &R::serves),
      required("provider", &R::provider), required("bytes", &R::bytes),     optional("source", &R::source),
      required("own", &R::own),           required("english", &R::english), required("arabic", &R::arabic),
      required("check", &R::check),
  };
};

template <>
struct RecordOf<FoundModelView> {
  using R = FoundModelView;
  static constexpr auto name = "FoundModelView";
  static constexpr auto keys = Keys{
      required("path", &R::path),     required("model", &R::model), required("variant", &R::variant),
      required("source", &R::source), required("bytes", &R::bytes), required("format", &R::format),
      required("serves", &R::serves),
  };
};

template <>
struct RecordOf<FoundFile> {
  using R = FoundFile;
  static constexpr auto name = "FoundFile";
  static constexpr auto keys = Keys{
      required("path", &R::path),       required("model", &R::model),   required("format", &R::format),
      optional("variant", &R::variant), required("source", &R::source), required("bytes", &R::bytes),
      optional("reason", &R::reason),   optional("serves", &R::serves), optional("provider", &R::provider),
  };
};

template <>
struct RecordOf<CheckProgress> {
  using R = CheckProgress;
  static constexpr auto name = "CheckProgress";
  static constexpr auto keys = Keys{
      required("model", &R::model),       optional("variant", &R::variant), required("source", &R::source),
      required("received", &R::received), required("total", &R::total),
  };
};

template <>
struct RecordOf<RouteModel> {
  using R = RouteModel;
  static constexpr auto name = "RouteModel";
  static constexpr auto keys =
      Keys{required("model", &R::model), required("own", &R::own), optional("source", &R::source)};
};
template <>
struct RecordOf<RouteChecking> {
  using R = RouteChecking;
  static constexpr auto name = "RouteChecking";
  static constexpr auto keys =
      Keys{required("model", &R::model), required("own", &R::own), optional("source", &R::source)};
};
template <>
struct RecordOf<RouteDownloading> {
  using R = RouteDownloading;
  static constexpr auto name = "RouteDownloading";
  static constexpr auto keys = Keys{required("received", &R::received), required("total", &R::total)};
};
template <>
struct RecordOf<RouteServer> {
  static constexpr auto name = "RouteServer";
  static constexpr auto keys = Keys{};
};
template <>
struct RecordOf<RouteNotExpected> {
  static constexpr auto name = "RouteNotExpected";
  static constexpr auto keys = Keys{};
};
template <>
struct RecordOf<RouteState> {
  static constexpr auto name = "RouteState";
  static constexpr auto tag = "kind";
  static constexpr auto forms = Forms{
      form<RouteModel>("model"),
      form<RouteChecking>("checking"),
      form<RouteDownloading>("downloading"),
      form<RouteServer>("server"),
      form<RouteNotExpected>("not_expected"),
  };
};

template <>
struct RecordOf<Routes> {
  static constexpr auto name = "Routes";
  static constexpr auto keys =
      Keys{required("english", &Routes::english), required("arabic", &Routes::arabic)};
};

}  // namespace velmor::formats
