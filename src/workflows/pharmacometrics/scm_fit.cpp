#include "workflows/pharmacometrics/scm_fit.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <string>

#include <cstring>

#include "compute/exp_lanes.hpp"
#include "compute/lanes.hpp"
#include "support/pool.hpp"

namespace tl_inference::scm {

namespace {

constexpr double kMaxF = std::numeric_limits<double>::max();
// -3 ln(2 pi): three random effects.
constexpr double kLogNorm = -5.513631199228036;

using Vec3 = std::array<double, 3>;

// The factor of one covariate effect at coefficient b.
double effect_factor(const CovariateEffect& e, double b) {
  switch (e.relationship) {
    case ScmRelationship::Power: {
      double x = std::fabs(e.value / e.reference);
      if (!(x > 1e-10)) x = 1e-10;  // NaN too
      return std::pow(x, b);
    }
    case ScmRelationship::Proportional:
      return 1.0 + b * (e.value - e.reference);
    case ScmRelationship::Exponential:
      return std::exp(b * (e.value - e.reference));
  }
  return 1.0;
}

// theta's first three entries times the effects' factors, in effect order.
Vec3 apply_factors(std::span<const double> theta, std::span<const CovariateEffect> effects, const double* factor) {
  Vec3 p{theta[0], theta[1], theta[2]};
  for (std::size_t k = 0; k < effects.size(); ++k) p[effects[k].param_index] *= factor[k];
  return p;
}

// The covariate-adjusted typical values of one subject; effects on one parameter multiply.
Vec3 typical(std::span<const double> theta, std::span<const CovariateEffect> effects) {
  Vec3 p{theta[0], theta[1], theta[2]};
  for (std::size_t k = 0; k < effects.size(); ++k) p[effects[k].param_index] *= effect_factor(effects[k], theta[3 + k]);
  return p;
}

// The per-observation terms of one subject in lanes of four (AVX2 with FMA) or eight (AVX-512)
// observations: the exponentials, logarithms and powers of the C library's vector math, the
// lanes past the last observation left out of the sum.
struct LaneInputs {
  pk::ErrorModelKind kind;
  double a, b, log_sigma, inv_var_exp;
  double ke, d, scale;
  bool equal;
};

// The most points terms_points() evaluates in one pass.
constexpr std::size_t kBatch = 20;

// The per-point scalars of one pass: the distinct elimination rates (negated), each point's
// rate among them, the earliest point with the same d to the bit (the point itself if none),
// -d, -1 / d, the scale D F Ka / V and whether Ka equals ke. When known_decay is set, it holds
// e^(-ke t) of the rate known_slot (as terms() keeps it).
struct Points {
  std::size_t k = 0;
  std::size_t n_unique = 0;
  const double* known_decay = nullptr;
  std::size_t known_slot = 0;
  double neg_ke[kBatch];
  std::size_t slot[kBatch];
  std::size_t same_d[kBatch];
  double neg_d[kBatch];
  double neg_inv_d[kBatch];
  double scale[kBatch];
  bool equal[kBatch];
};

#if TL_HAVE_AVX2_LANES
TL_TARGET_PUSH_AVX2_FMA
namespace wide {

typedef double V4 __attribute__((vector_size(32)));
typedef long long M4 __attribute__((vector_size(32)));

inline V4 splat(double x) { return V4{x, x, x, x}; }
inline V4 vexp(V4 x) { return (V4)_ZGVdN4v_exp((__m256d)x); }
inline V4 vexpm1(V4 x) { return (V4)_ZGVdN4v_expm1((__m256d)x); }
inline V4 vlog(V4 x) { return (V4)_ZGVdN4v_log((__m256d)x); }
inline V4 vpow(V4 x, V4 y) { return (V4)_ZGVdN4vv_pow((__m256d)x, (__m256d)y); }

Vec3 exp3(const Vec3& x) {
  const V4 e = vexp(V4{x[0], x[1], x[2], 0.0});
  return {e[0], e[1], e[2]};
}

// Keeps the compiler from fusing a product into the sum or difference that uses it, so that the
// product is rounded on its own as in the scalar forms of the same formulas.
inline V4 rounded(V4 x) {
  asm("" : "+x"(x));
  return x;
}
inline double rounded(double x) {
  asm("" : "+x"(x));
  return x;
}

// x with the lanes of each pair swapped.
inline V4 pair_swapped(V4 x) { return __builtin_shufflevector(x, x, 1, 0, 3, 2); }

// The points eta + s_i e_c (point 4c + i, i < 4) and, when with_base, eta itself (point 12) at
// the typical values p, with the scalars of the one-point form: v = p1 e^eta1, Ka = p2 e^eta2,
// ke = p0 e^eta0 / v, d = Ka - ke, scale = (D F / v) Ka, -1 / d. A shift of eta0 keeps v and
// Ka, one of eta1 keeps Ka and p0 e^eta0, one of eta2 keeps ke and D F / v, so those are
// shared. The rates are those of the eta0 and eta1 points and that of eta; as ke depends on
// eta0 - eta1 alone, the eta1 point of shift s_(i^1) = -s_i mostly has the very rate (and so d)
// of the eta0 point of s_i, which it then takes over. A known exp_eta is e^eta as exp3 gives it.
void axial_points(const Vec3& p, const Vec3& eta, const double* shift, double dose_f, bool with_base,
                  const Vec3* exp_eta, Points& pt) {
  const V4 s{shift[0], shift[1], shift[2], shift[3]};
  const V4 eb =
      exp_eta != nullptr ? V4{(*exp_eta)[0], (*exp_eta)[1], (*exp_eta)[2], 0.0} : vexp(V4{eta[0], eta[1], eta[2], 0.0});
  const V4 e0 = vexp(splat(eta[0]) + s), e1 = vexp(splat(eta[1]) + s), e2 = vexp(splat(eta[2]) + s);
  const double v = p[1] * eb[1];
  const double ka = rounded(p[2] * eb[2]);
  const double p0e0 = p[0] * eb[0];
  const double ke = p0e0 / v;
  const double d = ka - ke;
  const double dv = dose_f / v;
  const double scale = dv * ka;
  const V4 ke0 = splat(p[0]) * e0 / splat(v);
  const V4 d0 = splat(ka) - ke0;
  const V4 v1 = splat(p[1]) * e1;
  const V4 ke1 = splat(p0e0) / v1;
  const V4 d1 = splat(ka) - ke1;
  const V4 sc1 = splat(dose_f) / v1 * splat(ka);
  const V4 ka2 = rounded(splat(p[2]) * e2);
  const V4 d2 = ka2 - splat(ke);
  const V4 sc2 = splat(dv) * ka2;
  const V4 minus_one = splat(-1.0);
  const V4 q0 = minus_one / d0, q1 = minus_one / d1, q2 = minus_one / d2;
  // Equal to the bit: the eta1 point of shift i against the eta0 point of shift i ^ 1.
  const M4 same_ke = (M4)ke1 == (M4)pair_swapped(ke0);
  const M4 same_d = (M4)d1 == (M4)pair_swapped(d0);
  const V4 neg_ke0 = -ke0;
  std::memcpy(pt.neg_ke, &neg_ke0, sizeof(V4));
  std::size_t u = 4;
  for (std::size_t i = 0; i < 4; ++i) {
    pt.slot[i] = i;
    if (same_ke[i] != 0) {
      pt.slot[4 + i] = i ^ 1;
    } else {
      pt.neg_ke[u] = -ke1[i];
      pt.slot[4 + i] = u++;
    }
  }
  const std::size_t base = u;
  pt.neg_ke[u++] = -ke;
  pt.n_unique = u;
  pt.known_slot = base;
  const V4 dd[3] = {d0, d1, d2};
  const V4 qq[3] = {q0, q1, q2};
  const V4 sc[3] = {splat(scale), sc1, sc2};
  const M4 magnitude{0x7fffffffffffffffLL, 0x7fffffffffffffffLL, 0x7fffffffffffffffLL, 0x7fffffffffffffffLL};
  for (std::size_t c = 0; c < 3; ++c) {
    const V4 neg = -dd[c];
    std::memcpy(pt.neg_d + 4 * c, &neg, sizeof(V4));
    std::memcpy(pt.neg_inv_d + 4 * c, &qq[c], sizeof(V4));
    std::memcpy(pt.scale + 4 * c, &sc[c], sizeof(V4));
    // |d| < 1e-10 (false for NaN, as with fabs).
    const M4 equal = (V4)((M4)dd[c] & magnitude) < splat(1e-10);
    for (std::size_t i = 0; i < 4; ++i) {
      pt.equal[4 * c + i] = equal[i] != 0;
      pt.same_d[4 * c + i] = 4 * c + i;
    }
  }
  for (std::size_t i = 0; i < 4; ++i) {
    pt.slot[8 + i] = base;
    if (same_d[i] != 0) pt.same_d[4 + i] = i ^ 1;
  }
  pt.k = 12;
  if (with_base) {
    pt.neg_d[12] = -d;
    pt.neg_inv_d[12] = -1.0 / d;
    pt.scale[12] = scale;
    pt.equal[12] = std::fabs(d) < 1e-10;
    pt.slot[12] = base;
    pt.same_d[12] = 12;
    pt.k = 13;
  }
}

// e^x for n values, four at a time (each lane as exp3 computes it).
void exp_many(const double* x, std::size_t n, double* out) {
  for (std::size_t i = 0; i < n; i += 4) {
    const std::size_t m = n - i < 4 ? n - i : 4;
    V4 v = splat(0.0);
    std::memcpy(&v, x + i, m * sizeof(double));
    const V4 e = vexp(v);
    std::memcpy(out + i, &e, m * sizeof(double));
  }
}

// The terms in lanes of four observations.
namespace four {
using V = V4;
using M = M4;
constexpr std::size_t kLanes = 4;
inline V4 halves(V4 x) { return x; }
#include "workflows/pharmacometrics/scm_lanes.inl"
}  // namespace four

}  // namespace wide
TL_TARGET_POP

// The terms in lanes of eight observations.
TL_TARGET_PUSH_AVX512
namespace wide::eight {

typedef double V8 __attribute__((vector_size(64)));
typedef long long M8 __attribute__((vector_size(64)));
using V = V8;
using M = M8;
constexpr std::size_t kLanes = 8;

inline V8 splat(double x) { return V8{x, x, x, x, x, x, x, x}; }
inline V8 vexp(V8 x) { return (V8)_ZGVeN8v_exp((__m512d)x); }
inline V8 vexpm1(V8 x) { return (V8)_ZGVeN8v_expm1((__m512d)x); }
inline V8 vlog(V8 x) { return (V8)_ZGVeN8v_log((__m512d)x); }
inline V8 vpow(V8 x, V8 y) { return (V8)_ZGVeN8vv_pow((__m512d)x, (__m512d)y); }
inline V4 halves(V8 x) { return __builtin_shufflevector(x, x, 0, 1, 2, 3) + __builtin_shufflevector(x, x, 4, 5, 6, 7); }
#include "workflows/pharmacometrics/scm_lanes.inl"

}  // namespace wide::eight
TL_TARGET_POP
#endif

// One subject's observations with the logarithms of the observed values (exponential error).
// The most points one subject's objective is evaluated at together: the Laplace Hessian's.
constexpr std::size_t kMaxPoints = 19;

// decay has room for one rate's e^(-ke t) (n rounded up to kDecayLanes), which only this
// subject's conditional-mode search writes and reads.
constexpr std::size_t kDecayLanes = 8;
#if TL_HAVE_AVX2_LANES
static_assert(kDecayLanes % wide::four::kLanes == 0 && kDecayLanes % wide::eight::kLanes == 0,
              "the kept decay is written in whole blocks of lanes");
#endif
struct SubjectData {
  const double* t = nullptr;
  const double* y = nullptr;
  const double* log_y = nullptr;
  std::size_t n = 0;
  double* decay = nullptr;
};

// NLL_i = sum of the observation terms (no 1/2 ln 2 pi) at the typical values p and random
// effects eta, the prediction floored at 1e-30 in every term. With the four- or eight-lane
// instruction set that many observations go through the vector math at once; otherwise each
// observation takes the scalar functions in the order of the formulas.
class SubjectNll {
 public:
  SubjectNll(const pk::ErrorModel& em, double dose_f)
      : em_(em),
        dose_f_(dose_f),
        log_sigma_(std::log(em.a)),
        inv_var_exp_(1.0 / (em.a * em.a)),
        wide_(tl_compute::simd::lane_isa() >= tl_compute::simd::LaneIsa::Avx2Fma),
        eight_(tl_compute::simd::lane_isa() == tl_compute::simd::LaneIsa::Avx512) {}

  double operator()(const Vec3& p, const Vec3& eta, const SubjectData& s) const {
#if TL_HAVE_AVX2_LANES
    if (wide_) {
      Vec3 e;
      return wide_value(p, eta, s, e, nullptr);
    }
#endif
    return single(p, eta, s);
  }

  // (*this)(p, eta, s), which the lane forms leave behind for an axial() at the same p and
  // eta: e^eta in exp_eta and e^(-ke t) in s.decay.
  double kept(const Vec3& p, const Vec3& eta, const SubjectData& s, Vec3& exp_eta) const {
#if TL_HAVE_AVX2_LANES
    if (wide_) return wide_value(p, eta, s, exp_eta, s.decay);
#endif
    (void)exp_eta;
    return single(p, eta, s);
  }

  // out[j] = (*this)(p[j], eta[j], s) for j < k, each to the bit; e[j] holds e^eta[j] (read
  // only by the lane forms, which evaluate up to kBatch points in one pass over the
  // observations).
  void batch(const Vec3* p, const Vec3* eta, const Vec3* e, std::size_t k, const SubjectData& s, double* out) const {
#if TL_HAVE_AVX2_LANES
    if (wide_) {
      const LaneInputs in = lane_inputs();
      for (std::size_t first = 0; first < k; first += kBatch) {
        Points pt;
        pt.k = std::min(kBatch, k - first);
        for (std::size_t j = 0; j < pt.k; ++j) {
          const Vec3& q = p[first + j];
          const Vec3& ej = e[first + j];
          const double v = q[1] * ej[1], ka = q[2] * ej[2];
          const double ke = q[0] * ej[0] / v;
          const double d = ka - ke;
          std::size_t u = 0;
          while (u < pt.n_unique && std::memcmp(&pt.neg_ke[u], &ke, sizeof(double)) != 0) ++u;
          if (u == pt.n_unique) pt.neg_ke[pt.n_unique++] = ke;
          pt.slot[j] = u;
          const double neg_d = -d;
          std::size_t same_d = 0;
          while (same_d < j && std::memcmp(&pt.neg_d[same_d], &neg_d, sizeof(double)) != 0) ++same_d;
          pt.same_d[j] = same_d;
          pt.neg_d[j] = neg_d;
          pt.neg_inv_d[j] = -1.0 / d;
          pt.scale[j] = dose_f_ / v * ka;
          pt.equal[j] = std::fabs(d) < 1e-10;
        }
        for (std::size_t u = 0; u < pt.n_unique; ++u) pt.neg_ke[u] = -pt.neg_ke[u];
        terms_points(in, pt, s, out + first);
      }
      return;
    }
#endif
    for (std::size_t j = 0; j < k; ++j) out[j] = single(p[j], eta[j], s);
  }

  // out[4 c + i] = (*this)(p, eta + shift[i] e_c) for c < 3, i < 4 and, when with_base,
  // out[12] = (*this)(p, eta), each to the bit. A given exp_eta is what kept() left at p and
  // eta, and s.decay the rest of it.
  void axial(const Vec3& p, const Vec3& eta, const double* shift, bool with_base, const Vec3* exp_eta,
             const SubjectData& s, double* out) const {
#if TL_HAVE_AVX2_LANES
    if (wide_) {
      Points pt;
      wide::axial_points(p, eta, shift, dose_f_, with_base, exp_eta, pt);
      if (exp_eta != nullptr) pt.known_decay = s.decay;
      terms_points(lane_inputs(), pt, s, out);
      return;
    }
#endif
    (void)exp_eta;
    for (std::size_t c = 0; c < 3; ++c) {
      for (std::size_t i = 0; i < 4; ++i) {
        Vec3 e = eta;
        e[c] += shift[i];
        out[4 * c + i] = single(p, e, s);
      }
    }
    if (with_base) out[12] = single(p, eta, s);
  }

  // e^eta and e^(eta_c + shift[i]) for every component c and i < n_shift <= 4, four lanes at a
  // time; only the lane forms need them (and compute them).
  struct ShiftedExps {
    Vec3 base{};
    double shifted[3][4]{};
  };
  // Whether the lane forms run.
  bool wide() const { return wide_; }

  ShiftedExps exps(const Vec3& eta, const double* shift, std::size_t n_shift) const {
    ShiftedExps out;
#if TL_HAVE_AVX2_LANES
    if (!wide_) return out;
    double x[15], ex[15];
    for (std::size_t c = 0; c < 3; ++c) {
      x[c] = eta[c];
      for (std::size_t i = 0; i < n_shift; ++i) x[3 + c * n_shift + i] = eta[c] + shift[i];
    }
    wide::exp_many(x, 3 + 3 * n_shift, ex);
    for (std::size_t c = 0; c < 3; ++c) {
      out.base[c] = ex[c];
      for (std::size_t i = 0; i < n_shift; ++i) out.shifted[c][i] = ex[3 + c * n_shift + i];
    }
#else
    (void)eta, (void)shift, (void)n_shift;
#endif
    return out;
  }

 private:
  LaneInputs lane_inputs() const { return {em_.kind, em_.a, em_.b, log_sigma_, inv_var_exp_, 0.0, 0.0, 0.0, false}; }

#if TL_HAVE_AVX2_LANES
  double wide_value(const Vec3& p, const Vec3& eta, const SubjectData& s, Vec3& e, double* kept_decay) const {
    e = wide::exp3(eta);
    const double v = p[1] * e[1], ka = p[2] * e[2];
    const double ke = p[0] * e[0] / v;
    const double d = ka - ke;
    const LaneInputs in{
        em_.kind, em_.a, em_.b, log_sigma_, inv_var_exp_, ke, d, dose_f_ / v * ka, std::fabs(d) < 1e-10};
    if (eight_) return wide::eight::terms(in, s.t, s.y, s.log_y, s.n, kept_decay);
    return wide::four::terms(in, s.t, s.y, s.log_y, s.n, kept_decay);
  }

  void terms_points(const LaneInputs& in, const Points& pt, const SubjectData& s, double* out) const {
    if (eight_) return wide::eight::terms_points(in, pt, s.t, s.y, s.log_y, s.n, out);
    wide::four::terms_points(in, pt, s.t, s.y, s.log_y, s.n, out);
  }
#endif

  double single(const Vec3& p, const Vec3& eta, const SubjectData& s) const {
    const double cl = p[0] * std::exp(eta[0]);
    const double v = p[1] * std::exp(eta[1]);
    const double ka = p[2] * std::exp(eta[2]);
    const double ke = cl / v;
    const double d = ka - ke;
    const bool equal = std::fabs(d) < 1e-10;
    const double scale = dose_f_ / v * ka;
    return scalar(ke, d, equal, scale, s);
  }

  double variance(double c) const {
    switch (em_.kind) {
      case pk::ErrorModelKind::Additive:
        return em_.a * em_.a;
      case pk::ErrorModelKind::Proportional:
        return (em_.a * c) * (em_.a * c);
      case pk::ErrorModelKind::Combined:
        return em_.a * em_.a + (em_.b * c) * (em_.b * c);
      case pk::ErrorModelKind::Power: {
        const double sd = em_.a * std::pow(c, em_.b);
        return sd * sd;
      }
      case pk::ErrorModelKind::Exponential:
        break;
    }
    return NAN;
  }
  static double floor_conc(double conc) { return conc > 1e-30 ? conc : 1e-30; }
  double exponential_term(double y, double log_y, double log_c) const {
    if (!(y > 0.0)) return 1e12;
    const double dl = log_y - log_c;
    return log_sigma_ + log_y + 0.5 * dl * dl * inv_var_exp_;
  }

  double scalar(double ke, double d, bool equal, double scale, const SubjectData& s) const {
    double sum = 0.0;
    for (std::size_t j = 0; j < s.n; ++j) {
      const double t = s.t[j];
      const double g = equal ? t : -std::expm1(-d * t) / d;
      const double c = floor_conc(scale * std::exp(-ke * t) * g);
      if (em_.kind == pk::ErrorModelKind::Exponential) {
        sum += exponential_term(s.y[j], s.log_y[j], std::log(c));
        continue;
      }
      const double w = variance(c);
      const double r = s.y[j] - c;
      sum += 0.5 * r * r / w + 0.5 * std::log(w);
    }
    return sum;
  }

  pk::ErrorModel em_;
  double dose_f_;
  double log_sigma_;
  double inv_var_exp_;
  bool wide_;
  bool eight_;
};

// The lower Cholesky factor of Omega as a dense 3 x 3 array.
struct Chol3 {
  double l00, l10, l11, l20, l21, l22;
  explicit Chol3(const foce::OmegaMatrix& om) {
    const foce::Matrix& l = om.chol();
    l00 = l[0][0];
    l10 = l[1][0];
    l11 = l[1][1];
    l20 = l[2][0];
    l21 = l[2][1];
    l22 = l[2][2];
  }
  // eta^T Omega^-1 eta by forward substitution.
  double quad(const Vec3& e) const {
    const double z0 = e[0] / l00;
    const double z1 = (e[1] - l10 * z0) / l11;
    const double z2 = (e[2] - (l20 * z0 + l21 * z1)) / l22;
    return z0 * z0 + z1 * z1 + z2 * z2;
  }
  // quad(e + s[i] e_c) at out[4 c + i] for c < 3, i < 4: a shift of e_c leaves the terms before
  // z_c as they are at e.
  void quad_axial(const Vec3& e, const double* s, double* out) const {
    const double z0 = e[0] / l00;
    const double z1 = (e[1] - l10 * z0) / l11;
    const double r2 = l20 * z0 + l21 * z1;
    const double q01 = z0 * z0 + z1 * z1;
    for (std::size_t i = 0; i < 4; ++i) {
      const double a0 = (e[0] + s[i]) / l00;
      const double a1 = (e[1] - l10 * a0) / l11;
      const double a2 = (e[2] - (l20 * a0 + l21 * a1)) / l22;
      out[i] = a0 * a0 + a1 * a1 + a2 * a2;
      const double b1 = ((e[1] + s[i]) - l10 * z0) / l11;
      const double b2 = (e[2] - (l20 * z0 + l21 * b1)) / l22;
      out[4 + i] = z0 * z0 + b1 * b1 + b2 * b2;
      const double c2 = ((e[2] + s[i]) - r2) / l22;
      out[8 + i] = q01 + c2 * c2;
    }
  }
};

#if TL_HAVE_AVX2_LANES
TL_TARGET_PUSH_AVX2
namespace plain {

typedef double V4 __attribute__((vector_size(32)));

inline V4 splat(double x) { return V4{x, x, x, x}; }

// Chol3::quad_axial with the four shifts in four lanes: each lane's operations are those of
// the scalar form (no fused products: the region has no FMA), so each value is the same.
void quad_axial(const Chol3& l, const Vec3& e, const double* s, double* out) {
  const double z0 = e[0] / l.l00;
  const double z1 = (e[1] - l.l10 * z0) / l.l11;
  const double r2 = l.l20 * z0 + l.l21 * z1;
  const double q01 = z0 * z0 + z1 * z1;
  V4 sv;
  std::memcpy(&sv, s, sizeof sv);
  const V4 l00 = splat(l.l00), l10 = splat(l.l10), l11 = splat(l.l11), l20 = splat(l.l20), l21 = splat(l.l21),
           l22 = splat(l.l22);
  const V4 e0 = splat(e[0]), e1 = splat(e[1]), e2 = splat(e[2]), vz0 = splat(z0);
  const V4 a0 = (e0 + sv) / l00;
  const V4 a1 = (e1 - l10 * a0) / l11;
  const V4 a2 = (e2 - (l20 * a0 + l21 * a1)) / l22;
  const V4 qa = a0 * a0 + a1 * a1 + a2 * a2;
  const V4 b1 = ((e1 + sv) - l10 * vz0) / l11;
  const V4 b2 = (e2 - (l20 * vz0 + l21 * b1)) / l22;
  const V4 qb = vz0 * vz0 + b1 * b1 + b2 * b2;
  const V4 c2 = ((e2 + sv) - splat(r2)) / l22;
  const V4 qc = splat(q01) + c2 * c2;
  std::memcpy(out, &qa, sizeof qa);
  std::memcpy(out + 4, &qb, sizeof qb);
  std::memcpy(out + 8, &qc, sizeof qc);
}

}  // namespace plain
TL_TARGET_POP
#endif

// f_i(eta) = NLL_i(eta) + eta^T Omega^-1 eta / 2 of one subject at fixed theta.
struct Individual {
  const SubjectNll& nll;
  Vec3 p;
  const Chol3& chol;
  const SubjectData& obs;

  double operator()(const Vec3& eta) const { return nll(p, eta, obs) + 0.5 * chol.quad(eta); }
  // (*this)(eta), leaving for the next axial() at eta what SubjectNll::kept leaves.
  double kept(const Vec3& eta, Vec3& exp_eta) const { return nll.kept(p, eta, obs, exp_eta) + 0.5 * chol.quad(eta); }
  // out[j] = (*this)(etas[j]) for j < k <= kMaxPoints; es[j] = e^etas[j] (see SubjectNll::batch).
  void values(const Vec3* etas, const Vec3* es, std::size_t k, double* out) const {
    Vec3 ps[kMaxPoints];
    for (std::size_t j = 0; j < k; ++j) ps[j] = p;
    nll.batch(ps, etas, es, k, obs, out);
    for (std::size_t j = 0; j < k; ++j) out[j] = out[j] + 0.5 * chol.quad(etas[j]);
  }
  // out[4 c + i] = (*this)(eta + shift[i] e_c) for c < 3, i < 4 and, when with_base,
  // out[12] = (*this)(eta); exp_eta as for SubjectNll::axial.
  void axial(const Vec3& eta, const double* shift, bool with_base, const Vec3* exp_eta, double* out) const {
    nll.axial(p, eta, shift, with_base, exp_eta, obs, out);
    double q[12];
#if TL_HAVE_AVX2_LANES
    if (nll.wide()) {
      plain::quad_axial(chol, eta, shift, q);
    } else {
      chol.quad_axial(eta, shift, q);
    }
#else
    chol.quad_axial(eta, shift, q);
#endif
    for (std::size_t j = 0; j < 12; ++j) out[j] = out[j] + 0.5 * q[j];
    if (with_base) out[12] = out[12] + 0.5 * chol.quad(eta);
  }
};

// Diagonal Newton with a halving line search (at most 5 candidates) from eta. Returns f at the
// final eta when it was evaluated there (NaN otherwise), which the objective reuses.
double inner_optimize(const Individual& f, Vec3& eta, std::size_t max_iter) {
  double f_eta = NAN;
  bool known = false;
  // e^eta and e^(-ke t) of the last candidate, which the next axial points reuse once it is eta.
  Vec3 exp_cand, exp_eta;
  bool carried = false;
  for (std::size_t it = 0; it < max_iter; ++it) {
    // The gradient's points (h = 1e-7), the curvature's (h = 1e-5) and, the first time, eta
    // itself, evaluated together; the curvature goes unused when the gradient is small.
    static constexpr double kShift[4] = {1e-7, -1e-7, 1e-5, -1e-5};
    double fv[13];
    f.axial(eta, kShift, !known, carried ? &exp_eta : nullptr, fv);
    Vec3 g;
    for (std::size_t k = 0; k < 3; ++k) g[k] = (fv[4 * k] - fv[4 * k + 1]) / 2e-7;
    if (std::sqrt(g[0] * g[0] + g[1] * g[1] + g[2] * g[2]) < 1e-6) break;
    const double f0 = known ? f_eta : fv[12];
    Vec3 h;
    for (std::size_t k = 0; k < 3; ++k) {
      const double c = (fv[4 * k + 2] - 2.0 * f0 + fv[4 * k + 3]) / 1.0000000000000002e-10;
      h[k] = c > 1e-6 ? c : 1e-6;
    }
    double s = 1.0;
    bool taken = false;
    for (int c = 0; c < 5 && !taken; ++c) {
      const Vec3 cand{eta[0] - s * g[0] / h[0], eta[1] - s * g[1] / h[1], eta[2] - s * g[2] / h[2]};
      const double fc = f.kept(cand, exp_cand);
      if (fc < f0) {
        eta = cand;
        f_eta = fc;
        exp_eta = exp_cand;
        carried = taken = true;
      }
      s *= 0.5;
    }
    known = true;
    if (!taken) {
      // Every further iteration would start from the same point and fail alike.
      f_eta = f0;
      break;
    }
  }
  return known ? f_eta : NAN;
}

// 2 f(eta) + ln det H (Cholesky, or the floored diagonal when it is not positive definite),
// without ln det Omega and the constant.
double laplace_term(const Individual& f, const Vec3& eta, double f_eta) {
  constexpr double h = 1e-5;
  // The axial points, the mixed ones (three pairs of four) and eta when its value is unknown.
  static constexpr double kShift[2] = {h, -h};
  const SubjectNll::ShiftedExps ex = f.nll.exps(eta, kShift, 2);
  Vec3 pts[kMaxPoints], es[kMaxPoints];
  for (std::size_t k = 0; k < 3; ++k) {
    for (std::size_t i = 0; i < 2; ++i) {
      pts[2 * k + i] = eta;
      pts[2 * k + i][k] += kShift[i];
      es[2 * k + i] = ex.base;
      es[2 * k + i][k] = ex.shifted[k][i];
    }
  }
  {
    std::size_t q = 6;
    for (std::size_t k = 0; k < 3; ++k) {
      for (std::size_t l = k + 1; l < 3; ++l) {
        for (std::size_t i = 0; i < 4; ++i) {
          const std::size_t ik = i / 2, il = i % 2;  // (h, h), (h, -h), (-h, h), (-h, -h)
          pts[q] = eta;
          pts[q][k] += kShift[ik];
          pts[q][l] += kShift[il];
          es[q] = ex.base;
          es[q][k] = ex.shifted[k][ik];
          es[q][l] = ex.shifted[l][il];
          ++q;
        }
      }
    }
  }
  pts[18] = eta;
  es[18] = ex.base;
  const bool unknown = std::isnan(f_eta);
  double fv[kMaxPoints];
  f.values(pts, es, unknown ? 19 : 18, fv);
  const double a = unknown ? fv[18] : f_eta;
  double hm[3][3];
  for (std::size_t k = 0; k < 3; ++k) {
    hm[k][k] = (fv[2 * k] - 2.0 * a + fv[2 * k + 1]) / 1.0000000000000002e-10;
  }
  {
    std::size_t q = 6;
    for (std::size_t k = 0; k < 3; ++k) {
      for (std::size_t l = k + 1; l < 3; ++l) {
        const double v = (fv[q] - fv[q + 1] - fv[q + 2] + fv[q + 3]) / 4.0000000000000007e-10;
        hm[k][l] = v;
        hm[l][k] = v;
        q += 4;
      }
    }
  }
  for (std::size_t k = 0; k < 3; ++k) hm[k][k] += 1e-8;
  double lc[3][3] = {};
  double log_det = 0.0;
  bool pd = true;
  for (std::size_t k = 0; k < 3 && pd; ++k) {
    for (std::size_t j = 0; j < k; ++j) {
      double s = hm[k][j];
      for (std::size_t m = 0; m < j; ++m) s -= lc[k][m] * lc[j][m];
      lc[k][j] = s / lc[j][j];
    }
    double d = hm[k][k];
    for (std::size_t m = 0; m < k; ++m) d -= lc[k][m] * lc[k][m];
    if (!(d > 0.0)) {
      pd = false;
      break;
    }
    lc[k][k] = std::sqrt(d);
    log_det += std::log(lc[k][k]);
  }
  if (pd) {
    log_det *= 2.0;
  } else {
    log_det = 0.0;
    for (std::size_t k = 0; k < 3; ++k) log_det += std::log(hm[k][k] > 1e-20 ? hm[k][k] : 1e-20);
  }
  return 2.0 * a + log_det;
}

}  // namespace

double individual_conc_cov(std::span<const double> theta, std::span<const double> eta,
                           std::span<const CovariateEffect> effects, double dose, double bioavailability, double t) {
  const Vec3 p = typical(theta, effects);
  const double cl = p[0] * std::exp(eta[0]);
  const double v = p[1] * std::exp(eta[1]);
  const double ka = p[2] * std::exp(eta[2]);
  const double ke = cl / v;
  const double d = ka - ke;
  const double g = std::fabs(d) < 1e-10 ? t : -std::expm1(-d * t) / d;
  return dose * bioavailability / v * ka * std::exp(-ke * t) * g;
}

tl_core::Result<CovFitResult> fit_cov_foce(std::span<const foce::SubjectObservations> subjects, std::size_t n_subjects,
                                           double dose, double bioavailability, const pk::ErrorModel& em,
                                           std::span<const double> theta_init, const foce::OmegaMatrix& omega_init,
                                           std::span<const CandidateRef> active, const ScmEstimator& settings) {
  const std::size_t n_cov = active.size();
  if (theta_init.size() != 3 + n_cov) {
    return tl_core::validation_error("theta must have " + std::to_string(3 + n_cov) + " elements");
  }
  if (omega_init.n() != 3) return tl_core::validation_error("omega must be 3×3");
  if (subjects.size() < n_subjects) return tl_core::validation_error("observations must be grouped for every subject");
  for (const CandidateRef& c : active) {
    if (c.get().param_index > 2 || c.get().values.size() < n_subjects) {
      return tl_core::validation_error("covariate '" + c.get().name + "' does not fit the subjects");
    }
  }
  CovFitResult out{std::vector<double>(theta_init.begin(), theta_init.end()), omega_init, kMaxF};
  if (settings.max_outer_iter == 0) return out;

  // The effect table (subject-major) and the subjects that take part.
  std::vector<CovariateEffect> effects(n_subjects * n_cov);
  for (std::size_t i = 0; i < n_subjects; ++i) {
    for (std::size_t k = 0; k < n_cov; ++k) {
      const CovariateCandidate& c = active[k].get();
      effects[i * n_cov + k] = {c.param_index, c.values[i], c.relationship, c.reference};
    }
  }
  std::vector<std::size_t> with_obs;
  for (std::size_t i = 0; i < n_subjects; ++i) {
    if (!subjects[i].empty()) with_obs.push_back(i);
  }
  const std::size_t m = with_obs.size();
  const auto effects_of = [&](std::size_t i) {
    return std::span<const CovariateEffect>(effects.data() + i * n_cov, n_cov);
  };

  // Observation data with the logarithms of the observed values.
  std::size_t total = 0;
  for (const std::size_t i : with_obs) total += subjects[i].size();
  std::vector<double> log_y(total);
  std::size_t total_lanes = 0;
  for (const std::size_t i : with_obs)
    total_lanes += (subjects[i].size() + kDecayLanes - 1) / kDecayLanes * kDecayLanes;
  std::vector<double> decay(total_lanes);
  std::vector<SubjectData> data(n_subjects);
  {
    std::size_t off = 0, lanes = 0;
    for (const std::size_t i : with_obs) {
      const foce::SubjectObservations& s = subjects[i];
      for (std::size_t j = 0; j < s.size(); ++j) log_y[off + j] = s.y[j] > 0.0 ? std::log(s.y[j]) : 0.0;
      data[i] = {s.t.data(), s.y.data(), log_y.data() + off, s.size(), decay.data() + lanes};
      off += s.size();
      lanes += (s.size() + kDecayLanes - 1) / kDecayLanes * kDecayLanes;
    }
  }
  const SubjectNll nll(em, dose * bioavailability);
  std::vector<double>& theta = out.theta;
  const std::size_t n_theta = theta.size();
  std::vector<Vec3> eta(n_subjects, Vec3{0.0, 0.0, 0.0});
  std::vector<double> ofv_part(m);
  // NLL of every subject at the 1 + 2 n_theta points of a central-difference gradient.
  const std::size_t n_points = 1 + 2 * n_theta;
  std::vector<double> point_nll(m * n_points);
  std::vector<double> thetas(n_points * n_theta);
  std::vector<std::vector<double>> modes(m, std::vector<double>(3));
  // Per subject with observations: the effect factors of a theta point, then those at theta
  // (known there once at_theta is set), and those of the last line-search candidate.
  std::vector<double> factors(2 * m * n_cov);
  std::vector<double> cand_factors(m * n_cov);
  bool at_theta = false;
  const auto valid = [](std::span<const double> th) {
    for (std::size_t k = 0; k < 3; ++k) {
      if (!(std::isfinite(th[k]) && th[k] > 0.0)) return false;
    }
    return true;
  };
  // F(theta) = sum over subjects with observations of NLL_i at their modes, in subject order.
  const auto population_nll = [&](std::span<const double> th) {
    if (!valid(th)) return kMaxF;
    double sum = 0.0;
    for (std::size_t a = 0; a < m; ++a) {
      const std::size_t i = with_obs[a];
      double* factor = cand_factors.data() + a * n_cov;
      for (std::size_t c = 0; c < n_cov; ++c) factor[c] = effect_factor(effects_of(i)[c], th[3 + c]);
      sum += nll(apply_factors(th, effects_of(i), factor), eta[i], data[i]);
    }
    return sum;
  };

  double prev_ofv = 0.0;
  for (std::size_t iter = 0; iter < settings.max_outer_iter; ++iter) {
    // 1-2. Conditional modes and the objective, subject by subject.
    const Chol3 chol(out.omega);
    tl_support::pool::parallel_for_index(m, [&](std::size_t a) {
      const std::size_t i = with_obs[a];
      double* factor = factors.data() + (m + a) * n_cov;
      if (!at_theta) {
        for (std::size_t c = 0; c < n_cov; ++c) factor[c] = effect_factor(effects_of(i)[c], theta[3 + c]);
      }
      const Individual f{nll, apply_factors(theta, effects_of(i), factor), chol, data[i]};
      const double f_eta = inner_optimize(f, eta[i], settings.max_inner_iter);
      ofv_part[a] = laplace_term(f, eta[i], f_eta);
    });
    at_theta = true;
    const double log_det_omega = out.omega.log_det();
    double ofv = 0.0;
    for (std::size_t a = 0; a < m; ++a) ofv += ofv_part[a] + log_det_omega + kLogNorm;
    out.ofv = ofv;
    // 3. Convergence.
    if (iter > 0 && std::fabs(prev_ofv - ofv) < settings.tol) {
      out.converged = true;
      return out;
    }

    // 4. Theta step at fixed modes.
    for (std::size_t q = 0; q < n_points; ++q) {
      double* th = thetas.data() + q * n_theta;
      for (std::size_t k = 0; k < n_theta; ++k) th[k] = theta[k];
      if (q > 0) th[(q - 1) / 2] += (q % 2 == 1) ? 1e-7 : -1e-7;
    }
    std::vector<bool> point_valid(n_points);
    for (std::size_t q = 0; q < n_points; ++q) point_valid[q] = valid({thetas.data() + q * n_theta, n_theta});
    tl_support::pool::parallel_for_index(m, [&](std::size_t a) {
      const std::size_t i = with_obs[a];
      // The valid points in chunks, each chunk evaluated together.
      Vec3 ps[kMaxPoints], etas[kMaxPoints], es[kMaxPoints];
      std::size_t at[kMaxPoints];
      double values[kMaxPoints];
      std::size_t k = 0;
      const Vec3 e = nll.exps(eta[i], nullptr, 0).base;
      for (Vec3& ej : es) ej = e;
      for (Vec3& e : etas) e = eta[i];
      const double* base_factor = factors.data() + (m + a) * n_cov;
      for (std::size_t c = 0; c < n_cov; ++c) factors[a * n_cov + c] = base_factor[c];
      const auto flush = [&] {
        nll.batch(ps, etas, es, k, data[i], values);
        for (std::size_t j = 0; j < k; ++j) point_nll[a * n_points + at[j]] = values[j];
        k = 0;
      };
      for (std::size_t q = 0; q < n_points; ++q) {
        if (!point_valid[q]) {
          point_nll[a * n_points + q] = 0.0;
          continue;
        }
        // The factors change only with their own coefficient.
        const std::span<const double> th(thetas.data() + q * n_theta, n_theta);
        const std::size_t moved = q == 0 ? 0 : (q - 1) / 2;
        double* factor = factors.data() + a * n_cov;
        if (moved >= 3) factor[moved - 3] = effect_factor(effects_of(i)[moved - 3], th[moved]);
        ps[k] = apply_factors(th, effects_of(i), factor);
        if (moved >= 3) factor[moved - 3] = base_factor[moved - 3];
        at[k++] = q;
        if (k == kMaxPoints) flush();
      }
      if (k > 0) flush();
    });
    const auto point_value = [&](std::size_t q) {
      if (!point_valid[q]) return kMaxF;
      double sum = 0.0;
      for (std::size_t a = 0; a < m; ++a) sum += point_nll[a * n_points + q];
      return sum;
    };
    const double f0 = point_value(0);
    std::vector<double> grad(n_theta);
    double norm2 = 0.0, abs_sum = 0.0;
    for (std::size_t k = 0; k < n_theta; ++k) {
      grad[k] = (point_value(1 + 2 * k) - point_value(2 + 2 * k)) / 2e-7;
      norm2 += grad[k] * grad[k];
      abs_sum += std::fabs(theta[k]);
    }
    double alpha = 0.01 * abs_sum / (std::fmax(std::sqrt(norm2), 1e-12) * static_cast<double>(n_theta));
    std::vector<double> cand(n_theta);
    for (int c = 0; c < 15; ++c) {
      for (std::size_t k = 0; k < n_theta; ++k) cand[k] = theta[k] - alpha * grad[k];
      for (std::size_t k = 0; k < 3; ++k) cand[k] = std::fmax(cand[k], 1e-6);
      if (population_nll(cand) < f0) {
        theta = cand;
        std::copy(cand_factors.begin(), cand_factors.end(), factors.begin() + static_cast<std::ptrdiff_t>(m * n_cov));
        break;
      }
      alpha *= 0.5;
    }

    // 5. Omega from the modes.
    if (m > 0) {
      for (std::size_t a = 0; a < m; ++a) {
        const Vec3& e = eta[with_obs[a]];
        modes[a].assign(e.begin(), e.end());
      }
      out.omega = TL_TRY(foce::OmegaMatrix::empirical(modes, 3));
    }
    prev_ofv = ofv;
  }
  return out;
}

}  // namespace tl_inference::scm
