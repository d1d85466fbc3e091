#include "transcribe/track.h"

#include <algorithm>
#include <cmath>

#include "transcribe/jobs.h"
#include "transcribe/lang.h"
#include "transcribe/loops.h"
#include "transcribe/timeline.h"
#include "util/unicode.h"

namespace velmor::transcribe {

Result<std::vector<std::int16_t>, std::string> PieceAudio::read(const std::vector<PieceRef>& pieces,
                                                                std::uint64_t duration_ms,
                                                                const std::vector<Span>& silent) {
  auto samples = timeline::track_timeline(pieces, duration_ms, silent);
  if (!samples) return tl::unexpected(samples.error().display());
  return std::move(*samples);
}

std::uint64_t recording_duration_ms(const Job& job) {
  std::uint64_t duration = 0;
  for (const auto* pieces : {&job.mic, &job.call}) {
    for (const auto& piece : *pieces)
      duration = std::max(duration, piece.start_offset_ms + piece.duration_ms);
  }
  for (const auto& gap : job.gaps) duration = std::max(duration, gap.to_ms);
  return duration;
}

TrackError track::from_engine_error(const EngineError& error) {
  switch (error.kind) {
    case EngineError::Stopped:
      return TrackError::stopped();
    case EngineError::Load:
      return {TrackError::ModelLoad, error.text};
    case EngineError::Pass:
      return {TrackError::Failed, "the pass failed: " + error.text};
    case EngineError::EnglishOnly:
      return {TrackError::EnglishOnly, error.text};
  }
  return TrackError::stopped();
}

std::vector<float> to_engine_audio(std::span<const std::int16_t> samples, std::size_t from, std::size_t to) {
  to = std::min(to, samples.size());
  from = std::min(from, to);
  std::vector<float> out(to - from);
  for (std::size_t i = from; i < to; ++i) out[i - from] = static_cast<float>(samples[i]) * (1.0f / 32768.0f);
  return out;
}

namespace track {
namespace {

constexpr double kRate = 16000.0;
constexpr double kEndTolerance = 0.01;
constexpr double kLeastRedoProgress = 1.0;

std::size_t sample_at(double seconds, std::size_t count) {
  const double position = std::round(std::max(seconds, 0.0) * kRate);
  if (!(position < static_cast<double>(count))) return count;
  return static_cast<std::size_t>(position);
}

void sort_by_time(std::vector<Seg>& segments) {
  std::stable_sort(segments.begin(), segments.end(), [](const Seg& a, const Seg& b) {
    if (a.start != b.start) return a.start < b.start;
    return a.end < b.end;
  });
}

// The engine's segments of the stretch [from, to) placed on the track; blank ones dropped.
std::vector<Seg> place(std::vector<Seg> segments, double from, double to) {
  std::vector<Seg> placed;
  for (auto& segment : segments) {
    if (unicode::trim(segment.text).empty()) continue;
    const double start = round_ms(std::min(segment.start + from, to));
    segment.end = round_ms(std::max(start, std::min(segment.end + from, to)));
    segment.start = start;
    placed.push_back(std::move(segment));
  }
  return placed;
}

// The languages of the recovery pass, as far as the model serves them.
std::vector<std::optional<Language>> recovery_languages(const formats::Plan& plan,
                                                        const SpeechEngine& engine) {
  std::vector<std::optional<Language>> languages;
  for (const auto& entry : plan.recovery) {
    std::optional<std::optional<Language>> kept;
    if (entry) {
      if (engine.serves_language(*entry)) kept = entry;
    } else if (engine.serves_language(Language::ar)) {
      kept = std::optional<Language>();
    } else if (engine.serves_language(Language::en)) {
      kept = std::optional<Language>(Language::en);
    }
    if (kept && std::find(languages.begin(), languages.end(), *kept) == languages.end())
      languages.push_back(*kept);
  }
  if (languages.empty()) languages.emplace_back();
  return languages;
}

}  // namespace

double round_ms(double seconds) { return std::round(seconds * 1000.0) / 1000.0; }

Result<TrackTranscript, TrackError> TrackRun::transcribe_track(TrackAudioSource& audio, SpeechEngine& engine,
                                                               const Job& job, Track track, TrackWork work,
                                                               formats::EngineKind kind,
                                                               const StopCheck& should_stop,
                                                               const SaveWork& save_work,
                                                               const ReportFraction& report_fraction) const {
  const auto& pieces = track == Track::mic ? job.mic : job.call;
  const std::uint64_t duration_ms = recording_duration_ms(job);
  auto read = audio.read(pieces, duration_ms, jobs::silent_spans(job, track));
  if (!read) return tl::unexpected(TrackError{TrackError::Audio, read.error()});
  const std::vector<std::int16_t> samples = std::move(*read);
  const double length = static_cast<double>(samples.size()) / kRate;

  if (!work.planned) {
    if (should_stop()) return tl::unexpected(TrackError::stopped());
    auto plan =
        lang::make_plan(&engine, lang::expected_order(job.expected_languages), samples, should_stop, true);
    if (!plan) return tl::unexpected(plan.error());
    work.planned = std::move(*plan);
    save_work(work);
  }
  const formats::Plan plan = *work.planned;

  if (plan.speech) {
    while (length - kEndTolerance > work.done_sec) {
      if (should_stop()) return tl::unexpected(TrackError::stopped());
      const double from = work.done_sec;
      double to = std::min(from + chunk_sec_, length);
      const auto stretch =
          to_engine_audio(samples, sample_at(from, samples.size()), sample_at(to, samples.size()));
      auto heard = engine.transcribe(stretch, engine_language(plan.language), should_stop);
      if (!heard) return tl::unexpected(from_engine_error(heard.error()));
      auto chunk = place(std::move(*heard), from, to);
      sort_by_time(chunk);
      // The chunk's last segment may be cut off at the chunk's end: the next chunk starts where it
      // began and hears it whole.
      if (chunk.size() >= 2 && to < length - kEndTolerance) {
        const double cut_start = chunk.back().start;
        chunk.pop_back();
        if (cut_start > from + kLeastRedoProgress) to = cut_start;
      }
      work.segments.insert(work.segments.end(), std::make_move_iterator(chunk.begin()),
                           std::make_move_iterator(chunk.end()));
      work.done_sec = to;
      save_work(work);
      report_fraction(static_cast<float>(std::min(to / length, 1.0)));
    }
    sort_by_time(work.segments);
  } else {
    work.done_sec = length;
  }

  formats::DeviceTranscriptRequest request;
  request.v = 1;
  request.track = track;

  if (plan.speech) {
    const auto languages = recovery_languages(plan, engine);
    const auto findings = loops::find_loop_windows(work.segments, samples, 16000);
    std::vector<Seg> fresh;
    std::vector<std::uint64_t> flagged;
    for (const auto& [from, to] : findings.windows) {
      const auto redo = loops::redo_windows(from, to);
      std::vector<Seg> survivors;
      bool complete = true;
      for (std::size_t r = 0; r < redo.size() && complete; ++r) {
        const auto& piece = redo[r];
        const auto stretch = to_engine_audio(samples, sample_at(piece.start, samples.size()),
                                             sample_at(piece.start + piece.length, samples.size()));
        std::vector<loops::LanguageAttempt> attempts;
        for (const auto& language : languages) {
          auto heard = engine.transcribe(stretch, engine_language(language), should_stop);
          if (!heard) {
            if (heard.error().kind == EngineError::Stopped) return tl::unexpected(TrackError::stopped());
            complete = false;  // the window is given up, the others go on
            break;
          }
          std::vector<Seg> clean;
          for (auto& segment : place(std::move(*heard), piece.start, piece.start + piece.length)) {
            if (loops::is_clean(segment, samples, 16000)) clean.push_back(std::move(segment));
          }
          attempts.push_back({language, std::move(clean)});
        }
        if (!complete) break;
        const bool last = r + 1 == redo.size();
        for (auto& segment : loops::pick_language(attempts, plan.language).segments) {
          const double middle = (segment.start + segment.end) / 2;
          if ((piece.keep_from <= middle && middle < piece.keep_to) || (last && middle == piece.keep_to)) {
            segment.recovered = true;
            survivors.push_back(std::move(segment));
          }
        }
      }
      if (!complete) continue;
      request.loop_windows.push_back({round_ms(from), round_ms(to)});
      fresh.insert(fresh.end(), std::make_move_iterator(survivors.begin()),
                   std::make_move_iterator(survivors.end()));
      for (std::size_t index : findings.heard) {
        const auto& segment = work.segments[index];
        const double middle = (segment.start + segment.end) / 2;
        if (from <= middle && middle <= to &&
            std::find(flagged.begin(), flagged.end(), index) == flagged.end()) {
          flagged.push_back(index);
        }
      }
    }
    std::sort(flagged.begin(), flagged.end());
    const std::vector<std::size_t> flagged_indexes(flagged.begin(), flagged.end());
    request.recovered = loops::merge_recovered(std::move(fresh), work.segments, flagged_indexes);
    request.flagged = std::move(flagged);
  }

  if (plan.language) {
    request.language = *plan.language;
  } else {
    request.language = job.expected_languages.empty() ? Language::ar : job.expected_languages.front();
  }
  request.engine.provider = engine.provider();
  request.engine.model = engine.model_name();
  request.engine.device_kind = kind;
  request.segments = work.segments;
  request.audio.duration_ms = duration_ms;
  for (const auto& piece : pieces) {
    request.audio.pieces.push_back({piece.n, piece.start_offset_ms, piece.duration_ms, piece.sha256});
  }
  std::stable_sort(request.audio.pieces.begin(), request.audio.pieces.end(),
                   [](const auto& a, const auto& b) { return a.n < b.n; });
  return TrackTranscript{std::move(work), std::move(request)};
}

}  // namespace track
}  // namespace velmor::transcribe
