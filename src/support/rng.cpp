#include "support/rng.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>

#include "support/special.hpp"

namespace tl_support {

// ---------------------------------------------------------------------------------------
// ChaCha core

namespace detail {

template <int Rounds, std::size_t Blocks>
void chacha_blocks(const std::array<std::uint32_t, 16>& input, std::uint32_t* out) {
  static_assert(Rounds % 2 == 0, "ChaCha runs double rounds");
  // x[w][b]: word w of block b; the lane-major layout lets the compiler vectorise over blocks.
  std::uint32_t x[16][Blocks];
  const std::uint64_t counter = (std::uint64_t{input[13]} << 32) | input[12];
  for (std::size_t w = 0; w < 16; ++w)
    for (std::size_t b = 0; b < Blocks; ++b) x[w][b] = input[w];
  for (std::size_t b = 0; b < Blocks; ++b) {
    const std::uint64_t c = counter + b;
    x[12][b] = static_cast<std::uint32_t>(c);
    x[13][b] = static_cast<std::uint32_t>(c >> 32);
  }
  std::uint32_t init[16][Blocks];
  for (std::size_t w = 0; w < 16; ++w)
    for (std::size_t b = 0; b < Blocks; ++b) init[w][b] = x[w][b];

  auto quarter = [&x](int a, int bb, int c, int d) {
    for (std::size_t b = 0; b < Blocks; ++b) {
      x[a][b] += x[bb][b];
      x[d][b] = std::rotl(x[d][b] ^ x[a][b], 16);
      x[c][b] += x[d][b];
      x[bb][b] = std::rotl(x[bb][b] ^ x[c][b], 12);
      x[a][b] += x[bb][b];
      x[d][b] = std::rotl(x[d][b] ^ x[a][b], 8);
      x[c][b] += x[d][b];
      x[bb][b] = std::rotl(x[bb][b] ^ x[c][b], 7);
    }
  };
  for (int r = 0; r < Rounds; r += 2) {
    quarter(0, 4, 8, 12);
    quarter(1, 5, 9, 13);
    quarter(2, 6, 10, 14);
    quarter(3, 7, 11, 15);
    quarter(0, 5, 10, 15);
    quarter(1, 6, 11, 12);
    quarter(2, 7, 8, 13);
    quarter(3, 4, 9, 14);
  }
  for (std::size_t b = 0; b < Blocks; ++b)
    for (std::size_t w = 0; w < 16; ++w) out[16 * b + w] = x[w][b] + init[w][b];
}

template void chacha_blocks<12, 1>(const std::array<std::uint32_t, 16>&, std::uint32_t*);
template void chacha_blocks<12, 4>(const std::array<std::uint32_t, 16>&, std::uint32_t*);
template void chacha_blocks<20, 1>(const std::array<std::uint32_t, 16>&, std::uint32_t*);
template void chacha_blocks<20, 4>(const std::array<std::uint32_t, 16>&, std::uint32_t*);

namespace {

// Eight lanes of words: one vector register under AVX2, two SSE2 registers otherwise; sixteen:
// one AVX-512 register.
typedef std::uint32_t Lanes8 __attribute__((vector_size(32)));
typedef std::uint32_t Lanes16 __attribute__((vector_size(64)));

// The block function over B blocks at once in lanes L (integer arithmetic only, so every
// instruction set gives the same words): out[B * w + b] = word w of block b. Always inlined,
// so that it takes the instruction set of its caller; the quarter round is written as a
// lambda over the state rather than as a helper taking vectors, whose calling convention
// would differ between instruction sets.
template <class L, std::uint32_t B>
[[gnu::always_inline]] inline void chacha12_by_word(const std::array<std::uint32_t, 16>& input, std::uint32_t* out) {
  L x[16];
  for (std::size_t w = 0; w < 16; ++w) x[w] = L{} + input[w];
  const std::uint64_t counter = (std::uint64_t{input[13]} << 32) | input[12];
  for (std::uint32_t b = 0; b < B; ++b) {
    const std::uint64_t c = counter + b;
    x[12][b] = static_cast<std::uint32_t>(c);
    x[13][b] = static_cast<std::uint32_t>(c >> 32);
  }
  L init[16];
  for (std::size_t w = 0; w < 16; ++w) init[w] = x[w];
  auto quarter = [&x](int a, int b, int c, int d) __attribute__((always_inline)) {
    L t;
    x[a] += x[b];
    t = x[d] ^ x[a];
    x[d] = (t << 16) | (t >> 16);
    x[c] += x[d];
    t = x[b] ^ x[c];
    x[b] = (t << 12) | (t >> 20);
    x[a] += x[b];
    t = x[d] ^ x[a];
    x[d] = (t << 8) | (t >> 24);
    x[c] += x[d];
    t = x[b] ^ x[c];
    x[b] = (t << 7) | (t >> 25);
  };
  for (int r = 0; r < 12; r += 2) {
    quarter(0, 4, 8, 12);
    quarter(1, 5, 9, 13);
    quarter(2, 6, 10, 14);
    quarter(3, 7, 11, 15);
    quarter(0, 5, 10, 15);
    quarter(1, 6, 11, 12);
    quarter(2, 7, 8, 13);
    quarter(3, 4, 9, 14);
  }
  for (std::size_t w = 0; w < 16; ++w) {
    const L v = x[w] + init[w];
    std::memcpy(out + B * w, &v, sizeof v);
  }
}

// The instruction-set variants are left out under the sanitizers (their load-time choice
// would run before the sanitizer's runtime is ready) and with clang.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__) && \
    !defined(__SANITIZE_ADDRESS__)
#define TL_RNG_ISA_VARIANTS 1
#else
#define TL_RNG_ISA_VARIANTS 0
#endif

#if TL_RNG_ISA_VARIANTS
__attribute__((target("avx512f"))) void chacha12_sixteen_avx512(const std::array<std::uint32_t, 16>& input,
                                                                std::uint32_t* out) {
  chacha12_by_word<Lanes16, 16>(input, out);
}

bool have_avx512() {
  static const bool yes = __builtin_cpu_supports("avx512f");
  return yes;
}
#endif

}  // namespace

#if TL_RNG_ISA_VARIANTS
__attribute__((target_clones("arch=x86-64-v4", "avx2", "default")))
#endif
void chacha12_eight_blocks_by_word(const std::array<std::uint32_t, 16>& input, std::uint32_t* out) {
  chacha12_by_word<Lanes8, 8>(input, out);
}

void chacha12_sixteen_blocks_by_word(const std::array<std::uint32_t, 16>& input, std::uint32_t* out) {
#if TL_RNG_ISA_VARIANTS
  if (have_avx512()) {
    chacha12_sixteen_avx512(input, out);
    return;
  }
#endif
  // Two runs of eight blocks, interleaved into the sixteen-block layout.
  std::array<std::uint32_t, 16> in = input;
  std::uint32_t eight[128];
  for (std::uint32_t h = 0; h < 2; ++h) {
    chacha12_eight_blocks_by_word(in, eight);
    for (std::size_t w = 0; w < 16; ++w) std::memcpy(out + 16 * w + 8 * h, eight + 8 * w, 8 * sizeof(std::uint32_t));
    const std::uint64_t next = ((std::uint64_t{in[13]} << 32) | in[12]) + 8;
    in[12] = static_cast<std::uint32_t>(next);
    in[13] = static_cast<std::uint32_t>(next >> 32);
  }
}

}  // namespace detail

namespace {

std::uint64_t splitmix64(std::uint64_t& s) {
  std::uint64_t z = (s += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

}  // namespace

void ChaCha12Rng::refill() {
  detail::chacha12_sixteen_blocks_by_word(state_, buffer_.data());
  const std::uint64_t next = ((std::uint64_t{state_[13]} << 32) | state_[12]) + kBlocks;
  state_[12] = static_cast<std::uint32_t>(next);
  state_[13] = static_cast<std::uint32_t>(next >> 32);
  index_ = 0;
}

// ---------------------------------------------------------------------------------------
// Ziggurat (Marsaglia & Tsang 2000) with 256 layers of equal area v under the unnormalised
// density f. x[0] = v / f(r) is the pseudo-width of the base layer (rectangle plus tail),
// x[1] = r, x[i+1] = f^-1(f(x[i]) + v / x[i]), x[256] = 0; fx[i] = f(x[i]).
// One 64-bit draw gives the layer (bits 0-7), the sign (bit 8, normal only) and a 53-bit
// uniform (bits 11-63).

namespace {

struct ZigguratTable {
  double x[257];
  double fx[257];
};

// r solves the closing condition x[256] = 0 for 256 layers (checked to double precision).
constexpr long double kNormalR = 3.6541528853610088L;
constexpr long double kExpR = 7.69711747013104972L;

const ZigguratTable& normal_table() {
  static const ZigguratTable t = [] {
    ZigguratTable z{};
    const long double r = kNormalR;
    auto f = [](long double x) { return std::exp(-0.5L * x * x); };
    const long double v =
        r * f(r) + std::sqrt(std::numbers::pi_v<long double> / 2) * std::erfc(r / std::numbers::sqrt2_v<long double>);
    long double x = r;
    z.x[0] = static_cast<double>(v / f(r));
    z.x[1] = static_cast<double>(r);
    for (int i = 1; i < 255; ++i) {
      x = std::sqrt(-2.0L * std::log(f(x) + v / x));
      z.x[i + 1] = static_cast<double>(x);
    }
    z.x[256] = 0.0;
    for (int i = 0; i < 257; ++i) z.fx[i] = static_cast<double>(f(z.x[i]));
    return z;
  }();
  return t;
}

const ZigguratTable& exp_table() {
  static const ZigguratTable t = [] {
    ZigguratTable z{};
    const long double r = kExpR;
    auto f = [](long double x) { return std::exp(-x); };
    const long double v = (r + 1) * f(r);
    long double x = r;
    z.x[0] = static_cast<double>(v / f(r));
    z.x[1] = static_cast<double>(r);
    for (int i = 1; i < 255; ++i) {
      x = -std::log(f(x) + v / x);
      z.x[i + 1] = static_cast<double>(x);
    }
    z.x[256] = 0.0;
    for (int i = 0; i < 257; ++i) z.fx[i] = static_cast<double>(f(z.x[i]));
    return z;
  }();
  return t;
}

// Uniform in (0, 1], for logarithms.
double open_uniform(ChaCha12Rng& rng) { return 1.0 - rng.uniform(); }

}  // namespace

namespace {

// x with its sign bit set when bit 8 of the draw is: the same value as -1.0 * x or x, with no
// branch on a bit that is set half of the time.
inline double with_sign(std::uint64_t bits, double x) {
  return std::bit_cast<double>(std::bit_cast<std::uint64_t>(x) ^ ((bits & 0x100) << 55));
}

}  // namespace

// Seed expansion: SplitMix64 started at the seed yields four 64-bit words k0..k3; the key is
// k0.lo, k0.hi, k1.lo, k1.hi, ..., k3.hi (eight 32-bit words). Block counter (words 12-13)
// and nonce (words 14-15) start at zero. The output stream is the key-stream words of
// blocks 0, 1, 2, ... in order.
ChaCha12Rng::ChaCha12Rng(std::uint64_t seed) : normal_x_(normal_table().x) {
  state_[0] = 0x61707865;  // "expand 32-byte k"
  state_[1] = 0x3320646e;
  state_[2] = 0x79622d32;
  state_[3] = 0x6b206574;
  std::uint64_t s = seed;
  for (int i = 0; i < 4; ++i) {
    const std::uint64_t k = splitmix64(s);
    state_[4 + 2 * i] = static_cast<std::uint32_t>(k);
    state_[5 + 2 * i] = static_cast<std::uint32_t>(k >> 32);
  }
}

double ChaCha12Rng::standard_normal_beyond(std::uint64_t bits, double x) {
  const ZigguratTable& t = normal_table();
  const double r = t.x[1];
  for (;;) {
    const unsigned i = static_cast<unsigned>(bits & 0xff);
    if (x < t.x[i + 1]) return with_sign(bits, x);
    if (i == 0) {
      // Tail beyond r (Marsaglia 1964).
      for (;;) {
        const double xt = -std::log(open_uniform(*this)) / r;
        const double yt = -std::log(open_uniform(*this));
        if (yt + yt > xt * xt) return with_sign(bits, r + xt);
      }
    }
    // Wedge between x[i+1] and x[i]: uniform height in [f(x[i]), f(x[i+1])).
    const double y = t.fx[i] + uniform() * (t.fx[i + 1] - t.fx[i]);
    if (y < std::exp(-0.5 * x * x)) return with_sign(bits, x);
    // A new point: a layer, a sign and a uniform from one 64-bit draw.
    bits = next_u64();
    x = static_cast<double>(bits >> 11) * 0x1.0p-53 * t.x[bits & 0xff];
  }
}

double ChaCha12Rng::exponential() {
  const ZigguratTable& t = exp_table();
  const double r = t.x[1];
  double offset = 0.0;  // the tail beyond r is r plus a fresh exponential draw
  for (;;) {
    const std::uint64_t bits = next_u64();
    const unsigned i = static_cast<unsigned>(bits & 0xff);
    const double u = static_cast<double>(bits >> 11) * 0x1.0p-53;
    const double x = u * t.x[i];
    if (x < t.x[i + 1]) return offset + x;
    if (i == 0) {
      offset += r;
      continue;
    }
    const double y = t.fx[i] + uniform() * (t.fx[i + 1] - t.fx[i]);
    if (y < std::exp(-x)) return offset + x;
  }
}

// ---------------------------------------------------------------------------------------
// Distribution draws

double normal(ChaCha12Rng& rng, double mean, double sd) { return mean + sd * rng.standard_normal(); }

std::uint64_t uniform_below(ChaCha12Rng& rng, std::uint64_t bound) {
  if (bound == 0) return 0;
  unsigned __int128 m = static_cast<unsigned __int128>(rng.next_u64()) * bound;
  auto low = static_cast<std::uint64_t>(m);
  if (low < bound) {
    const std::uint64_t threshold = (0 - bound) % bound;
    while (low < threshold) {
      m = static_cast<unsigned __int128>(rng.next_u64()) * bound;
      low = static_cast<std::uint64_t>(m);
    }
  }
  return static_cast<std::uint64_t>(m >> 64);
}

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kLn2Pi = 1.8378770664093453;  // log(2 pi)

// Marsaglia-Tsang for shape >= 1, unit scale.
double gamma_ge1(ChaCha12Rng& rng, double shape) {
  const double d = shape - 1.0 / 3.0;
  const double c = 1.0 / std::sqrt(9.0 * d);
  for (;;) {
    double x, v;
    do {
      x = rng.standard_normal();
      v = 1.0 + c * x;
    } while (v <= 0.0);
    v = v * v * v;
    const double u = rng.uniform();
    const double x2 = x * x;
    if (u < 1.0 - 0.0331 * x2 * x2) return d * v;
    if (std::log(u) < 0.5 * x2 + d * (1.0 - v + std::log(v))) return d * v;
  }
}

// Stirling-series remainder log(n!) - log(sqrt(2 pi n) (n/e)^n) (Loader 2000).
double stirlerr(double n) {
  if (n <= 15.0) {
    return special::lgamma(n + 1.0) - (n + 0.5) * std::log(n) + n - 0.5 * kLn2Pi;
  }
  constexpr double S0 = 1.0 / 12, S1 = 1.0 / 360, S2 = 1.0 / 1260, S3 = 1.0 / 1680, S4 = 1.0 / 1188;
  const double nn = n * n;
  if (n > 500) return (S0 - S1 / nn) / n;
  if (n > 80) return (S0 - (S1 - S2 / nn) / nn) / n;
  if (n > 35) return (S0 - (S1 - (S2 - S3 / nn) / nn) / nn) / n;
  return (S0 - (S1 - (S2 - (S3 - S4 / nn) / nn) / nn) / nn) / n;
}

// Deviance term x log(x / m) + m - x, without cancellation for x near m (Loader 2000).
double bd0(double x, double m) {
  if (std::fabs(x - m) < 0.1 * (x + m)) {
    double v = (x - m) / (x + m);
    double s = (x - m) * v;
    double ej = 2.0 * x * v;
    const double v2 = v * v;
    for (int j = 1; j < 1000; ++j) {
      ej *= v2;
      const double s1 = s + ej / (2 * j + 1);
      if (s1 == s) return s1;
      s = s1;
    }
    return s;
  }
  return x * std::log(x / m) + m - x;
}

// log P(K = k) for K ~ Poisson(lambda), lambda > 0, accurate for large lambda and k.
double poisson_log_pmf(double k, double lambda) {
  if (k == 0.0) return -lambda;
  return -stirlerr(k) - bd0(k, lambda) - 0.5 * (kLn2Pi + std::log(k));
}

// log P(K = k) for K ~ Binomial(n, p), 0 < p < 1, q = 1 - p.
double binomial_log_pmf(double k, double n, double p, double q) {
  if (k == 0.0) return p < 0.1 ? -bd0(n, n * q) - n * p : n * std::log(q);
  if (k == n) return q < 0.1 ? -bd0(n, n * p) - n * q : n * std::log(p);
  const double lc = stirlerr(n) - stirlerr(k) - stirlerr(n - k) - bd0(k, n * p) - bd0(n - k, n * q);
  const double lf = kLn2Pi + std::log(k) + std::log1p(-k / n);
  return lc - 0.5 * lf;
}

// Adds floor(offset) to base when the result stays within [0, limit]; false otherwise.
bool shifted_count(std::uint64_t base, double offset, std::uint64_t limit, std::uint64_t& k) {
  constexpr double kMaxShift = 0x1.0p62;
  if (!(offset > -kMaxShift && offset < kMaxShift)) return false;
  const auto shift = static_cast<std::int64_t>(std::floor(offset));
  if (shift < 0) {
    const std::uint64_t down = static_cast<std::uint64_t>(-shift);
    if (down > base) return false;
    k = base - down;
  } else {
    const std::uint64_t up = static_cast<std::uint64_t>(shift);
    if (up > limit || base > limit - up) return false;
    k = base + up;
  }
  return true;
}

// Inversion by sequential search; the restart guards against a cumulative sum that rounds
// below u (its probability is far below 2^-53).
std::uint64_t poisson_inversion(ChaCha12Rng& rng, double lambda) {
  const double p0 = std::exp(-lambda);
  for (;;) {
    double u = rng.uniform();
    double p = p0;
    std::uint64_t k = 0;
    while (u > p) {
      u -= p;
      ++k;
      if (k > 1000) break;
      p *= lambda / static_cast<double>(k);
    }
    if (k <= 1000) return k;
  }
}

// PTRS: transformed rejection with squeeze (Hormann 1993), lambda >= 10. The candidate is
// floor(lambda) plus an integer shift, so counts stay exact above 2^53 / 2.
std::uint64_t poisson_ptrs(ChaCha12Rng& rng, double lambda) {
  const double slam = std::sqrt(lambda);
  const double b = 0.931 + 2.53 * slam;
  const double a = -0.059 + 0.02483 * b;
  const double log_inv_alpha = std::log(1.1239 + 1.1328 / (b - 3.4));
  const double vr = 0.9277 - 3.6224 / (b - 2.0);
  const double base_f = std::floor(lambda);
  const auto base = static_cast<std::uint64_t>(base_f);
  const double frac = lambda - base_f;
  constexpr std::uint64_t kLimit = std::numeric_limits<std::uint64_t>::max();
  for (;;) {
    const double u = rng.uniform() - 0.5;
    const double v = rng.uniform();
    const double us = 0.5 - std::fabs(u);
    std::uint64_t k;
    if (!shifted_count(base, (2.0 * a / us + b) * u + frac + 0.43, kLimit, k)) continue;
    if (us >= 0.07 && v <= vr) return k;
    if (us < 0.013 && v > us) continue;
    if (std::log(v) + log_inv_alpha - std::log(a / (us * us) + b) <= poisson_log_pmf(static_cast<double>(k), lambda))
      return k;
  }
}

}  // namespace

// Binomial inversion (BINV, Kachitvichyanukul & Schmeiser 1988) for p <= 1/2, n p < 10: the
// probabilities r_k = r_{k-1} (a / k - s) are subtracted from one uniform in turn. The sampler
// keeps the r_k it has formed (at most cap + 1 of them), the same products in the same order.
void BinomialSampler::set_up_inversion(std::uint64_t n, double p) {
  kind_ = Kind::Inversion;
  const double q = 1.0 - p;
  s_ = p / q;
  a_ = (static_cast<double>(n) + 1.0) * s_;
  r0_ = std::exp(static_cast<double>(n) * std::log1p(-p));
  cap_ = n < 1000 ? n : 1000;
}

std::uint64_t BinomialSampler::draw_inversion(ChaCha12Rng& rng) {
  for (;;) {
    double u = rng.uniform();
    double r = r0_;
    std::uint64_t k = 0;
    bool ok = true;
    while (u > r) {
      u -= r;
      ++k;
      if (k > cap_) {
        ok = false;
        break;
      }
      if (k < terms_.size()) {
        r = terms_[k];
      } else {
        r *= a_ / static_cast<double>(k) - s_;
        if (keep_terms_) {
          if (terms_.empty()) terms_.push_back(r0_);
          terms_.push_back(r);
        }
      }
    }
    if (ok) return k;
  }
}

// BTRS: transformed rejection (Hormann 1993) for p <= 1/2, n p >= 10. The sampler keeps the
// log-probability ratios it has computed for counts up to kMaxKeptTerms.
void BinomialSampler::set_up_btrs(std::uint64_t n, double p) {
  kind_ = Kind::Btrs;
  const double nd = static_cast<double>(n);
  const double q = 1.0 - p;
  p_ = p;
  q_ = q;
  const double spq = std::sqrt(nd * p * q);
  b_ = 1.15 + 2.53 * spq;
  a_ = -0.0873 + 0.0248 * b_ + 0.01 * p;
  const double c = nd * p + 0.5;
  alpha_ = (2.83 + 5.1 / b_) * spq;
  vr_ = 0.92 - 4.2 / b_;
  const double base_f = std::floor(c);
  base_ = static_cast<std::uint64_t>(base_f);
  frac_ = c - base_f;
  const double m = std::floor((nd + 1.0) * p);
  log_pmf_m_ = binomial_log_pmf(m, nd, p, q);
}

double BinomialSampler::log_ratio(std::uint64_t k) {
  const double nd = static_cast<double>(n_);
  if (!keep_terms_ || k >= kMaxKeptTerms) return binomial_log_pmf(static_cast<double>(k), nd, p_, q_) - log_pmf_m_;
  if (terms_.size() <= k) terms_.resize(std::min<std::uint64_t>(n_, kMaxKeptTerms - 1) + 1, kNaN);
  double& v = terms_[k];
  // NaN marks a ratio not yet formed (a NaN ratio is formed again each time: the same value).
  if (std::isnan(v)) v = binomial_log_pmf(static_cast<double>(k), nd, p_, q_) - log_pmf_m_;
  return v;
}

std::uint64_t BinomialSampler::draw_btrs(ChaCha12Rng& rng) {
  for (;;) {
    const double u = rng.uniform() - 0.5;
    const double v = rng.uniform();
    const double us = 0.5 - std::fabs(u);
    std::uint64_t k;
    if (!shifted_count(base_, (2.0 * a_ / us + b_) * u + frac_, n_, k)) continue;
    if (us >= 0.07 && v <= vr_) return k;
    const double lhs = std::log(v * alpha_ / (a_ / (us * us) + b_));
    if (lhs <= log_ratio(k)) return k;
  }
}

BinomialSampler::BinomialSampler(std::uint64_t n, double p, bool keep_terms) : n_(n), keep_terms_(keep_terms) {
  if (n == 0 || !(p > 0.0)) {
    kind_ = Kind::Zero;
    return;
  }
  if (p >= 1.0) {
    kind_ = Kind::All;
    return;
  }
  // Above 1/2 the draw is n minus a draw at 1 - p.
  complement_ = p > 0.5;
  const double pp = complement_ ? 1.0 - p : p;
  if (static_cast<double>(n) * pp < 10.0)
    set_up_inversion(n, pp);
  else
    set_up_btrs(n, pp);
}

std::uint64_t BinomialSampler::operator()(ChaCha12Rng& rng) {
  std::uint64_t k;
  switch (kind_) {
    case Kind::Zero:
      return 0;
    case Kind::All:
      return n_;
    case Kind::Inversion:
      k = draw_inversion(rng);
      break;
    default:
      k = draw_btrs(rng);
      break;
  }
  return complement_ ? n_ - k : k;
}

namespace {}  // namespace

double gamma(ChaCha12Rng& rng, double shape, double scale) {
  if (!(shape > 0.0) || !(scale > 0.0)) return kNaN;
  if (shape >= 1.0) return scale * gamma_ge1(rng, shape);
  const double g = gamma_ge1(rng, shape + 1.0);
  return scale * g * std::pow(open_uniform(rng), 1.0 / shape);
}

namespace {

// Uniform in the open interval (0, 1): the midpoint of one of 2^52 equal cells.
double open_open_uniform(ChaCha12Rng& rng) { return (static_cast<double>(rng.next_u64() >> 12) + 0.5) * 0x1.0p-52; }

// v = beta * logit(u1) and w = a * e^v, with w held at the largest double when it overflows so
// that w / (b + w) stays 1 and b / (b + w) 0.
void cheng_v_w(double beta, double a, double u1, double& v, double& w) {
  v = beta * std::log(u1 / (1.0 - u1));
  w = a * std::exp(v);
  if (!(w <= std::numeric_limits<double>::max())) w = std::isnan(w) ? 0.0 : std::numeric_limits<double>::max();
}

}  // namespace

// Cheng (1978), algorithms BB (both shapes above 1) and BC (otherwise). In both, a and b are
// the shapes ordered as the algorithm needs (BB: a the smaller; BC: a the larger), W = a e^V
// and X = W / (b + W) is Beta(a, b); the draw for the caller's order is X or its complement.
double beta(ChaCha12Rng& rng, double a0, double b0) {
  if (!(a0 > 0.0) || !(b0 > 0.0)) return kNaN;
  constexpr double kLog4 = 1.3862943611198906;
  if (std::min(a0, b0) > 1.0) {
    const double a = std::min(a0, b0);
    const double b = std::max(a0, b0);
    const double alpha = a + b;
    const double beta = std::sqrt((alpha - 2.0) / (2.0 * a * b - alpha));
    const double gamma = a + 1.0 / beta;
    double w = 0.0;
    for (;;) {
      const double u1 = open_open_uniform(rng);
      const double u2 = open_open_uniform(rng);
      double v;
      cheng_v_w(beta, a, u1, v, w);
      const double z = u1 * u1 * u2;
      const double r = gamma * v - kLog4;
      const double s = a + r - w;
      if (s + 2.6094379124341003 >= 5.0 * z) break;
      const double t = std::log(z);
      if (s > t) break;
      if (r + alpha * std::log(alpha / (b + w)) >= t) break;
    }
    return a == a0 ? w / (b + w) : b / (b + w);
  }
  const double a = std::max(a0, b0);
  const double b = std::min(a0, b0);
  const double alpha = a + b;
  // 1 / b overflows only for subnormal shapes; the largest double keeps the draw defined.
  const double beta = std::min(1.0 / b, std::numeric_limits<double>::max());
  const double delta = 1.0 + a - b;
  const double k1 = delta * (0.0138889 + 0.0416667 * b) / (a * beta - 0.777778);
  const double k2 = 0.25 + (0.5 + 0.25 / delta) * b;
  double w = 0.0;
  for (;;) {
    const double u1 = open_open_uniform(rng);
    const double u2 = open_open_uniform(rng);
    double z;
    double v;
    if (u1 < 0.5) {
      const double y = u1 * u2;
      z = u1 * y;
      if (0.25 * u2 + z - y >= k1) continue;
    } else {
      z = u1 * u1 * u2;
      if (z <= 0.25) {
        cheng_v_w(beta, a, u1, v, w);
        break;
      }
      if (z >= k2) continue;
    }
    cheng_v_w(beta, a, u1, v, w);
    if (alpha * (std::log(alpha / (b + w)) + v) - kLog4 >= std::log(z)) break;
  }
  return a == a0 ? w / (b + w) : b / (b + w);
}

std::uint64_t poisson(ChaCha12Rng& rng, double lambda) {
  if (!(lambda > 0.0) || lambda > 0x1.0p62) return 0;
  if (lambda < 10.0) return poisson_inversion(rng, lambda);
  return poisson_ptrs(rng, lambda);
}

std::uint64_t binomial(ChaCha12Rng& rng, std::uint64_t n, double p) { return BinomialSampler(n, p, false)(rng); }

}  // namespace tl_support
