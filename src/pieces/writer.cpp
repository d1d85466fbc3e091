#include "pieces/writer.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <limits>
#include <system_error>

#include "util/atomic_file.h"
#include "util/log.h"

namespace velmor::pieces::writer {
namespace {

constexpr log::Target kLog{"velmor_desktop_lib::pieces::writer"};
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kLongGapMs = 600'000;  // fixed: it does not follow the piece length
constexpr std::uint64_t kLargestPageHeader = 27 + 255;
constexpr std::uint64_t kSizeMargin = 65'536;
constexpr std::uint64_t kSmallestThreshold = 16'384;

std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) { return (b != 0 && a > kMax / b) ? kMax : a * b; }
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return a > kMax - b ? kMax : a + b; }
std::uint64_t to_position(std::uint64_t ms) { return sat_mul(ms, 48); }
std::uint64_t ceil_ms(std::uint64_t position) { return position / 48 + (position % 48 != 0 ? 1 : 0); }

std::string_view display_name(capture::Track track) { return track == capture::Track::mic ? "Mic" : "Call"; }

}  // namespace

std::optional<std::uint32_t> parse_piece_number(std::string_view name) {
  constexpr std::string_view kSuffix = ".opus";
  if (name.size() <= kSuffix.size() || !name.ends_with(kSuffix)) return std::nullopt;
  std::string_view digits = name.substr(0, name.size() - kSuffix.size());
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 10);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

std::string piece_file_name(std::uint32_t n) { return fmt::format("{:04}.opus", n); }

struct PieceWriter::TrackState {
  capture::Track track;
  align::Aligner aligner;
  gate::Gate gate;
  std::unique_ptr<opus_ogg::PieceFile> open;
  std::filesystem::path open_path;
  // The track folder the open piece was created in, held while it is written: it is the folder the
  // piece's path must still lead to when the piece is handed out.
  UniqueFd open_folder;
  std::uint64_t piece_start = 0;
  std::uint32_t piece_number = 0;
  std::uint64_t position = 0;
  std::uint32_t next_number = 0;

  explicit TrackState(capture::Track t) : track(t), gate(t == capture::Track::mic) {}
};

PieceWriter::PieceWriter() = default;
PieceWriter::PieceWriter(PieceWriter&&) noexcept = default;
PieceWriter& PieceWriter::operator=(PieceWriter&&) noexcept = default;
PieceWriter::~PieceWriter() = default;

Result<PieceWriter, WriterError> PieceWriter::create(const std::filesystem::path& folder,
                                                     std::span<const capture::Track> tracks,
                                                     std::uint64_t origin_ms, WriterSettings settings,
                                                     std::uint32_t first_number) {
  return create(held_folder(folder.parent_path()), folder, tracks, origin_ms, settings, first_number);
}

Result<PieceWriter, WriterError> PieceWriter::create(HeldFolder& root, const std::filesystem::path& folder,
                                                     std::span<const capture::Track> tracks,
                                                     std::uint64_t origin_ms, WriterSettings settings,
                                                     std::uint32_t first_number) {
  PieceWriter writer;
  writer.root_ = &root;
  writer.below_root_ = folder.lexically_normal().lexically_relative(root.path());
  if (writer.below_root_.empty() || *writer.below_root_.begin() == "..") {
    return unexpected(WriterError::io(std::make_error_code(std::errc::invalid_argument),
                                      folder.string() + " is not inside " + root.path().string()));
  }
  writer.folder_ = folder;
  writer.settings_ = settings;
  writer.origin_ms_ = origin_ms;
  std::uint32_t highest_next = 0;
  for (const capture::Track track : tracks) {
    if (writer.find(track)) continue;
    const auto subfolder = TRY(writer.open_track_folder(track));
    auto names = folder_names(subfolder.get());
    if (!names) return unexpected(WriterError::io(std::make_error_code(std::errc::io_error), names.error()));
    std::uint32_t next = 0;
    for (const auto& name : *names) {
      if (auto n = parse_piece_number(name)) {
        next = std::max(next, *n == std::numeric_limits<std::uint32_t>::max() ? *n : *n + 1);
      }
    }
    writer.tracks_.emplace_back(track);
    writer.tracks_.back().next_number = next;
    highest_next = std::max(highest_next, next);
  }
  if (writer.tracks_.empty()) return unexpected(WriterError::no_track());
  for (auto& t : writer.tracks_) t.next_number = std::max(first_number, highest_next);
  return writer;
}

Result<UniqueFd, WriterError> PieceWriter::open_track_folder(capture::Track track) {
  auto folder = root_->open(below_root_ / std::string(capture::track_name(track)));
  if (!folder) return unexpected(WriterError::io(std::make_error_code(std::errc::io_error), folder.error()));
  return std::move(*folder);
}

PieceWriter::TrackState* PieceWriter::find(capture::Track track) {
  for (auto& t : tracks_) {
    if (t.track == track) return &t;
  }
  return nullptr;
}

std::optional<std::uint32_t> PieceWriter::next_number(capture::Track track) const {
  for (const auto& t : tracks_) {
    if (t.track == track) return t.next_number;
  }
  return std::nullopt;
}

std::uint64_t PieceWriter::piece_end(std::uint64_t start) const {
  const std::uint64_t length = to_position(std::max<std::uint64_t>(settings_.piece_length_ms, 1));
  const std::uint64_t g = grid_origin_;
  const std::uint64_t grid_end = start >= g ? sat_add(g, sat_mul(length, (start - g) / length + 1)) : g;
  const auto cut = std::upper_bound(cut_points_.begin(), cut_points_.end(), start);
  return cut == cut_points_.end() ? grid_end : std::min(grid_end, *cut);
}

bool PieceWriter::in_lost_folder(const TrackState& t) const {
  if (!t.open_folder) return false;
  struct stat held {};
  if (::fstat(t.open_folder.get(), &held) != 0) return false;
  // Removed: the folder held open has no name left.
  if (held.st_nlink == 0) return true;
  auto there = root_->open_folder(below_root_ / std::string(capture::track_name(t.track)), false);
  if (!there) {
    // Nothing of that name, or a file or a link in its place; any other failure tells nothing.
    const int error = there.error().error;
    return error == ENOENT || error == ENOTDIR || error == ELOOP;
  }
  struct stat now {};
  if (::fstat(there->get(), &now) != 0) return false;
  return now.st_dev != held.st_dev || now.st_ino != held.st_ino;
}

bool PieceWriter::folder_lost() const {
  return std::ranges::any_of(tracks_, [&](const TrackState& t) { return in_lost_folder(t); });
}

Result<void, WriterError> PieceWriter::close_piece(TrackState& t) {
  std::unique_ptr<opus_ogg::PieceFile> piece = std::move(t.open);
  auto finished = opus_ogg::finish_piece(std::move(piece));
  const bool lost = in_lost_folder(t);
  t.open_folder.reset();
  if (!finished) return unexpected(finished.error());
  if (lost) {
    // Its file is not where its path leads: the queue could never take it, and its stretch of the
    // recording is told as lost instead.
    lost_.push_back({t.piece_start / 48, ceil_ms(t.position)});
    t.open_path.clear();
    return {};
  }
  closed_.push_back(ClosedPiece{t.track, t.piece_number, std::move(t.open_path), finished->bytes,
                                std::move(finished->sha256), t.piece_start / 48, finished->samples / 48});
  t.open_path.clear();
  return {};
}

Result<void, WriterError> PieceWriter::write_track(TrackState& t) {
  while (std::optional<gate::Block> block = t.gate.apply()) {
    std::span<const float> rest = block->samples;
    while (!rest.empty()) {
      if (!t.open) {
        const std::uint32_t n = t.next_number;
        const std::string name = piece_file_name(n);
        std::filesystem::path path = folder_ / std::string(capture::track_name(t.track)) / name;
        // The track folder as the held root reaches it now, not as the path would: a folder on the
        // way that was swapped for a link refuses the piece.
        auto subfolder = TRY(open_track_folder(t.track));
        UniqueFd file(::openat(subfolder.get(), name.c_str(),
                               O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!file) return unexpected(WriterError::io_errno(errno));
        t.open = TRY(opus_ogg::open_piece(std::move(file), opus_ogg::piece_serial(t.track, n),
                                          static_cast<std::int32_t>(settings_.bit_rate)));
        t.open_path = std::move(path);
        t.open_folder = std::move(subfolder);
        t.piece_start = t.position;
        t.piece_number = n;
        t.next_number = n == std::numeric_limits<std::uint32_t>::max() ? n : n + 1;
      }
      const std::uint64_t end = piece_end(t.piece_start);
      if (t.position >= end) {
        TRY(close_piece(t));
        continue;
      }
      const auto k = static_cast<std::size_t>(std::min<std::uint64_t>(end - t.position, rest.size()));
      TRY(t.open->add_samples(rest.first(k)));
      t.position += k;
      written_end_ = std::max(written_end_.value_or(0), t.position);
      rest = rest.subspan(k);
    }
    if (t.open && t.position >= piece_end(t.piece_start)) {
      TRY(close_piece(t));
    }
  }
  return {};
}

Result<void, WriterError> PieceWriter::write_silence(TrackState& t, std::uint64_t count) {
  while (count > 0) {
    const std::uint64_t step = std::min(count, gate::kMaxBlock);
    t.gate.push_zeros(step);
    count -= step;
    TRY(write_track(t));
  }
  return {};
}

Result<void, WriterError> PieceWriter::push_part(TrackState& t, const align::AlignedPart& part) {
  if (part.kind == align::AlignedPart::Kind::Silence) return write_silence(t, part.silence);
  std::span<const float> rest = part.samples;
  while (!rest.empty()) {
    const auto step = static_cast<std::size_t>(std::min<std::uint64_t>(rest.size(), gate::kMaxBlock));
    t.gate.push(rest.first(step));
    rest = rest.subspan(step);
    TRY(write_track(t));
  }
  return {};
}

bool piece_is_full(std::uint64_t bytes_written, std::uint64_t pending_page_bytes,
                   std::optional<std::size_t> held_packet, std::uint64_t byte_limit) {
  const std::uint64_t threshold =
      std::max(byte_limit > kSizeMargin ? byte_limit - kSizeMargin : 0, kSmallestThreshold);
  const std::uint64_t size =
      bytes_written + pending_page_bytes + kLargestPageHeader + (held_packet ? *held_packet + 2 : 0);
  return size >= threshold;
}

Result<void, WriterError> PieceWriter::close_if_full() {
  std::uint64_t furthest = 0;
  for (const auto& t : tracks_) furthest = std::max(furthest, t.position);
  for (const auto& t : tracks_) {
    if (!t.open) continue;
    if (!piece_is_full(t.open->bytes_written(), t.open->pending_page_bytes(), t.open->held_packet_length(),
                       settings_.byte_limit))
      continue;
    if (std::upper_bound(cut_points_.begin(), cut_points_.end(), t.piece_start) != cut_points_.end())
      continue;
    // Every track ends its piece at the same whole millisecond, even the one that is still small.
    const std::uint64_t cut = sat_mul(ceil_ms(furthest), 48);
    const auto at = std::lower_bound(cut_points_.begin(), cut_points_.end(), cut);
    if (at == cut_points_.end() || *at != cut) cut_points_.insert(at, cut);
  }
  for (auto& t : tracks_) {
    if (t.open && t.position >= piece_end(t.piece_start)) {
      TRY(close_piece(t));
    }
  }
  std::uint64_t lowest = kMax;
  for (const auto& t : tracks_) lowest = std::min(lowest, t.open ? t.piece_start : t.position);
  std::erase_if(cut_points_, [&](std::uint64_t cut) { return cut <= lowest; });
  return {};
}

Result<void, WriterError> PieceWriter::cut_at(std::uint64_t position) {
  if (stopped_) return {};
  std::uint64_t target = position;
  for (const auto& t : tracks_) target = std::max(target, t.gate.released());
  for (auto& t : tracks_) {
    std::vector<align::AlignedPart> tail;
    align::flush(t.aligner, tail);
    for (const auto& part : tail) {
      TRY(push_part(t, part));
    }
    const std::uint64_t end = std::max(target, t.gate.released());
    // Audio beyond the cut is dropped; a track that is short of it is filled with silence.
    if (t.gate.input_end() > end) {
      t.gate.drop_back(t.gate.input_end() - end);
    } else if (t.gate.input_end() < end) {
      t.gate.set_pad(end - t.gate.input_end());
    }
    t.gate.set_flushing();
    TRY(write_track(t));
    if (t.open) {
      TRY(close_piece(t));
    }
  }
  cut_points_.clear();
  return {};
}

Result<void, WriterError> PieceWriter::gap_jump(std::uint64_t rel_ms) {
  if (static_cast<std::int64_t>(rel_ms) <= 0 || !has_audio_) return {};
  std::uint64_t expected = 0;
  for (const auto& t : tracks_) expected = std::max(expected, t.aligner.expected_position());
  if (sat_add(expected / 48, kLongGapMs) >= rel_ms) return {};
  TRY(cut_at(expected));
  std::uint64_t reached = 0;
  for (const auto& t : tracks_) reached = std::max(reached, t.position);
  stopped_ = true;
  resume_at(rel_ms);
  gaps_.push_back({std::min(ceil_ms(reached), rel_ms), rel_ms});
  return {};
}

Result<std::vector<ClosedPiece>, WriterError> PieceWriter::fail(WriterError error) {
  error_ = error;
  backlog_.insert(backlog_.end(), std::make_move_iterator(closed_.begin()),
                  std::make_move_iterator(closed_.end()));
  closed_.clear();
  return unexpected(std::move(error));
}

Result<std::vector<ClosedPiece>, WriterError> PieceWriter::write_chunk(capture::AudioChunk chunk) {
  if (error_) return unexpected(*error_);
  if (stopped_) return std::vector<ClosedPiece>{};
  TrackState* t = find(chunk.track);
  if (!t) return std::vector<ClosedPiece>{};
  closed_.clear();
  const std::uint64_t rel = chunk.captured_at_ms - origin_ms_;  // wraps for a chunk from before the origin

  if (auto jumped = gap_jump(rel); !jumped) return fail(jumped.error());
  auto parts = align::align(t->aligner, chunk.samples, chunk.sample_rate, rel);
  if (!parts) {
    if (parts.error().kind() != WriterError::Kind::UnsupportedRate) return fail(parts.error());
    if (std::find(warned_rates_.begin(), warned_rates_.end(), chunk.sample_rate) == warned_rates_.end()) {
      warned_rates_.push_back(chunk.sample_rate);
      log::warn(kLog, "{}: chunks at {} Hz are dropped (unsupported sample rate)", display_name(chunk.track),
                chunk.sample_rate);
    }
    // Pieces a gap jump closed just now are still handed out.
    return std::move(closed_);
  }
  has_audio_ = true;
  for (const auto& part : *parts) {
    if (auto pushed = push_part(*t, part); !pushed) return fail(pushed.error());
  }
  if (auto sized = close_if_full(); !sized) return fail(sized.error());
  return std::move(closed_);
}

Result<std::vector<ClosedPiece>, WriterError> PieceWriter::pause_at(std::uint64_t ms) {
  if (error_) return unexpected(*error_);
  closed_.clear();
  if (auto cut = cut_at(to_position(ms)); !cut) return fail(cut.error());
  stopped_ = true;
  return std::move(closed_);
}

void PieceWriter::resume_at(std::uint64_t ms) {
  if (!stopped_ && has_audio_) {
    log::warn(kLog, "resume_at({}) without a cut: ignored", ms);
    return;
  }
  const std::uint64_t p = to_position(ms);
  for (auto& t : tracks_) {
    t.aligner.reset(p);
    t.gate.reset(p);
    t.position = p;
  }
  grid_origin_ = p;
  cut_points_.clear();
  stopped_ = false;
}

Result<std::vector<ClosedPiece>, WriterError> PieceWriter::close(std::uint64_t ms) && {
  closed_.clear();
  if (!error_) {
    auto cut = cut_at(to_position(ms));
    if (cut) return std::move(closed_);
    error_ = cut.error();
  }
  std::vector<ClosedPiece> saved = std::move(backlog_);
  saved.insert(saved.end(), std::make_move_iterator(closed_.begin()), std::make_move_iterator(closed_.end()));
  closed_.clear();
  for (auto& t : tracks_) {
    if (!t.open) continue;
    if (close_piece(t)) {
      saved.insert(saved.end(), std::make_move_iterator(closed_.begin()),
                   std::make_move_iterator(closed_.end()));
      closed_.clear();
    }
  }
  return unexpected(WriterError::failed(error_->text(), std::move(saved), error_->io_code()));
}

void PieceWriter::set_spans(std::span<const gate::MuteSpan> spans_ms) {
  for (auto& t : tracks_) t.gate.set_spans(spans_ms);
}

std::vector<Gap> PieceWriter::take_gaps() { return std::exchange(gaps_, {}); }

Result<std::vector<ClosedPiece>, WriterError> PieceWriter::start_over(std::uint64_t ms) {
  if (error_) return unexpected(*error_);
  closed_.clear();
  if (stopped_) return std::vector<ClosedPiece>{};
  if (auto cut = cut_at(to_position(ms)); !cut) return fail(cut.error());
  // Made now, so that the next pieces find their folders and a link in a folder's place fails the
  // writer at once.
  for (const auto& t : tracks_) {
    if (auto made = open_track_folder(t.track); !made) return fail(made.error());
  }
  stopped_ = true;
  resume_at(end_ms().value_or(ms));
  return std::move(closed_);
}

std::vector<Gap> PieceWriter::take_lost() {
  std::vector<Gap> lost = std::exchange(lost_, {});
  std::ranges::sort(lost, {}, &Gap::from_ms);
  std::vector<Gap> merged;
  for (const Gap& gap : lost) {
    if (!merged.empty() && gap.from_ms <= merged.back().to_ms) {
      merged.back().to_ms = std::max(merged.back().to_ms, gap.to_ms);
    } else {
      merged.push_back(gap);
    }
  }
  return merged;
}

std::optional<std::uint64_t> PieceWriter::end_ms() const {
  if (!written_end_) return std::nullopt;
  return ceil_ms(*written_end_);
}

capture::ChunkSink chunk_sink(std::shared_ptr<SharedWriter> shared, PiecesHandler queue_closed_pieces,
                              FailureHandler keep_failure) {
  return [shared = std::move(shared), queue = std::move(queue_closed_pieces),
          keep = std::move(keep_failure)](capture::AudioChunk chunk) {
    Result<std::vector<ClosedPiece>, WriterError> result;
    {
      std::lock_guard lock(shared->mutex);
      if (!shared->writer) return;
      result = shared->writer->write_chunk(std::move(chunk));
      std::vector<Gap> gaps = shared->writer->take_gaps();
      if (!gaps.empty()) {
        std::lock_guard gaps_lock(shared->gaps_mutex);
        shared->gaps.insert(shared->gaps.end(), gaps.begin(), gaps.end());
      }
    }
    if (!result) {
      if (keep) keep(result.error().text());
    } else if (!result->empty() && queue) {
      queue(std::move(*result));
    }
  };
}

}  // namespace velmor::pieces::writer
