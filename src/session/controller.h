#pragma once
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "formats/facts.h"
#include "session/events.h"
#include "session/machine.h"
#include "session/meta.h"
#include "session/ports.h"
#include "session/writer_slot.h"
#include "util/clock.h"

// Carries out the state machine's effects against the piece writer, the capture sources, the
// upload journal, the mute watch and the ask window. Used only on the recording-controller thread.
namespace velmor::session::controller {

struct ControllerNotice {
  enum class Tag : std::uint8_t {
    StartFailed = 0,
    MicOnFallback = 1,
    CallAudioMissing = 2,
    MicGaveUp = 3,
    MuteUnknown = 4,
    WriterFailed = 5,
    PieceNotQueued = 6,
    DiskLow = 7,
    NotSignedIn = 8,
  };
  Tag tag = Tag::StartFailed;
  std::string text;
  bool operator==(const ControllerNotice&) const = default;
};

inline constexpr std::uint64_t kLowDiskBytes = 524'288'000;
inline constexpr std::uint64_t kMutePollMs = 250;
inline constexpr std::uint64_t kQueueCheckMs = 5'000;

struct ControllerInputs {
  machine::Machine machine;
  std::filesystem::path queue_folder;
  std::optional<std::string> mic_device;
  std::shared_ptr<const Clock> clock;
  std::shared_ptr<Queue> queue;
  std::shared_ptr<MicSource> mic;
  std::shared_ptr<CallSource> call;
  std::shared_ptr<MuteReaderFactory> mute_readers;
  std::shared_ptr<AskWindow> ask_window;
  WriterOpener open_writer;
  std::shared_ptr<PieceRepair> repair;
  // Defaults to the queue folder's volume.
  FreeSpaceProbe free_space;
  // Below this many free bytes the disk counts as low.
  std::uint64_t low_disk_bytes = kLowDiskBytes;
};

struct MuteWatch {
  std::unique_ptr<MuteTracker> tracker;
  std::unique_ptr<MuteReader> reader;
  std::uint64_t start_ms = 0;
  std::uint64_t last_read_ms = 0;
};

class SessionController {
 public:
  explicit SessionController(ControllerInputs inputs);
  ~SessionController();
  SessionController(const SessionController&) = delete;
  SessionController& operator=(const SessionController&) = delete;

  void feed(const SessionEvent& event);
  std::vector<SessionEvent> run_effects(const std::vector<SessionEffect>& effects);
  void apply_record_policy(const machine::RecordPolicyInputs& policy);
  void discard_by_id(const std::string& local_id);
  void halt();
  void tick();

  void recover_journal();
  void recover_pieces(formats::RecordingFacts& facts);

  void finish(const formats::RecordingFacts& facts, std::uint64_t end_ms);
  void discard(const std::string& local_id);
  // Discards and private marks that the journal could not take yet; the tick tries them again.
  const std::set<std::string>& discards_to_store() const { return discards_to_store_; }
  const std::set<std::string>& private_to_store() const { return private_to_store_; }
  // Finishes and closed pieces that the journal refused; the tick tries them again.
  std::vector<std::string> finishes_to_store() const;
  std::size_t pieces_to_queue() const { return pieces_to_queue_.size(); }
  Result<void, std::string> open_writer(const machine::Recording& recording);

  void set_mic_device(std::optional<std::string> device) { mic_device_ = std::move(device); }
  void set_free_space(FreeSpaceProbe probe) { free_space_ = std::move(probe); }
  std::vector<ControllerNotice> take_notices() { return std::exchange(notices_, {}); }

  const machine::Machine& machine() const { return machine_; }
  machine::Machine& machine() { return machine_; }
  const std::shared_ptr<WriterSlot>& writer() const { return writer_; }
  bool capturing() const { return capturing_; }
  std::optional<std::uint64_t> closed_at_ms() const { return closed_at_ms_; }
  const std::vector<std::string>& refused() const { return refused_; }
  bool has_mute_watch() const { return mute_watch_.has_value(); }

 private:
  Result<void, std::string> start_recording(const effect::StartRecording& start);
  void stop_capture();
  void retarget_call(const effect::CallTarget& call);
  void close_pieces(std::uint64_t at_ms);
  Result<void, std::string> resume_at(std::uint64_t at_ms);
  void set_paused(std::uint64_t at_ms, bool paused);
  void queue_meeting(const effect::QueueMeeting& queue_meeting);
  void finish_effect(const effect::Finish& finish);
  SessionEvent follow_up_after_failed_start();

  // True once the journal holds the discard; the meeting's files are gone then.
  bool store_discard(const std::string& local_id);
  bool store_private(const std::string& local_id);
  // Until the journal has it, a private mark is kept in memory for the tick and as a file in the
  // meeting's folder for the worker and the next start, since the finish removes the facts.
  void keep_private_mark(const std::string& local_id);
  void store_pending_marks();
  std::vector<std::string> meetings_with_mark(bool (*has)(const std::filesystem::path&,
                                                          const std::string&)) const;
  // The facts of a meeting whose facts file is lost, from its folder: its tracks and pieces, and a
  // start that its folder's times bound.
  Result<formats::RecordingFacts, std::string> facts_from_folder(const std::string& local_id);
  void recover_discards();
  void recover_private_marks();
  void recover_private_mark(const formats::RecordingFacts& facts);

  void drain_piece_facts();
  void drain_gaps();
  // Stretches in which no track of the recording had an input become gaps of its facts: those that
  // ended before now, or, when capture stops, every one up to now (and not past a cut of the pieces).
  void note_outages(const SourceStatus& mic, const std::optional<SourceStatus>& call, bool stopping);
  void collect_refused(WriterSlot& slot);
  std::optional<WriterSlot::Failure> take_writer_failure(WriterSlot& slot);
  void wait_for_disk_space();
  // A meeting folder removed or moved away mid-call: the writer goes on in the folder made again,
  // and what was lost with the old one becomes a gap of the meeting.
  void go_on_past_a_lost_folder();
  void note_lost(const std::string& local_id, const std::vector<formats::TimeSpan>& lost);
  void store_pending_work();
  void write_facts();
  void check_free_space();
  void add_notice_once(ControllerNotice::Tag tag);
  void hand_timeline_to_writer(const MuteTracker& tracker);
  std::uint64_t position_now(const formats::RecordingFacts& facts) const;

  std::optional<std::uint64_t> closed_at_ms_;
  std::optional<std::uint64_t> last_queue_check_ms_;
  machine::Machine machine_;
  std::shared_ptr<PieceFactChannel> piece_facts_;
  std::optional<MuteWatch> mute_watch_;
  std::filesystem::path queue_folder_;
  std::vector<ControllerNotice> notices_;
  std::vector<std::string> refused_;
  std::set<std::string> discards_to_store_;
  std::set<std::string> private_to_store_;
  std::map<std::string, std::pair<formats::RecordingFacts, std::uint64_t>> finishes_to_store_;
  // The journal refuses finishes, or recovered pieces, right now (a full disk): each tick tries
  // again, and the log says so once when the refusals start and once when they end.
  bool finish_refused_ = false;
  bool recovered_refused_ = false;
  std::vector<std::pair<std::string, pieces::ClosedPiece>> pieces_to_queue_;
  std::map<std::string, effect::QueueMeeting> meetings_to_queue_;
  std::optional<std::string> mic_device_;
  meta::FactsWriter facts_writer_;
  std::shared_ptr<const Clock> clock_;
  std::shared_ptr<Queue> queue_;
  std::shared_ptr<MicSource> mic_;
  std::shared_ptr<CallSource> call_;
  std::shared_ptr<MuteReaderFactory> mute_readers_;
  std::shared_ptr<AskWindow> ask_window_;
  WriterOpener writer_opener_;
  std::shared_ptr<PieceRepair> repair_;
  FreeSpaceProbe free_space_;
  std::uint64_t low_disk_bytes_ = kLowDiskBytes;
  WriterConfig writer_config_{};
  std::shared_ptr<WriterSlot> writer_;
  bool capturing_ = false;
  bool call_audio_missing_ = false;
  bool call_capturing_ = false;                       // call audio started in this recording
  std::optional<std::uint64_t> outages_noted_to_ms_;  // monotonic end of the last stretch noted
  bool mic_gave_up_ = false;
  bool queue_full_ = false;
  bool disk_low_ = false;
};

}  // namespace velmor::session::controller
