#include "transcribe/whisper_cpp_layout.h"

namespace velmor::transcribe::whisper::layout {
namespace {

void add(std::vector<Tensor>& out, std::string name, std::array<std::int64_t, 3> ne, int dims, Storage storage) {
  out.push_back(Tensor{std::move(name), ne, dims, storage});
}

// The attention and feed-forward block shared by the encoder's and the decoder's layers.
void add_block(std::vector<Tensor>& out, const std::string& prefix, std::int64_t s, bool cross) {
  const auto f32 = Storage::f32;
  const auto w = Storage::weights;
  add(out, prefix + "mlp_ln.weight", {s, 1, 1}, 1, f32);
  add(out, prefix + "mlp_ln.bias", {s, 1, 1}, 1, f32);
  add(out, prefix + "mlp.0.weight", {s, 4 * s, 1}, 2, w);
  add(out, prefix + "mlp.0.bias", {4 * s, 1, 1}, 1, f32);
  add(out, prefix + "mlp.2.weight", {4 * s, s, 1}, 2, w);
  add(out, prefix + "mlp.2.bias", {s, 1, 1}, 1, f32);
  const std::vector<std::string> attentions = cross ? std::vector<std::string>{"attn", "cross_attn"}
                                                    : std::vector<std::string>{"attn"};
  for (const std::string& attn : attentions) {
    add(out, prefix + attn + "_ln.weight", {s, 1, 1}, 1, f32);
    add(out, prefix + attn + "_ln.bias", {s, 1, 1}, 1, f32);
    add(out, prefix + attn + ".query.weight", {s, s, 1}, 2, w);
    add(out, prefix + attn + ".query.bias", {s, 1, 1}, 1, f32);
    add(out, prefix + attn + ".key.weight", {s, s, 1}, 2, w);
    add(out, prefix + attn + ".value.weight", {s, s, 1}, 2, w);
    add(out, prefix + attn + ".value.bias", {s, 1, 1}, 1, f32);
    add(out, prefix + attn + ".out.weight", {s, s, 1}, 2, w);
    add(out, prefix + attn + ".out.bias", {s, 1, 1}, 1, f32);
  }
}

}  // namespace

std::vector<Tensor> tensors(const Header& h) {
  std::vector<Tensor> out;
  const std::int64_t a = h.n_audio_state;
  const std::int64_t t = h.n_text_state;
  add(out, "encoder.positional_embedding", {a, h.n_audio_ctx, 1}, 2, Storage::f32);
  add(out, "encoder.conv1.weight", {3, h.n_mels, a}, 3, Storage::conv);
  add(out, "encoder.conv1.bias", {1, a, 1}, 2, Storage::f32);
  add(out, "encoder.conv2.weight", {3, a, a}, 3, Storage::conv);
  add(out, "encoder.conv2.bias", {1, a, 1}, 2, Storage::f32);
  for (int i = 0; i < h.n_audio_layer; ++i) add_block(out, "encoder.blocks." + std::to_string(i) + ".", a, false);
  add(out, "encoder.ln_post.weight", {a, 1, 1}, 1, Storage::f32);
  add(out, "encoder.ln_post.bias", {a, 1, 1}, 1, Storage::f32);
  add(out, "decoder.positional_embedding", {t, h.n_text_ctx, 1}, 2, Storage::f32);
  add(out, "decoder.token_embedding.weight", {t, h.n_vocab, 1}, 2, Storage::weights);
  for (int i = 0; i < h.n_text_layer; ++i) add_block(out, "decoder.blocks." + std::to_string(i) + ".", t, true);
  add(out, "decoder.ln.weight", {t, 1, 1}, 1, Storage::f32);
  add(out, "decoder.ln.bias", {t, 1, 1}, 1, Storage::f32);
  return out;
}

}  // namespace velmor::transcribe::whisper::layout
