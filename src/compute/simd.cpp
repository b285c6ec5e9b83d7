#include "compute/simd.hpp"

#include <cmath>
#include <cstddef>
#include <string>

namespace tl_compute::simd {

namespace {

tl_core::Status check_lengths(const char* kernel, std::size_t n, std::size_t a, std::size_t b, std::size_t c) {
  if (a != n || b != n || c != n) {
    return tl_core::validation_error(std::string(kernel) + ": slice length mismatch: expected " + std::to_string(n) +
                                     ", got " + std::to_string(a) + ", " + std::to_string(b) + ", " +
                                     std::to_string(c));
  }
  return {};
}

struct Kahan {
  double s = 0.0;
  double c = 0.0;
  void add(double t) {
    const double y = t - c;
    const double next = s + y;
    c = (next - s) - y;
    s = next;
  }
};

inline double term_dense(double nu, double k, double lf, double m) { return nu + m * (lf - k * std::log(nu)); }

// Sparse term: the logarithm only where the mask is non-zero.
inline double term_sparse(double nu, double k, double lf, double m) {
  return m != 0.0 ? nu + m * (lf - k * std::log(nu)) : nu;
}

// Lane terms of one block of four bins starting at i, in the sparse form: an all-zero
// block takes no logarithm; a block of full masks takes all four.
inline void block_sparse(const double* nu, const double* k, const double* lf, const double* m, std::size_t i,
                         double t[4]) {
  const double m0 = m[i], m1 = m[i + 1], m2 = m[i + 2], m3 = m[i + 3];
  if (m0 == 0.0 && m1 == 0.0 && m2 == 0.0 && m3 == 0.0) {
    t[0] = nu[i];
    t[1] = nu[i + 1];
    t[2] = nu[i + 2];
    t[3] = nu[i + 3];
  } else if (m0 == 1.0 && m1 == 1.0 && m2 == 1.0 && m3 == 1.0) {
    for (int l = 0; l < 4; ++l) t[l] = term_dense(nu[i + l], k[i + l], lf[i + l], 1.0);
  } else {
    for (int l = 0; l < 4; ++l) {
      const double ml = m[i + l];
      const double lg = ml != 0.0 ? std::log(nu[i + l]) : 0.0;
      t[l] = nu[i + l] + ml * (lf[i + l] - k[i + l] * lg);
    }
  }
}

template <bool Sparse>
double lanes_plain(Slice e, Slice k, Slice lf, Slice m) {
  const std::size_t n = e.size();
  const std::size_t blocks = n / 4;
  double s[4] = {0.0, 0.0, 0.0, 0.0};
  for (std::size_t b = 0; b < blocks; ++b) {
    const std::size_t i = 4 * b;
    double t[4];
    if constexpr (Sparse) {
      block_sparse(e.data(), k.data(), lf.data(), m.data(), i, t);
    } else {
      for (int l = 0; l < 4; ++l) t[l] = term_dense(e[i + l], k[i + l], lf[i + l], m[i + l]);
    }
    s[0] += t[0];
    s[1] += t[1];
    s[2] += t[2];
    s[3] += t[3];
  }
  double total = (s[0] + s[1]) + (s[2] + s[3]);
  for (std::size_t i = 4 * blocks; i < n; ++i) {
    total += Sparse ? term_sparse(e[i], k[i], lf[i], m[i]) : term_dense(e[i], k[i], lf[i], m[i]);
  }
  return total;
}

template <bool Sparse>
double lanes_kahan(Slice e, Slice k, Slice lf, Slice m) {
  const std::size_t n = e.size();
  const std::size_t blocks = n / 4;
  Kahan lane[4];
  for (std::size_t b = 0; b < blocks; ++b) {
    const std::size_t i = 4 * b;
    double t[4];
    if constexpr (Sparse) {
      block_sparse(e.data(), k.data(), lf.data(), m.data(), i, t);
    } else {
      for (int l = 0; l < 4; ++l) t[l] = term_dense(e[i + l], k[i + l], lf[i + l], m[i + l]);
    }
    for (int l = 0; l < 4; ++l) lane[l].add(t[l]);
  }
  Kahan fold;
  for (int l = 0; l < 4; ++l) {
    fold.add(-lane[l].c);
    fold.add(lane[l].s);
  }
  Kahan tail{fold.s, 0.0};
  for (std::size_t i = 4 * blocks; i < n; ++i) {
    tail.add(Sparse ? term_sparse(e[i], k[i], lf[i], m[i]) : term_dense(e[i], k[i], lf[i], m[i]));
  }
  return tail.s;
}

}  // namespace

tl_core::Result<double> poisson_nll_simd(Slice expected, Slice observed, Slice ln_factorial, Slice obs_mask) {
  TL_TRY_VOID(check_lengths("poisson_nll_simd", expected.size(), observed.size(), ln_factorial.size(), obs_mask.size()));
  return lanes_plain<false>(expected, observed, ln_factorial, obs_mask);
}

tl_core::Result<double> poisson_nll_simd_kahan(Slice expected, Slice observed, Slice ln_factorial, Slice obs_mask) {
  TL_TRY_VOID(
      check_lengths("poisson_nll_simd_kahan", expected.size(), observed.size(), ln_factorial.size(), obs_mask.size()));
  return lanes_kahan<false>(expected, observed, ln_factorial, obs_mask);
}

tl_core::Result<double> poisson_nll_simd_sparse(Slice expected, Slice observed, Slice ln_factorial, Slice obs_mask) {
  TL_TRY_VOID(
      check_lengths("poisson_nll_simd_sparse", expected.size(), observed.size(), ln_factorial.size(), obs_mask.size()));
  return lanes_plain<true>(expected, observed, ln_factorial, obs_mask);
}

tl_core::Result<double> poisson_nll_scalar_sparse(Slice expected, Slice observed, Slice ln_factorial, Slice obs_mask) {
  TL_TRY_VOID(check_lengths("poisson_nll_scalar_sparse", expected.size(), observed.size(), ln_factorial.size(),
                            obs_mask.size()));
  double total = 0.0;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    total += term_sparse(expected[i], observed[i], ln_factorial[i], obs_mask[i]);
  }
  return total;
}

tl_core::Result<double> poisson_nll_simd_sparse_kahan(Slice expected, Slice observed, Slice ln_factorial,
                                                      Slice obs_mask) {
  TL_TRY_VOID(check_lengths("poisson_nll_simd_sparse_kahan", expected.size(), observed.size(), ln_factorial.size(),
                            obs_mask.size()));
  return lanes_kahan<true>(expected, observed, ln_factorial, obs_mask);
}

// ---- histosys ------------------------------------------------------------------------

tl_core::Status histosys_code0_delta_accumulate(std::span<double> delta, Slice lo, Slice nominal, Slice hi,
                                                double alpha) {
  TL_TRY_VOID(check_lengths("histosys_code0_delta_accumulate", delta.size(), lo.size(), nominal.size(), hi.size()));
  const std::size_t n = delta.size();
  if (alpha >= 0.0) {
    for (std::size_t i = 0; i < n; ++i) delta[i] += alpha * (hi[i] - nominal[i]);
  } else {
    for (std::size_t i = 0; i < n; ++i) delta[i] += alpha * (nominal[i] - lo[i]);
  }
  return {};
}

tl_core::Status histosys_code2_delta_accumulate(std::span<double> delta, Slice lo, Slice nominal, Slice hi,
                                                double alpha) {
  TL_TRY_VOID(check_lengths("histosys_code2_delta_accumulate", delta.size(), lo.size(), nominal.size(), hi.size()));
  double w;
  if (std::fabs(alpha) <= 1.0) {
    w = alpha * alpha;
  } else if (alpha > 1.0) {
    w = 2.0 * alpha - 1.0;
  } else {
    w = -1.0 - 2.0 * alpha;
  }
  for (std::size_t i = 0; i < delta.size(); ++i) {
    delta[i] += alpha * (hi[i] - lo[i]) * 0.5 + w * ((hi[i] + lo[i]) * 0.5 - nominal[i]);
  }
  return {};
}

tl_core::Status histosys_code4p_delta_accumulate(std::span<double> delta, Slice lo, Slice nominal, Slice hi,
                                                 double alpha) {
  TL_TRY_VOID(check_lengths("histosys_code4p_delta_accumulate", delta.size(), lo.size(), nominal.size(), hi.size()));
  const std::size_t n = delta.size();
  if (alpha > 1.0) {
    for (std::size_t i = 0; i < n; ++i) delta[i] += alpha * (hi[i] - nominal[i]);
  } else if (alpha < -1.0) {
    for (std::size_t i = 0; i < n; ++i) delta[i] += alpha * (nominal[i] - lo[i]);
  } else {
    const double a2 = alpha * alpha;
    const double p = a2 * (a2 * (3.0 * a2 - 10.0) + 15.0);
    for (std::size_t i = 0; i < n; ++i) {
      const double up = hi[i] - nominal[i];
      const double down = nominal[i] - lo[i];
      delta[i] += alpha * (up + down) * 0.5 + p * (up - down) * 0.0625;
    }
  }
  return {};
}

}  // namespace tl_compute::simd
