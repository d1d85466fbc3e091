#pragma once
// Child processes of the program: started from an argument vector (never a shell string) with
// their three standard streams piped to us, every other descriptor of ours closed to them, and a
// kill signal set to reach them when the thread that started them ends. So a child never
// outlives a killed program; start long-lived children from a long-lived thread.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "util/result.h"

namespace velmor {

struct ChildCommand {
  std::filesystem::path program;       // run as given; no search of PATH
  std::vector<std::string> arguments;  // after the program's own name
  // Added to (or replacing in) the program's environment, which the child inherits.
  std::vector<std::pair<std::string, std::string>> extra_environment;
};

class ChildProcess {
 public:
  // The system's text of a refused start ("No such file or directory", ...).
  static Result<ChildProcess, std::string> start(const ChildCommand& command);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Kills and reaps a child that is still there.
  ~ChildProcess();

  pid_t pid() const { return pid_; }

  // Writes all of `bytes` to the child's standard input; the system's text on failure (a child
  // that went away answers "Broken pipe", never a signal).
  Result<void, std::string> write_input(std::string_view bytes);
  void close_input();

  // The reading ends of standard output and error, for a reader to take over (then -1 here).
  int take_output();
  int take_error();

  // Kills the child (it cannot refuse) and waits for its end; both steps ignore failures, and a
  // child already reaped is left alone. Answers the wait status, -1 when there was none.
  int kill_and_wait();
  // Waits for the child's end by itself; the wait status, or -1 when it was already reaped.
  int wait();

 private:
  ChildProcess() = default;
  void close_all();

  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  int error_ = -1;
};

// Starts `command` to run on by itself: its standard streams are ours, it gets no kill signal
// (it outlives the thread that started it) and a thread of its own reaps it when it ends. The
// child waits `delay` before it runs the program, so the pid answered is already the program's.
// The system's text when no process could be made; a program that cannot run ends at once.
Result<pid_t, std::string> start_detached(const ChildCommand& command,
                                          std::chrono::milliseconds delay = std::chrono::milliseconds(0));

// Reads a descriptor line by line on a thread of its own, through an 8 KiB buffer. A line ends at
// a line feed; a carriage return before it is removed, and a last line without one still counts.
// The thread ends at the end of the stream, at a read error, when `on_line` answers false, or when
// stop() is called; then `on_end` runs once on that thread. The reader owns the descriptor.
class LineReader {
 public:
  using OnLine = std::function<bool(std::string line)>;
  using OnEnd = std::function<void()>;

  LineReader(int fd, OnLine on_line, OnEnd on_end = {});
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;
  // stop() and join.
  ~LineReader();

  // Ends the reading even while the other side keeps its end open, and waits for the thread.
  void stop();

 private:
  void run(OnLine on_line, OnEnd on_end);

  int fd_;
  int wake_read_ = -1;
  int wake_write_ = -1;
  std::mutex stop_mutex_;
  std::thread thread_;
};

}  // namespace velmor
