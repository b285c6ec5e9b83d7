// ChaCha12 random number generator and the draws built on it. One generator per chain or
// toy; parallel tasks derive their seeds as seed + i (wrapping), so results never depend
// on the thread count.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace tl_support {

namespace detail {
// The ChaCha block function with `Rounds` rounds (12 for the generator; 20 is the RFC 8439
// cipher) over the 16-word input state (4 constants, 8 key words, words 12-13 the 64-bit
// block counter low word first, words 14-15 the nonce). Writes `Blocks` consecutive blocks
// (counter, counter + 1, ...) to out, 16 words each. Instantiated for Rounds 12 and 20,
// Blocks 1 and 4.
template <int Rounds, std::size_t Blocks>
void chacha_blocks(const std::array<std::uint32_t, 16>& input, std::uint32_t* out);
}  // namespace detail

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
  static constexpr std::size_t kBlocks = 4;
  void refill();
  std::array<std::uint32_t, 16> state_{};  // constants, key, counter of the next block, nonce
  std::array<std::uint32_t, 16 * kBlocks> buffer_{};
  std::uint32_t index_ = 16 * kBlocks;
};

// Distribution draws. Parameters outside the domain are the caller's responsibility
// (validate first); each function documents its behaviour at the edges.

// mean + sd * z; no check on sd.
double normal(ChaCha12Rng& rng, double mean, double sd);
// Uniform integer in [0, bound), unbiased: the high word of the 128-bit product of one 64-bit
// output and bound, drawing again while the low word falls below 2^64 mod bound (Lemire's
// widening multiply with rejection). 0 for bound 0, without a draw.
std::uint64_t uniform_below(ChaCha12Rng& rng, std::uint64_t bound);
// shape > 0, scale > 0 (Marsaglia-Tsang; shape < 1 through shape + 1 and a uniform power).
// NaN when either parameter is not positive or NaN.
double gamma(ChaCha12Rng& rng, double shape, double scale);
// a > 0, b > 0: Cheng's rejection algorithms BB (both shapes above 1) and BC (otherwise), each
// trial taking two uniforms from (0, 1); the result lies in [0, 1] (exactly 0 or 1 only for
// tiny shapes). NaN when either parameter is not positive or NaN.
double beta(ChaCha12Rng& rng, double a, double b);
// Exact for 0 <= lambda <= 2^53 (inversion below 10, transformed rejection above);
// 0 for lambda == 0 and for NaN, negative or larger than 2^62 lambda.
std::uint64_t poisson(ChaCha12Rng& rng, double lambda);
// Largest mean poisson draws exactly (2^53).
inline constexpr double kMaxExactPoissonMean = 9007199254740992.0;
// Exact for n up to 2^53 (inversion for a small mean, transformed rejection otherwise).
// 0 for p <= 0 or NaN, n for p >= 1.
std::uint64_t binomial(ChaCha12Rng& rng, std::uint64_t n, double p);

}  // namespace tl_support
