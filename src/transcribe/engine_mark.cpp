#include "transcribe/engine_mark.h"

#include <unistd.h>

#include <sstream>

#include "transcribe/log_target.h"
#include "util/atomic_file.h"
#include "util/log.h"

namespace velmor::transcribe {

std::vector<std::string> EngineWorkMark::left_over() const {
  std::vector<std::string> out;
  auto text = read_file(file_, 64 * 1024);
  if (!text) return out;
  std::istringstream lines(*text);
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

void EngineWorkMark::clear_left_over() {
  std::lock_guard lock(mutex_);
  write_locked();
}

void EngineWorkMark::begin(const std::string& identity) {
  std::lock_guard lock(mutex_);
  if (working_[identity]++ == 0 && !held_.contains(identity)) write_locked();
}

void EngineWorkMark::end(const std::string& identity) {
  std::lock_guard lock(mutex_);
  auto it = working_.find(identity);
  if (it == working_.end()) return;
  if (--it->second > 0) return;
  working_.erase(it);
  if (!held_.contains(identity)) write_locked();
}

void EngineWorkMark::hold(const std::string& identity) {
  std::lock_guard lock(mutex_);
  if (held_.insert(identity).second) write_locked();
}

void EngineWorkMark::release(const std::string& identity) {
  std::lock_guard lock(mutex_);
  if (held_.erase(identity) > 0) write_locked();
}

bool EngineWorkMark::held(const std::string& identity) const {
  std::lock_guard lock(mutex_);
  return held_.contains(identity);
}

void EngineWorkMark::forget_holds() {
  std::lock_guard lock(mutex_);
  if (held_.empty()) return;
  held_.clear();
  write_locked();
}

void EngineWorkMark::write_locked() {
  std::set<std::string> named = held_;
  for (const auto& [identity, count] : working_) named.insert(identity);
  if (named.empty()) {
    (void)::unlink(file_.c_str());
    return;
  }
  std::string text;
  for (const auto& identity : named) text += identity + "\n";
  // Replaced whole, so a run that ends at any moment leaves either the old list or the new one.
  if (auto written = replace_file(file_, text); !written)
    log::warn(kLog, "the mark of the speech engine's work could not be written: {}", written.error());
}

EngineResult<std::vector<Seg>> MarkedEngine::transcribe(std::span<const float> audio, EngineLanguage language,
                                                        const StopCheck& should_stop) {
  return marked([&] { return inner_->transcribe(audio, language, should_stop); });
}

EngineResult<LanguageProbabilities> MarkedEngine::detect_language(std::span<const float> audio) {
  return marked([&] { return inner_->detect_language(audio); });
}

EngineResult<LanguageProbabilities> MarkedEngine::language_probabilities(std::span<const float> audio,
                                                                         const StopCheck& should_stop) {
  return marked([&] { return inner_->language_probabilities(audio, should_stop); });
}

EngineResult<void> MarkedEngine::warm_up(const StopCheck& should_stop) {
  return marked([&] { return inner_->warm_up(should_stop); });
}

}  // namespace velmor::transcribe
