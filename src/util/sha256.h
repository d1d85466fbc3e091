#pragma once
// One streaming SHA-256 for piece files, uploads and model files.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace velmor {

using Sha256Digest = std::array<unsigned char, 32>;

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;

  void update(std::span<const unsigned char> bytes);
  void update(std::string_view bytes);
  // Ends this hash; update may not be called after it.
  Sha256Digest finish();

  static Sha256Digest of(std::string_view bytes);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Lower-case hexadecimal, two digits a byte.
std::string hex_lower(std::span<const unsigned char> bytes);

}  // namespace velmor
