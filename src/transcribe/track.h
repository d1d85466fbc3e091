#pragma once
// The transcription of one track of a job: its audio in chunks of at most five minutes, progress
// saved after every chunk so a stop or a crash costs at most one chunk, then a second pass over
// the stretches where the model looped, and the transcript request that goes to the server. The
// run writes no file itself: the caller's callbacks save the work and store the request.
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "formats/device_api.h"
#include "formats/transcription.h"
#include "transcribe/engine.h"
#include "util/result.h"

namespace velmor::transcribe {

using formats::Job;
using formats::PieceRef;
using formats::Span;
using formats::Track;
using formats::TrackWork;

// The track's audio: duration_ms × 16 signed 16-bit samples, silent spans zeroed, or the piece
// reader's error.
class TrackAudioSource {
 public:
  virtual ~TrackAudioSource() = default;
  virtual Result<std::vector<std::int16_t>, std::string> read(const std::vector<PieceRef>& pieces,
                                                              std::uint64_t duration_ms,
                                                              const std::vector<Span>& silent) = 0;
};

// The job's own piece files, read through the recording's timeline at 16 kHz.
class PieceAudio final : public TrackAudioSource {
 public:
  Result<std::vector<std::int16_t>, std::string> read(const std::vector<PieceRef>& pieces,
                                                      std::uint64_t duration_ms,
                                                      const std::vector<Span>& silent) override;
};

// The recording's length in whole milliseconds: the latest end of a piece of either track or of a
// gap. Both tracks are read over this one length.
std::uint64_t recording_duration_ms(const Job& job);

struct TrackError {
  enum Kind : std::uint8_t { Audio, Stopped, Failed, ModelLoad, EnglishOnly };
  Kind kind = Stopped;
  std::string text;  // the reader's error for Audio; none for Stopped

  static TrackError stopped() { return {Stopped, {}}; }
  friend bool operator==(const TrackError&, const TrackError&) = default;
};

namespace track {
TrackError from_engine_error(const EngineError& error);
}

// Seconds as floats for the engine: each sample × 2^-15.
std::vector<float> to_engine_audio(std::span<const std::int16_t> samples, std::size_t from, std::size_t to);

using SaveWork = std::function<void(const TrackWork&)>;
using ReportFraction = std::function<void(float)>;

namespace track {

// Seconds rounded to the millisecond, halves away from zero.
double round_ms(double seconds);

struct TrackTranscript {
  TrackWork work;
  formats::DeviceTranscriptRequest request;
};

// Five minutes of audio per chunk: progress is saved after each one.
inline constexpr double kChunkSec = 300.0;

class TrackRun {
 public:
  // A shorter chunk only lets tests work on short tracks.
  explicit TrackRun(double chunk_sec = kChunkSec) : chunk_sec_(chunk_sec) {}

  Result<TrackTranscript, TrackError> transcribe_track(TrackAudioSource& audio, SpeechEngine& engine,
                                                       const Job& job, Track track, TrackWork work,
                                                       formats::EngineKind kind, const StopCheck& should_stop,
                                                       const SaveWork& save_work,
                                                       const ReportFraction& report_fraction) const;

 private:
  double chunk_sec_;
};

inline Result<TrackTranscript, TrackError> transcribe_track(TrackAudioSource& audio, SpeechEngine& engine,
                                                            const Job& job, Track track, TrackWork work,
                                                            formats::EngineKind kind,
                                                            const StopCheck& should_stop,
                                                            const SaveWork& save_work,
                                                            const ReportFraction& report_fraction) {
  return TrackRun().transcribe_track(audio, engine, job, track, std::move(work), kind, should_stop, save_work,
                                     report_fraction);
}

}  // namespace track

}  // namespace velmor::transcribe
