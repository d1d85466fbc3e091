#include "formats/transcription.h"

namespace velmor::formats {

void TrackWork::use_engine(const std::string& engine_text) {
  if (engine != engine_text) {
    done_sec = 0;
    segments.clear();
  }
  engine = engine_text;
}

TrackWork track_work(const Job& job, Track track) {
  auto entry = job.work.find(std::string(enum_text(track)));
  if (entry == job.work.end()) return TrackWork{};
  return entry->second;
}

bool job_complete(const Job& job) {
  if (job.state != JobState::queued) return false;
  for (Track track : job.tracks) {
    auto entry = job.work.find(std::string(enum_text(track)));
    if (entry == job.work.end()) return false;
    const TrackStatus status = entry->second.status;
    if (status != TrackStatus::sent && status != TrackStatus::refused) return false;
  }
  return true;
}

std::vector<Track> tracks_to_send(const Job& job) {
  std::vector<Track> waiting;
  for (Track track : job.tracks) {
    if (track_work(job, track).status == TrackStatus::done) waiting.push_back(track);
  }
  return waiting;
}

}  // namespace velmor::formats
