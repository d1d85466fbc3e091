#pragma once
// whisper.cpp runs inside the program, and some faults of a model end the whole process in the
// middle of a load or a pass, with no word in the log. So while the library works, the file
// "engine-at-work" of the transcription folder names the models it works with (one identity a
// line); it goes once the work returns. A start that finds it knows that the run before ended
// inside the engine, and does not load those models again before they have passed their check.
#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "transcribe/engine.h"

namespace velmor::transcribe {

inline constexpr const char* kEngineMarkFile = "engine-at-work";

class EngineWorkMark {
 public:
  explicit EngineWorkMark(std::filesystem::path folder) : file_(std::move(folder) / kEngineMarkFile) {}

  // The identities a previous run left behind (none when it ended outside the engine).
  std::vector<std::string> left_over() const;
  // The file then says only what this run works with or holds.
  void clear_left_over();

  // Around each load and pass: the file names `identity` from the first begin to the last end.
  void begin(const std::string& identity);
  void end(const std::string& identity);

  // A model the run before ended in stays named, whatever works, until its check has a result: a
  // run that ends before that starts with the same model owed its check again.
  void hold(const std::string& identity);
  void release(const std::string& identity);
  bool held(const std::string& identity) const;
  // The run ends cleanly with no engine work left: nothing it holds was a crash, so the file goes
  // (it stays while work still runs, since that work may yet end the process).
  void forget_holds();

 private:
  // Under the mutex: the file says what works and what is held, or is removed when nothing is.
  void write_locked();

  const std::filesystem::path file_;
  mutable std::mutex mutex_;
  std::map<std::string, std::size_t> working_;
  std::set<std::string> held_;
};

// An engine whose every call is marked as work of the library on `identity`.
class MarkedEngine final : public SpeechEngine {
 public:
  MarkedEngine(std::shared_ptr<SpeechEngine> inner, std::string identity,
               std::shared_ptr<EngineWorkMark> mark)
      : inner_(std::move(inner)), identity_(std::move(identity)), mark_(std::move(mark)) {}

  const std::string& model_name() const override { return inner_->model_name(); }
  std::string provider() const override { return inner_->provider(); }
  EngineResult<std::vector<Seg>> transcribe(std::span<const float> audio, EngineLanguage language,
                                            const StopCheck& should_stop) override;
  EngineResult<LanguageProbabilities> detect_language(std::span<const float> audio) override;
  EngineResult<LanguageProbabilities> language_probabilities(std::span<const float> audio,
                                                             const StopCheck& should_stop) override;
  bool serves_language(Language language) const override { return inner_->serves_language(language); }
  bool tells_languages_apart() const override { return inner_->tells_languages_apart(); }
  EngineResult<void> warm_up(const StopCheck& should_stop) override;
  void shutdown() override { inner_->shutdown(); }

 private:
  template <class Work>
  auto marked(Work&& work) {
    mark_->begin(identity_);
    auto result = work();
    mark_->end(identity_);
    return result;
  }

  std::shared_ptr<SpeechEngine> inner_;
  std::string identity_;
  std::shared_ptr<EngineWorkMark> mark_;
};

}  // namespace velmor::transcribe
