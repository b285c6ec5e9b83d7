// ChaCha12 random number generator and the draws built on it. One generator per chain or
// toy; parallel tasks derive their seeds as seed + i (wrapping), so results never depend
// on the thread count.
#pragma once

#include <array>
#include <cstdint>

namespace tl_support {

class ChaCha12Rng {
 public:
  // The 64-bit seed expands into the 256-bit key (see rng.cpp); nonce and counter start at 0.
  explicit ChaCha12Rng(std::uint64_t seed);

  std::uint32_t next_u32();
  std::uint64_t next_u64();  // two consecutive 32-bit words, low word first
  // Uniform in [0, 1): top 53 bits of one 64-bit output times 2^-53.
  double uniform();
  // True when the top bit of one 32-bit output is set.
  bool coin();
  double standard_normal();  // 256-layer ziggurat
  double exponential();      // rate 1, 256-layer ziggurat

 private:
  void refill();
  std::array<std::uint32_t, 16> key_state_{};
  std::array<std::uint32_t, 64> buffer_{};  // four blocks
  std::uint32_t index_ = 64;
};

// Distribution draws. Parameters outside the domain are the caller's responsibility
// (validate first); each function documents its behaviour at the edges.
double normal(ChaCha12Rng& rng, double mean, double sd);
double gamma(ChaCha12Rng& rng, double shape, double scale);  // shape > 0, scale > 0
double beta(ChaCha12Rng& rng, double a, double b);           // a > 0, b > 0
std::uint64_t poisson(ChaCha12Rng& rng, double lambda);     // 0 <= lambda <= 2^53; 0 for lambda == 0
std::uint64_t binomial(ChaCha12Rng& rng, std::uint64_t n, double p);  // 0 <= p <= 1

}  // namespace tl_support
