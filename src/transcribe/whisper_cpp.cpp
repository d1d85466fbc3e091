// The backend over the whisper.cpp library (built only with VELMOR_WITH_WHISPER_CPP), in the
// module that the program loads when it first opens a model; kOpenEntry is all it shows.
#include <ggml.h>
#include <whisper.h>

#include <exception>
#include <mutex>
#include <type_traits>

#include "transcribe/whisper.h"
#include "transcribe/whisper_cpp_check.h"
#include "util/utf8.h"

namespace velmor::transcribe::whisper {
namespace {

void discard_log(enum ggml_log_level, const char*, void*) {}

// Nothing the libraries print reaches the program's log or the console; set once per process.
void silence_library_logs() {
  static std::once_flag once;
  std::call_once(once, [] {
    whisper_log_set(discard_log, nullptr);
    ggml_log_set(discard_log, nullptr);
  });
}

bool read_abort_flag(void* user_data) {
  return static_cast<const std::atomic<bool>*>(user_data)->load(std::memory_order_relaxed);
}

class CppState final : public WhisperState {
 public:
  CppState(whisper_context* context, whisper_state* state) : context_(context), state_(state) {}
  ~CppState() override { whisper_free_state(state_); }  // a null state is ignored

  int full(const RunParams& p, std::span<const float> audio) override {
    whisper_full_params params = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
    params.greedy.best_of = p.best_of;
    params.n_threads = p.n_threads;
    params.language = p.language.c_str();
    params.translate = p.translate;
    params.no_context = p.no_context;
    params.print_special = p.print_special;
    params.print_progress = p.print_progress;
    params.print_realtime = p.print_realtime;
    params.print_timestamps = p.print_timestamps;
    params.suppress_blank = p.suppress_blank;
    params.suppress_nst = p.suppress_nst;
    params.abort_callback = read_abort_flag;
    params.abort_callback_user_data = const_cast<std::atomic<bool>*>(p.abort);
    int code = 0;
    try {
      code = whisper_full_with_state(context_, state_, params, audio.data(), static_cast<int>(audio.size()));
    } catch (const std::exception&) {
      // The library is C++ inside: a lookup it did not expect to fail throws through its C face.
      return kLibraryThrew;
    }
    // When the decoder's cache cannot be made, the library frees the state itself before it
    // answers; it must not be freed a second time.
    if (code == kStateFreedByTheLibrary) state_ = nullptr;
    return code;
  }
  static constexpr int kStateFreedByTheLibrary = -7;
  static constexpr int kLibraryThrew = -100;
  int n_segments() const override { return whisper_full_n_segments_from_state(state_); }
  const char* segment_text(int i) const override {
    return whisper_full_get_segment_text_from_state(state_, i);
  }
  std::int64_t segment_t0(int i) const override { return whisper_full_get_segment_t0_from_state(state_, i); }
  std::int64_t segment_t1(int i) const override { return whisper_full_get_segment_t1_from_state(state_, i); }
  int n_tokens(int i) const override { return whisper_full_n_tokens_from_state(state_, i); }
  int token_id(int i, int t) const override { return whisper_full_get_token_id_from_state(state_, i, t); }
  float token_plog(int i, int t) const override {
    return whisper_full_get_token_data_from_state(state_, i, t).plog;
  }
  int lang_id() const override { return whisper_full_lang_id_from_state(state_); }
  int pcm_to_mel(std::span<const float> audio, int threads) override {
    return whisper_pcm_to_mel_with_state(context_, state_, audio.data(), static_cast<int>(audio.size()),
                                         threads);
  }
  int lang_auto_detect(int offset_ms, int threads, std::vector<float>& probabilities) override {
    return whisper_lang_auto_detect_with_state(context_, state_, offset_ms, threads, probabilities.data());
  }

 private:
  whisper_context* context_;
  whisper_state* state_;
};

class CppBackend final : public WhisperBackend {
 public:
  explicit CppBackend(whisper_context* context) : context_(context) {}
  ~CppBackend() override { whisper_free(context_); }

  std::unique_ptr<WhisperState> make_state() const override {
    whisper_state* state = whisper_init_state(context_);
    if (state == nullptr) return nullptr;
    return std::make_unique<CppState>(context_, state);
  }
  int eot_token() const override { return whisper_token_eot(context_); }
  int lang_max_id() const override { return whisper_lang_max_id(); }
  std::optional<std::string> lang_code(int id) const override {
    if (id < 0 || id > whisper_lang_max_id()) return std::nullopt;
    const char* code = whisper_lang_str(id);
    if (code == nullptr) return std::nullopt;
    return std::string(code);
  }

 private:
  whisper_context* context_;
};

}  // namespace

namespace {
OpenedBackend open_model(const std::filesystem::path& model_file) {
  silence_library_logs();
  const std::string& bytes = model_file.native();
  if (!is_valid_utf8(bytes)) return tl::unexpected(std::string("the model path is not valid Unicode text"));
  if (bytes.find('\0') != std::string::npos) {
    return tl::unexpected(std::string("the model path holds a NUL character"));
  }
  // The library cannot be trusted with a malformed file (see whisper_cpp_check.h): such a file is a
  // model that cannot be loaded, for the reason the check names, and the program goes on.
  if (auto fault = model_file_fault(model_file)) return tl::unexpected(std::move(*fault));
  whisper_context_params params = whisper_context_default_params();
  params.use_gpu = false;
  params.flash_attn = false;
  params.gpu_device = 0;
  params.dtw_token_timestamps = false;
  params.dtw_aheads_preset = WHISPER_AHEADS_NONE;
  whisper_context* context = whisper_init_from_file_with_params_no_state(bytes.c_str(), params);
  if (context == nullptr) return tl::unexpected(std::string(kNoContext));
  return std::shared_ptr<const WhisperBackend>(std::make_shared<CppBackend>(context));
}
}  // namespace

}  // namespace velmor::transcribe::whisper

extern "C" __attribute__((visibility("default"))) void velmor_whisper_cpp_open(
    const std::filesystem::path* model_file, velmor::transcribe::whisper::OpenedBackend* out) {
  // The entry's type is the loader's; a mismatch stops the build here rather than at run time.
  static_assert(std::is_same_v<decltype(&velmor_whisper_cpp_open), velmor::transcribe::whisper::OpenEntry>);
  *out = velmor::transcribe::whisper::open_model(*model_file);
}
