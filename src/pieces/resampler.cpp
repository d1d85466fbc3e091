#include "pieces/resampler.h"

#include <dlfcn.h>
#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <mutex>
#include <numbers>
#include <numeric>

namespace velmor::pieces::resampler {
namespace {

// FFTW's planner is not thread-safe; executing a plan on its own arrays is.
std::mutex& planner_mutex() {
  static std::mutex mutex;
  return mutex;
}

// FFTW is loaded the first time a track needs resampling: most inputs run at 48 kHz and never do,
// and loaded at start the library's relocated tables alone kept about 2 MiB of the program's memory
// for the whole run.
struct Fftw {
  decltype(&fftwf_alloc_real) alloc_real = nullptr;
  decltype(&fftwf_alloc_complex) alloc_complex = nullptr;
  decltype(&fftwf_free) free = nullptr;
  decltype(&fftwf_plan_dft_r2c_1d) plan_r2c = nullptr;
  decltype(&fftwf_plan_dft_c2r_1d) plan_c2r = nullptr;
  decltype(&fftwf_execute) execute = nullptr;
  decltype(&fftwf_destroy_plan) destroy_plan = nullptr;
};

template <typename F>
bool find(void* library, const char* name, F& slot) {
  slot = reinterpret_cast<F>(dlsym(library, name));
  return slot != nullptr;
}

// Under the planner's mutex. The library stays loaded once it is.
Result<const Fftw*, std::string> fftw() {
  static Fftw functions;
  static std::string failure;
  static bool tried = false;
  if (!tried) {
    tried = true;
    void* library = dlopen("libfftw3f.so.3", RTLD_NOW | RTLD_LOCAL);
    if (!library) {
      const char* error = dlerror();
      failure = std::string("the FFT library could not be loaded: ") + (error ? error : "libfftw3f.so.3");
    } else if (!find(library, "fftwf_alloc_real", functions.alloc_real) ||
               !find(library, "fftwf_alloc_complex", functions.alloc_complex) ||
               !find(library, "fftwf_free", functions.free) ||
               !find(library, "fftwf_plan_dft_r2c_1d", functions.plan_r2c) ||
               !find(library, "fftwf_plan_dft_c2r_1d", functions.plan_c2r) ||
               !find(library, "fftwf_execute", functions.execute) ||
               !find(library, "fftwf_destroy_plan", functions.destroy_plan)) {
      failure = "the FFT library lacks a function it should have";
      functions = {};
    }
  }
  if (!failure.empty()) return unexpected(failure);
  return &functions;
}

// The largest block we accept: one second of the fastest input we take, twice over for the padding.
constexpr std::size_t kMaxBlock = 400'000;

}  // namespace

struct FftResampler::Plans {
  const Fftw* fftw = nullptr;
  float* time_in = nullptr;                 // 2 * block_in
  fftwf_complex* spectrum_in = nullptr;     // block_in + 1
  fftwf_complex* spectrum_out = nullptr;    // block_out + 1
  float* time_out = nullptr;                // 2 * block_out
  std::vector<std::complex<float>> filter;  // block_in + 1, scaled for the round trip
  fftwf_plan forward = nullptr;
  fftwf_plan inverse = nullptr;

  ~Plans() {
    if (!fftw) return;
    std::lock_guard lock(planner_mutex());
    if (forward) fftw->destroy_plan(forward);
    if (inverse) fftw->destroy_plan(inverse);
    fftw->free(time_in);
    fftw->free(spectrum_in);
    fftw->free(spectrum_out);
    fftw->free(time_out);
  }
};

FftResampler::FftResampler(std::size_t chunk_in, std::size_t block_in, std::size_t block_out)
    : chunk_in_(chunk_in), block_in_(block_in), block_out_(block_out), overlap_(block_out, 0.0f) {}

FftResampler::~FftResampler() = default;

Result<std::unique_ptr<FftResampler>, std::string> FftResampler::create(std::uint32_t rate_in,
                                                                        std::uint32_t rate_out,
                                                                        std::size_t chunk_in,
                                                                        std::size_t sub_chunks) {
  if (rate_in == 0 || rate_out == 0 || chunk_in == 0 || sub_chunks == 0) {
    return unexpected(std::string("invalid resampler parameters"));
  }
  // Blocks of whole multiples of (rate_in, rate_out) / gcd keep the ratio exact.
  const std::uint64_t g = std::gcd(rate_in, rate_out);
  const std::uint64_t min_in = rate_in / g;
  const std::uint64_t min_out = rate_out / g;
  const std::uint64_t wanted = std::max<std::uint64_t>(1, chunk_in / sub_chunks);
  const std::uint64_t multiple = (wanted + min_in - 1) / min_in;
  const std::uint64_t block_in = multiple * min_in;
  const std::uint64_t block_out = multiple * min_out;
  if (block_in > kMaxBlock || block_out > kMaxBlock) {
    return unexpected("no block size for " + std::to_string(rate_in) + " Hz to " + std::to_string(rate_out) +
                      " Hz");
  }

  std::unique_ptr<FftResampler> self(new FftResampler(chunk_in, block_in, block_out));
  auto plans = std::make_unique<Plans>();
  {
    std::lock_guard lock(planner_mutex());
    const Fftw& f = *TRY(fftw());
    plans->fftw = &f;
    plans->time_in = f.alloc_real(2 * block_in);
    plans->spectrum_in = f.alloc_complex(block_in + 1);
    plans->spectrum_out = f.alloc_complex(block_out + 1);
    plans->time_out = f.alloc_real(2 * block_out);
    if (!plans->time_in || !plans->spectrum_in || !plans->spectrum_out || !plans->time_out) {
      return unexpected(std::string("out of memory"));
    }
    plans->forward = f.plan_r2c(static_cast<int>(2 * block_in), plans->time_in, plans->spectrum_in,
                                FFTW_ESTIMATE | FFTW_DESTROY_INPUT);
    plans->inverse = f.plan_c2r(static_cast<int>(2 * block_out), plans->spectrum_out, plans->time_out,
                                FFTW_ESTIMATE | FFTW_DESTROY_INPUT);
    if (!plans->forward || !plans->inverse) return unexpected(std::string("the FFT could not be planned"));
  }

  // A linear-phase low-pass of block_in + 1 taps (Blackman window), cut off a little below the lower
  // Nyquist frequency. Its delay is block_in / 2 input samples, block_out / 2 output samples, and the
  // convolution of a block with it fits the doubled FFT without wrapping round.
  const std::size_t taps = block_in + 1;
  const double cutoff =
      0.5 * std::min(1.0, static_cast<double>(block_out) / static_cast<double>(block_in)) * 0.95;
  std::vector<double> h(taps);
  double sum = 0.0;
  const double middle = static_cast<double>(block_in) / 2.0;
  for (std::size_t i = 0; i < taps; ++i) {
    const double x = static_cast<double>(i) - middle;
    const double sinc =
        x == 0.0 ? 2.0 * cutoff : std::sin(2.0 * std::numbers::pi * cutoff * x) / (std::numbers::pi * x);
    const double phase = 2.0 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(taps - 1);
    const double window = 0.42 - 0.5 * std::cos(phase) + 0.08 * std::cos(2.0 * phase);
    h[i] = sinc * window;
    sum += h[i];
  }
  std::fill_n(plans->time_in, 2 * block_in, 0.0f);
  for (std::size_t i = 0; i < taps && i < 2 * block_in; ++i)
    plans->time_in[i] = static_cast<float>(h[i] / sum);
  plans->fftw->execute(plans->forward);
  // Unity gain at DC, and 1 / (2 * block_in) for the unnormalised round trip of the two transforms.
  const float scale = 1.0f / static_cast<float>(2 * block_in);
  plans->filter.resize(block_in + 1);
  for (std::size_t k = 0; k <= block_in; ++k) {
    plans->filter[k] = std::complex<float>(plans->spectrum_in[k][0], plans->spectrum_in[k][1]) * scale;
  }
  self->plans_ = std::move(plans);
  self->buffered_.reserve(block_in + chunk_in);
  return self;
}

void FftResampler::process(std::span<const float> input, std::vector<float>& output) {
  buffered_.insert(buffered_.end(), input.begin(), input.end());
  Plans& p = *plans_;
  const std::size_t bins = std::min(block_in_, block_out_);
  std::size_t used = 0;
  while (buffered_.size() - used >= block_in_) {
    std::copy_n(buffered_.data() + used, block_in_, p.time_in);
    std::fill_n(p.time_in + block_in_, block_in_, 0.0f);
    used += block_in_;
    p.fftw->execute(p.forward);
    for (std::size_t k = 0; k < bins; ++k) {
      const std::complex<float> value =
          std::complex<float>(p.spectrum_in[k][0], p.spectrum_in[k][1]) * p.filter[k];
      p.spectrum_out[k][0] = value.real();
      p.spectrum_out[k][1] = value.imag();
    }
    for (std::size_t k = bins; k <= block_out_; ++k) p.spectrum_out[k][0] = p.spectrum_out[k][1] = 0.0f;
    p.fftw->execute(p.inverse);
    const std::size_t at = output.size();
    output.resize(at + block_out_);
    for (std::size_t i = 0; i < block_out_; ++i) output[at + i] = p.time_out[i] + overlap_[i];
    std::copy_n(p.time_out + block_out_, block_out_, overlap_.data());
  }
  buffered_.erase(buffered_.begin(), buffered_.begin() + static_cast<std::ptrdiff_t>(used));
}

}  // namespace velmor::pieces::resampler
