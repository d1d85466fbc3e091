#pragma once
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "util/result.h"

// An FFT resampler for mono audio: fixed input chunks, overlap-add of FFT blocks whose sizes keep the
// ratio exact, so output never drifts from input.
namespace velmor::pieces::resampler {

class FftResampler {
 public:
  // `chunk_in` input samples per process call, cut into `sub_chunks` FFT blocks (roughly).
  static Result<std::unique_ptr<FftResampler>, std::string> create(std::uint32_t rate_in,
                                                                   std::uint32_t rate_out,
                                                                   std::size_t chunk_in,
                                                                   std::size_t sub_chunks);
  FftResampler(const FftResampler&) = delete;
  FftResampler& operator=(const FftResampler&) = delete;
  ~FftResampler();

  std::size_t input_chunk() const { return chunk_in_; }
  // Output samples that come before the first input sample's own output.
  std::size_t output_delay() const { return block_out_ / 2; }
  std::size_t block_in() const { return block_in_; }
  std::size_t block_out() const { return block_out_; }

  // Runs exactly input_chunk() samples and appends what comes out (a whole number of FFT blocks).
  void process(std::span<const float> input, std::vector<float>& output);

 private:
  struct Plans;
  FftResampler(std::size_t chunk_in, std::size_t block_in, std::size_t block_out);

  std::size_t chunk_in_;
  std::size_t block_in_;
  std::size_t block_out_;
  std::vector<float> buffered_;  // input not yet a whole block
  std::vector<float> overlap_;   // second half of the last block's output
  std::unique_ptr<Plans> plans_;
};

}  // namespace velmor::pieces::resampler
