#pragma once
// How transcription keeps out of the user's way. On this system only a thread's nice value is
// lowered: the "transcribe" and "model-search" threads lower their own once (the compute threads
// they start inherit it). The process-wide lowering around a pass has no Linux counterpart an
// unprivileged process could undo, so it is a call that does nothing here; it stays a call so the
// engine's "restored exactly once" rule is kept and can be checked.
namespace velmor::transcribe {

class PriorityControl {
 public:
  virtual ~PriorityControl() = default;
  // Lowers the calling thread's priority; a failure is ignored.
  virtual void lower_this_thread() = 0;
  virtual void lower_process() = 0;
  virtual void restore_process() = 0;
};

// The nice value the transcription threads run at.
inline constexpr int kBackgroundNice = 10;

class LinuxPriority final : public PriorityControl {
 public:
  void lower_this_thread() override;
  void lower_process() override {}
  void restore_process() override {}
};

// The one control of the process.
PriorityControl& system_priority();

}  // namespace velmor::transcribe
