// ChaCha12 random number generator and the draws built on it. One generator per chain or
// toy; parallel tasks derive their seeds as seed + i (wrapping), so results never depend
// on the thread count.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tl_support {

namespace detail {
// The ChaCha block function with `Rounds` rounds (12 for the generator; 20 is the RFC 8439
// cipher) over the 16-word input state (4 constants, 8 key words, words 12-13 the 64-bit
// block counter low word first, words 14-15 the nonce). Writes `Blocks` consecutive blocks
// (counter, counter + 1, ...) to out, 16 words each. Instantiated for Rounds 12 and 20,
// Blocks 1 and 4.
template <int Rounds, std::size_t Blocks>
void chacha_blocks(const std::array<std::uint32_t, 16>& input, std::uint32_t* out);
// Eight ChaCha12 blocks (counter, ..., counter + 7) word by word, out[8 * w + b] = word w of
// block b (the layout that vector lanes write directly).
void chacha12_eight_blocks_by_word(const std::array<std::uint32_t, 16>& input, std::uint32_t* out);
// The generator's refill: sixteen blocks in the same layout, out[16 * w + b] (in one pass with
// AVX-512, else as two passes of eight).
void chacha12_sixteen_blocks_by_word(const std::array<std::uint32_t, 16>& input, std::uint32_t* out);
}  // namespace detail

class ChaCha12Rng {
 public:
  // The 64-bit seed expands into the 256-bit key (see rng.cpp); nonce and counter start at 0.
  explicit ChaCha12Rng(std::uint64_t seed);

  std::uint32_t next_u32() {
    if (index_ >= kWords) [[unlikely]]
      refill();
    return buffer_[position(index_++)];
  }
  // Two consecutive 32-bit words, low word first.
  std::uint64_t next_u64() {
    if (index_ + 2 > kWords) [[unlikely]] {
      const std::uint64_t lo = next_u32();
      return lo | (std::uint64_t{next_u32()} << 32);
    }
    const std::uint32_t i = index_;
    index_ += 2;
    return std::uint64_t{buffer_[position(i)]} | (std::uint64_t{buffer_[position(i + 1)]} << 32);
  }
  // Uniform in [0, 1): top 53 bits of one 64-bit output times 2^-53.
  double uniform() { return static_cast<double>(next_u64() >> 11) * 0x1.0p-53; }
  // True when the top bit of one 32-bit output is set.
  bool coin() { return (next_u32() >> 31) != 0; }
  // 256-layer ziggurat; the common case (a point inside its layer's rectangle) inline, bit 8
  // of the draw giving the sign.
  double standard_normal() {
    const std::uint64_t bits = next_u64();
    const unsigned i = static_cast<unsigned>(bits & 0xff);
    const double x = static_cast<double>(bits >> 11) * 0x1.0p-53 * normal_x_[i];
    if (x < normal_x_[i + 1]) [[likely]]
      return std::bit_cast<double>(std::bit_cast<std::uint64_t>(x) ^ ((bits & 0x100) << 55));
    return standard_normal_beyond(bits, x);
  }
  double exponential();  // rate 1, 256-layer ziggurat

 private:
  static constexpr std::uint32_t kBlocks = 16;
  static constexpr std::uint32_t kWords = 16 * kBlocks;
  // Where word i of the stream (word i % 16 of block i / 16) lies in the word-major buffer.
  static constexpr std::uint32_t position(std::uint32_t i) { return ((i & 15u) * kBlocks) | (i >> 4); }
  void refill();
  // The rest of the ziggurat draw whose first point fell outside its rectangle.
  double standard_normal_beyond(std::uint64_t bits, double x);
  const double* normal_x_;                 // the ziggurat's layer edges x[0..256]
  std::array<std::uint32_t, 16> state_{};  // constants, key, counter of the next block, nonce
  std::array<std::uint32_t, kWords> buffer_{};
  std::uint32_t index_ = kWords;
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

// The draws of binomial(rng, n, p) for one n and p, from the same random numbers: the set-up is
// done once, and with keep_terms the per-count terms (inversion probabilities, rejection
// log-probability ratios) are kept as they are first formed, for loops that draw the same
// binomial many times. Memory stays within about kMaxKeptTerms doubles.
class BinomialSampler {
 public:
  static constexpr std::uint64_t kMaxKeptTerms = 4096;
  BinomialSampler(std::uint64_t n, double p, bool keep_terms = true);
  std::uint64_t operator()(ChaCha12Rng& rng);

 private:
  enum class Kind : std::uint8_t { Zero, All, Inversion, Btrs };
  void set_up_inversion(std::uint64_t n, double p);
  void set_up_btrs(std::uint64_t n, double p);
  std::uint64_t draw_inversion(ChaCha12Rng& rng);
  std::uint64_t draw_btrs(ChaCha12Rng& rng);
  double log_ratio(std::uint64_t k);

  std::uint64_t n_ = 0;
  bool keep_terms_ = true;
  bool complement_ = false;
  Kind kind_ = Kind::Zero;
  // Inversion: s = p / q, a = (n + 1) s, r0 = q^n, at most cap steps.
  double s_ = 0.0;
  double a_ = 0.0;  // also the rejection's a
  double r0_ = 0.0;
  std::uint64_t cap_ = 0;
  // Rejection.
  double p_ = 0.0;
  double q_ = 0.0;
  double b_ = 0.0;
  double alpha_ = 0.0;
  double vr_ = 0.0;
  std::uint64_t base_ = 0;
  double frac_ = 0.0;
  double log_pmf_m_ = 0.0;
  std::vector<double> terms_;
};

}  // namespace tl_support
