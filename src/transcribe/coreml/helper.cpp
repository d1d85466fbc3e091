#include "transcribe/coreml/helper.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <system_error>

#include "formats/json/writer.h"
#include "util/utf8.h"

namespace velmor::transcribe::coreml {
namespace {

using Clock = std::chrono::steady_clock;
using formats::Value;

constexpr std::size_t kTailLines = 20;
// After the output ended, how long the standard-error reader may take to catch up with a helper
// that is already gone, so that its last words make the message.
constexpr std::chrono::milliseconds kTailCatchUp{1000};

std::string path_text(const std::filesystem::path& path) { return to_utf8_lossy(path.native()); }

Value parse_or_null(const std::string& line) {
  auto parsed = formats::parse_value(line);
  return parsed ? std::move(*parsed) : Value{};
}

std::optional<std::string> string_member(const Value& object, std::string_view key) {
  const Value* member = object.find(key);
  if (member && member->is_string()) return member->as_string();
  return std::nullopt;
}

bool is_answer_to(const Value& line, std::uint64_t id) {
  const Value* member = line.find("id");
  if (!member || member->kind() != Value::Kind::number) return false;
  const auto& number = member->as_number();
  switch (number.kind) {
    case formats::Number::Kind::unsigned_integer:
      return number.u == id;
    case formats::Number::Kind::floating:
      return number.f >= 0 && std::floor(number.f) == number.f && number.f == static_cast<double>(id);
    case formats::Number::Kind::negative_integer:
      return false;
  }
  return false;
}

// The first `count` characters of a text that is valid UTF-8.
std::string first_characters(const std::string& text, std::size_t count) {
  std::size_t end = 0;
  for (std::size_t seen = 0; end < text.size() && seen < count; ++seen) {
    ++end;
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
  }
  return text.substr(0, end);
}

std::string system_text(int error) { return std::error_code(error, std::generic_category()).message(); }

// The samples as 32-bit little-endian floats, in one write, to a new file of our own.
Result<void, std::string> write_samples(const std::filesystem::path& path, std::span<const float> samples) {
  std::string bytes(samples.size() * 4, '\0');
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const auto bits = std::bit_cast<std::uint32_t>(samples[i]);
    for (int b = 0; b < 4; ++b) bytes[i * 4 + b] = static_cast<char>((bits >> (8 * b)) & 0xFF);
  }
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return tl::unexpected(system_text(errno));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t wrote = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (wrote < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd);
      return tl::unexpected(system_text(error));
    }
    done += static_cast<std::size_t>(wrote);
  }
  if (::close(fd) != 0) return tl::unexpected(system_text(errno));
  return {};
}

std::string request_line(const std::filesystem::path& audio, std::uint64_t id, EngineLanguage language,
                         std::string_view op) {
  formats::Writer out(formats::Writer::Layout::compact);
  out.begin_object();
  out.key("audio");
  out.string(path_text(audio));
  out.key("id");
  out.unsigned_integer(id);
  out.key("language");
  if (language == EngineLanguage::automatic) {
    out.null();
  } else {
    out.string(request_language(language));
  }
  out.key("op");
  out.string(op);
  out.end_object();
  return out.take() + "\n";
}

}  // namespace

std::string_view engine_name(CoreMlKind kind) {
  switch (kind) {
    case CoreMlKind::whisper_cpp:
      return "whisper.cpp";
    case CoreMlKind::whisperkit:
      return "whisperkit";
    case CoreMlKind::fluidaudio:
      return "fluidaudio";
  }
  return "whisperkit";
}

std::string_view request_language(EngineLanguage language) {
  switch (language) {
    case EngineLanguage::ar:
      return "ar";
    case EngineLanguage::en:
      return "en";
    case EngineLanguage::automatic:
      return "";
  }
  return "";
}

std::vector<std::string> helper_arguments(const HelperCommand& command) {
  std::vector<std::string> out{"serve", "--engine", std::string(engine_name(command.kind)), "--model",
                               path_text(command.model)};
  if (command.tokenizer) {
    out.emplace_back("--tokenizer");
    out.push_back(path_text(*command.tokenizer));
  }
  return out;
}

std::chrono::milliseconds answer_allowance(const HelperTimeouts& timeouts, std::size_t samples) {
  const double extra_seconds = static_cast<double>(samples) / 16000.0 * timeouts.answer_factor;
  return timeouts.answer +
         std::chrono::milliseconds(static_cast<std::int64_t>(std::ceil(extra_seconds * 1000.0)));
}

// ---- one helper ----

CoreMlHelper::CoreMlHelper(ChildProcess child)
    : child_(std::move(child)),
      pid_(child_.pid()),
      lines_(std::make_shared<Channel<std::string>>()),
      tail_(std::make_shared<Tail>()),
      error_ended_(std::make_shared<Notify>()) {
  auto lines = lines_;
  output_reader_ = std::make_unique<LineReader>(
      child_.take_output(),
      [lines](std::string line) { return is_valid_utf8(line) && lines->try_send(std::move(line)); },
      [lines] { lines->close(); });
  auto tail = tail_;
  auto error_ended = error_ended_;
  error_reader_ = std::make_unique<LineReader>(
      child_.take_error(),
      [tail](std::string line) {
        if (!is_valid_utf8(line)) return false;
        std::lock_guard lock(tail->mutex);
        tail->lines.push_back(std::move(line));
        while (tail->lines.size() > kTailLines) tail->lines.pop_front();
        return true;
      },
      [error_ended] { error_ended->notify(); });
}

CoreMlHelper::~CoreMlHelper() { stop(); }

Result<void, std::string> CoreMlHelper::write_line(std::string_view line) { return child_.write_input(line); }

CoreMlHelper::Wait CoreMlHelper::next_line(std::chrono::milliseconds at_most) {
  if (auto line = lines_->recv_for(at_most)) return {std::move(line), false};
  return {std::nullopt, lines_->closed() && lines_->size() == 0};
}

std::string CoreMlHelper::stderr_tail() const {
  std::lock_guard lock(tail_->mutex);
  std::string out;
  for (const auto& line : tail_->lines) {
    if (!out.empty()) out += " | ";
    out += line;
  }
  return out;
}

std::string CoreMlHelper::end_with_tail() {
  child_.kill_and_wait();
  error_ended_->wait_for({}, kTailCatchUp);
  auto tail = stderr_tail();
  stop();
  return tail;
}

void CoreMlHelper::stop() {
  if (stopped_) return;
  stopped_ = true;
  child_.kill_and_wait();
  child_.close_input();
  if (output_reader_) output_reader_->stop();
  if (error_reader_) error_reader_->stop();
  lines_->close();
}

void stop_helper(CoreMlHelper& helper) { helper.stop(); }
std::string stderr_tail(const CoreMlHelper& helper) { return helper.stderr_tail(); }

// ---- the engine's side ----

HelperLink::HelperLink(HelperCommand command, HelperTimeouts timeouts)
    : command_(std::move(command)), timeouts_(timeouts) {}

HelperLink::~HelperLink() { release(); }

void HelperLink::release() {
  std::unique_ptr<CoreMlHelper> helper;
  {
    std::lock_guard lock(request_mutex_);
    helper = std::move(helper_);
    if (helper) helper->stop();
  }
}

std::optional<pid_t> HelperLink::helper_pid() const {
  std::lock_guard lock(request_mutex_);
  if (!helper_) return std::nullopt;
  return helper_->pid();
}

std::optional<std::string> HelperLink::remembered_failure() const {
  std::lock_guard lock(failure_mutex_);
  return start_failure_;
}

void HelperLink::remember_failure(const std::string& message) {
  std::lock_guard lock(failure_mutex_);
  start_failure_ = message;
}

std::string HelperLink::drop_helper() {
  auto helper = std::move(helper_);
  return helper ? helper->end_with_tail() : std::string();
}

EngineResult<void> HelperLink::start(const StopCheck& should_stop) {
  std::lock_guard lock(request_mutex_);
  auto started = start_locked(should_stop);
  if (!started) return tl::unexpected(started.error());
  return {};
}

EngineResult<CoreMlHelper*> HelperLink::start_locked(const StopCheck& should_stop) {
  if (helper_ && helper_->ready) return helper_.get();
  if (auto failure = remembered_failure()) return tl::unexpected(EngineError::load(*failure));
  if (should_stop()) return tl::unexpected(EngineError::stopped());

  const auto fail = [this](std::string message) -> EngineResult<CoreMlHelper*> {
    remember_failure(message);
    return tl::unexpected(EngineError::load(std::move(message)));
  };
  auto child = ChildProcess::start({command_.program, helper_arguments(command_), {{"HF_HUB_OFFLINE", "1"}}});
  if (!child) return fail("the Core ML helper could not start: " + child.error());
  auto helper = std::make_unique<CoreMlHelper>(std::move(*child));

  enum class Outcome { stopped, timed_out, output_ended } outcome = Outcome::stopped;
  const auto deadline = Clock::now() + timeouts_.load;
  if (!should_stop()) {
    for (;;) {
      const auto now = Clock::now();
      if (now >= deadline) {
        outcome = Outcome::timed_out;
        break;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
      auto wait = helper->next_line(std::min(left + std::chrono::milliseconds(1), timeouts_.slice));
      if (wait.line) {
        const Value line = parse_or_null(*wait.line);
        const Value* ready = line.find("ready");
        if (ready && ready->kind() == Value::Kind::boolean && ready->as_bool()) {
          helper->ready = true;
          helper_ = std::move(helper);
          return helper_.get();
        }
        helper->stop();
        return fail(string_member(line, "error").value_or("unreadable") + ": " +
                    string_member(line, "message").value_or(*wait.line));
      }
      if (wait.ended) {
        outcome = Outcome::output_ended;
        break;
      }
      if (should_stop()) break;
    }
  }
  const std::string tail = helper->end_with_tail();
  switch (outcome) {
    case Outcome::stopped:
      return tl::unexpected(EngineError::stopped());
    case Outcome::timed_out:
      return fail("the Core ML model did not load in time");
    case Outcome::output_ended:
      return fail("the Core ML helper stopped while loading: " + tail);
  }
  return tl::unexpected(EngineError::stopped());
}

EngineResult<Value> HelperLink::request(std::string_view op, std::span<const float> samples,
                                        EngineLanguage language, const StopCheck& should_stop) {
  std::lock_guard lock(request_mutex_);
  auto started = start_locked(should_stop);
  if (!started) return tl::unexpected(started.error());
  CoreMlHelper& helper = **started;
  const std::uint64_t id = next_id_.fetch_add(1);

  std::error_code folder_error;
  std::filesystem::create_directories(command_.work_folder, folder_error);
  if (folder_error)
    return tl::unexpected(EngineError::pass("the audio could not be written: " + folder_error.message()));
  const auto audio = command_.work_folder / (std::to_string(::getpid()) + "-" + std::to_string(id) + ".f32");
  // The hand-over file goes whatever the outcome.
  struct RemoveAudio {
    const std::filesystem::path& path;
    ~RemoveAudio() {
      std::error_code ignored;
      std::filesystem::remove(path, ignored);
    }
  } remove_audio{audio};
  if (auto written = write_samples(audio, samples); !written) {
    return tl::unexpected(EngineError::pass("the audio could not be written: " + written.error()));
  }

  enum class Outcome { stopped, timed_out, output_ended, unreadable } outcome = Outcome::output_ended;
  std::string unreadable;
  if (helper.write_line(request_line(audio, id, language, op))) {
    const auto deadline = Clock::now() + answer_allowance(timeouts_, samples.size());
    for (;;) {
      if (should_stop()) {
        outcome = Outcome::stopped;
        break;
      }
      const auto now = Clock::now();
      if (now >= deadline) {
        outcome = Outcome::timed_out;
        break;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
      auto wait = helper.next_line(std::min(left + std::chrono::milliseconds(1), timeouts_.slice));
      if (wait.ended) {
        outcome = Outcome::output_ended;
        break;
      }
      if (!wait.line) continue;  // the stop check comes first on the next pass
      auto parsed = formats::parse_value(*wait.line);
      if (!parsed) {
        outcome = Outcome::unreadable;
        unreadable = first_characters(*wait.line, 200);
        break;
      }
      if (!is_answer_to(*parsed, id)) continue;
      if (auto error = string_member(*parsed, "error")) {
        return tl::unexpected(
            EngineError::pass(*error + ": " + string_member(*parsed, "message").value_or("")));
      }
      return std::move(*parsed);
    }
  }
  const std::string tail = drop_helper();
  switch (outcome) {
    case Outcome::stopped:
      return tl::unexpected(EngineError::stopped());
    case Outcome::timed_out:
      return tl::unexpected(EngineError::pass("the Core ML helper did not answer in time"));
    case Outcome::output_ended:
      return tl::unexpected(EngineError::pass("the Core ML helper stopped: " + tail));
    case Outcome::unreadable:
      return tl::unexpected(EngineError::pass("the Core ML helper answered what is not JSON: " + unreadable));
  }
  return tl::unexpected(EngineError::stopped());
}

}  // namespace velmor::transcribe::coreml
