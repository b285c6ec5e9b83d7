#include "compute/wide.hpp"

#include <cstring>

// Built with -ffp-contract=off (see CMakeLists.txt): a fused multiply-add in the AVX2 or
// AVX-512 clone would round differently from the baseline one.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__) && \
    !defined(__SANITIZE_ADDRESS__)
#define TL_WIDE_CLONES __attribute__((target_clones("arch=x86-64-v4", "avx2", "default")))
#else
#define TL_WIDE_CLONES
#endif

// The helpers below take and return vectors but are always inlined, so no call between
// clones ever passes one: the ABI note GCC gives for them does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace tl_compute::wide {

namespace {

// Eight doubles: one AVX-512 register, two AVX2 or four SSE2 ones.
typedef double V8 __attribute__((vector_size(64)));

[[gnu::always_inline]] inline V8 ld(const double* p) {
  V8 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
[[gnu::always_inline]] inline void st(double* p, V8 v) { std::memcpy(p, &v, sizeof v); }

// The sixteen partial sums (s0 lanes for index mod 16 < 8, s1 the others) folded in the one
// order every kernel uses: lanes k and k + 8 first, then k + 4, then k + 2, then k + 1.
[[gnu::always_inline]] inline double fold(V8 s0, V8 s1) {
  const V8 s = s0 + s1;
  return ((s[0] + s[4]) + (s[2] + s[6])) + ((s[1] + s[5]) + (s[3] + s[7]));
}

// Rows [0, 8 B) of the column sums, each block in its own register through the column loop.
template <int B>
[[gnu::always_inline]] inline void column_block(double* out, const double* init, const double* a, std::size_t ld_a,
                                                std::size_t cols, const double* x, double c) {
  static_assert(B >= 1 && B <= 4);
  V8 a0{}, a1{}, a2{}, a3{};
  if (init) {
    a0 = ld(init);
    if constexpr (B > 1) a1 = ld(init + 8);
    if constexpr (B > 2) a2 = ld(init + 16);
    if constexpr (B > 3) a3 = ld(init + 24);
  }
  for (std::size_t j = 0; j < cols; ++j) {
    const double xj = c * x[j];  // a vector times a scalar: the scalar in every lane
    const double* col = a + j * ld_a;
    a0 += ld(col) * xj;
    if constexpr (B > 1) a1 += ld(col + 8) * xj;
    if constexpr (B > 2) a2 += ld(col + 16) * xj;
    if constexpr (B > 3) a3 += ld(col + 24) * xj;
  }
  st(out, a0);
  if constexpr (B > 1) st(out + 8, a1);
  if constexpr (B > 2) st(out + 16, a2);
  if constexpr (B > 3) st(out + 24, a3);
}

}  // namespace

TL_WIDE_CLONES
double dot(const double* a, const double* b, std::size_t n) noexcept {
  V8 s0{}, s1{};
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    s0 += ld(a + i) * ld(b + i);
    s1 += ld(a + i + 8) * ld(b + i + 8);
  }
  if (i + 8 <= n) {
    s0 += ld(a + i) * ld(b + i);
    i += 8;
  }
  double r = fold(s0, s1);
  for (; i < n; ++i) r += a[i] * b[i];
  return r;
}

TL_WIDE_CLONES
double axpy_dot(double* y, double a, const double* x, const double* s, std::size_t n) noexcept {
  V8 s0{}, s1{};
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const V8 u = ld(y + i) + a * ld(x + i);
    const V8 v = ld(y + i + 8) + a * ld(x + i + 8);
    st(y + i, u);
    st(y + i + 8, v);
    s0 += u * ld(s + i);
    s1 += v * ld(s + i + 8);
  }
  if (i + 8 <= n) {
    const V8 u = ld(y + i) + a * ld(x + i);
    st(y + i, u);
    s0 += u * ld(s + i);
    i += 8;
  }
  double r = fold(s0, s1);
  for (; i < n; ++i) {
    y[i] += a * x[i];
    r += y[i] * s[i];
  }
  return r;
}

TL_WIDE_CLONES
void axpy(double* y, double a, const double* x, std::size_t n) noexcept {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) st(y + i, ld(y + i) + a * ld(x + i));
  for (; i < n; ++i) y[i] += a * x[i];
}

TL_WIDE_CLONES
void add_scaled(double* out, const double* x, double a, const double* y, std::size_t n) noexcept {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) st(out + i, ld(x + i) + a * ld(y + i));
  for (; i < n; ++i) out[i] = x[i] + a * y[i];
}

TL_WIDE_CLONES
void scale(double* v, double a, std::size_t n) noexcept {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) st(v + i, ld(v + i) * a);
  for (; i < n; ++i) v[i] *= a;
}

TL_WIDE_CLONES
std::pair<double, double> differences(double* s, double* y, const double* x1, const double* x0, const double* g1,
                                      const double* g0, std::size_t n) noexcept {
  V8 sy0{}, sy1{}, yy0{}, yy1{};
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const V8 ds0 = ld(x1 + i) - ld(x0 + i), ds1 = ld(x1 + i + 8) - ld(x0 + i + 8);
    const V8 dy0 = ld(g1 + i) - ld(g0 + i), dy1 = ld(g1 + i + 8) - ld(g0 + i + 8);
    if (s) {
      st(s + i, ds0);
      st(s + i + 8, ds1);
    }
    if (y) {
      st(y + i, dy0);
      st(y + i + 8, dy1);
    }
    sy0 += ds0 * dy0;
    sy1 += ds1 * dy1;
    yy0 += dy0 * dy0;
    yy1 += dy1 * dy1;
  }
  if (i + 8 <= n) {
    const V8 ds0 = ld(x1 + i) - ld(x0 + i);
    const V8 dy0 = ld(g1 + i) - ld(g0 + i);
    if (s) st(s + i, ds0);
    if (y) st(y + i, dy0);
    sy0 += ds0 * dy0;
    yy0 += dy0 * dy0;
    i += 8;
  }
  double sy = fold(sy0, sy1), yy = fold(yy0, yy1);
  for (; i < n; ++i) {
    const double ds = x1[i] - x0[i], dy = g1[i] - g0[i];
    if (s) s[i] = ds;
    if (y) y[i] = dy;
    sy += ds * dy;
    yy += dy * dy;
  }
  return {sy, yy};
}

TL_WIDE_CLONES
void clamp(double* out, const double* x, const double* lo, const double* hi, std::size_t n) noexcept {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    V8 v = ld(x + i);
    const V8 l = ld(lo + i), h = ld(hi + i);
    v = v < l ? l : v;
    v = v > h ? h : v;
    st(out + i, v);
  }
  for (; i < n; ++i) {
    double v = x[i];
    if (v < lo[i]) v = lo[i];
    if (v > hi[i]) v = hi[i];
    out[i] = v;
  }
}

TL_WIDE_CLONES
void scale_clamp(double* out, const double* s, const double* y, const double* lo, const double* hi,
                 std::size_t n) noexcept {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    V8 v = ld(s + i) * ld(y + i);
    const V8 l = ld(lo + i), h = ld(hi + i);
    v = v < l ? l : v;
    v = v > h ? h : v;
    st(out + i, v);
  }
  for (; i < n; ++i) {
    double v = s[i] * y[i];
    if (v < lo[i]) v = lo[i];
    if (v > hi[i]) v = hi[i];
    out[i] = v;
  }
}

// A plain loop: the vectorizer turns it into masked selections, where GCC's generic vector
// comparisons would go element by element.
TL_WIDE_CLONES
void project_gradient(double* g, const double* x, const double* lo, const double* hi, std::size_t n) noexcept {
  for (std::size_t i = 0; i < n; ++i) {
    const double gi = g[i];
    const bool stop = (x[i] <= lo[i] + 1e-12 && gi > 0.0) || (x[i] >= hi[i] - 1e-12 && gi < 0.0);
    g[i] = stop ? 0.0 : gi;
  }
}

TL_WIDE_CLONES
void accumulate_columns(double* out, const double* init, const double* a, std::size_t ld_a, std::size_t rows,
                        std::size_t cols, const double* x, double c) noexcept {
  std::size_t r = 0;
  for (; r + 32 <= rows; r += 32) column_block<4>(out + r, init ? init + r : nullptr, a + r, ld_a, cols, x, c);
  if (r == rows) return;
  // The last rows in one more pass over the columns, their blocks side by side: each column
  // sum is a chain of additions, and blocks run one after another would wait on theirs in
  // turn. Rows short of a whole block go through a copy (a's columns are padded to it).
  const std::size_t rem = rows - r;
  const bool whole = rem % 8 == 0;
  double tail_init[32] = {}, tail_out[32];
  if (!whole && init) std::memcpy(tail_init, init + r, rem * sizeof(double));
  double* o = whole ? out + r : tail_out;
  const double* i0 = whole ? (init ? init + r : nullptr) : tail_init;
  switch ((rem + 7) / 8) {
    case 1:
      column_block<1>(o, i0, a + r, ld_a, cols, x, c);
      break;
    case 2:
      column_block<2>(o, i0, a + r, ld_a, cols, x, c);
      break;
    case 3:
      column_block<3>(o, i0, a + r, ld_a, cols, x, c);
      break;
    default:
      column_block<4>(o, i0, a + r, ld_a, cols, x, c);
      break;
  }
  if (!whole) std::memcpy(out + r, tail_out, rem * sizeof(double));
}

}  // namespace tl_compute::wide
