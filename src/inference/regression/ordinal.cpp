#include "inference/regression/ordinal.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "core/checks.hpp"
#include "support/special.hpp"

namespace tl_inference::ordinal {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kLn2 = 0.6931471805599453;
constexpr double kSqrt2 = 1.4142135623730951;
constexpr double kInvSqrt2Pi = 0.3989422804014327;
constexpr double kFloor = 1e-300;

// Fixed-size scratch for the cut points and their gradient: evaluations allocate nothing.
using CutArray = std::array<double, kMaxLevels - 1>;

double softplus(double t) { return std::max(t, 0.0) + std::log1p(std::exp(-std::fabs(t))); }

// The logistic function without overflow in exp.
// σ(h) given e = exp(−|h|).
double sigmoid_from(double h, double e) {
  const double s = 1.0 / (1.0 + e);
  return h >= 0.0 ? s : e * s;
}
double sigmoid(double h) { return sigmoid_from(h, std::exp(-std::fabs(h))); }

// ½·erfc(a) with the infinite arguments pinned.
double half_erfc(double a) {
  if (a == kInf) return 0.0;
  if (a == -kInf) return 1.0;
  return 0.5 * tl_support::special::erfc(a);
}
double norm_cdf(double z) { return half_erfc(-z / kSqrt2); }
double norm_upper(double z) { return half_erfc(z / kSqrt2); }
double norm_pdf(double z) { return std::exp(-0.5 * z * z) * kInvSqrt2Pi; }

// Φ(za) − Φ(zb) for za ≥ zb, from the upper tails when both lie above 0 (no cancellation
// against 1 there).
double probit_middle(double za, double zb) {
  return zb > 0.0 ? norm_upper(zb) - norm_upper(za) : norm_cdf(za) - norm_cdf(zb);
}

void cut_points(std::span<const double> r, CutArray& c) {
  c[0] = r[0];
  for (std::size_t j = 1; j < r.size(); ++j) c[j] = c[j - 1] + softplus(r[j]);
}

}  // namespace

template <Link L>
Result<OrderedModel<L>> OrderedModel<L>::create(tl_core::RowMajorView x, std::vector<std::uint8_t> y,
                                                std::uint64_t n_levels) {
  if (n_levels < 2) return tl_core::validation_error("n_levels must be >= 2");
  if (n_levels > kMaxLevels) return tl_core::validation_error("n_levels must be <= 256");
  auto dx = DenseX::from_rows(x);
  if (!dx) return tl_core::fail(std::move(dx).error());
  TL_TRY_VOID(regression::validate_xy_dims(dx->n, dx->p, dx->values().size(), y.size()));
  for (std::uint8_t k : y) {
    if (k >= n_levels) {
      return tl_core::validation_error("y contains a level >= n_levels (n_levels=" + std::to_string(n_levels) + ")");
    }
  }
  OrderedModel m;
  m.x_ = std::move(*dx);
  m.y_ = std::move(y);
  m.n_levels_ = static_cast<std::size_t>(n_levels);
  return m;
}

template <Link L>
Result<std::pair<std::span<const double>, std::span<const double>>> OrderedModel<L>::split_params(
    std::size_t p, std::size_t n_levels, std::span<const double> params) {
  const std::size_t dim = p + n_levels - 1;
  TL_TRY_VOID(tl_core::check_parameter_count({}, params.size(), dim));
  TL_TRY_VOID(tl_core::check_finite({}, "params", params));
  return std::pair{params.first(p), params.subspan(p)};
}

template <Link L>
std::vector<std::string> OrderedModel<L>::parameter_names() const {
  std::vector<std::string> names;
  names.reserve(dim());
  for (std::size_t j = 1; j <= x_.p; ++j) names.push_back("beta" + std::to_string(j));
  for (std::size_t j = 1; j < n_levels_; ++j) names.push_back("cut_raw" + std::to_string(j));
  return names;
}

template <Link L>
std::vector<double> OrderedModel<L>::parameter_scales() const {
  std::vector<double> s = regression::coefficient_scales(x_, false);
  s.resize(dim(), 1.0);
  return s;
}

template <Link L>
tl_core::Bounds OrderedModel<L>::parameter_bounds() const {
  return tl_core::Bounds(dim(), {-kInf, kInf});
}

template <Link L>
std::vector<double> OrderedModel<L>::parameter_init() const {
  std::vector<double> init(dim(), 0.0);
  init[x_.p] = -1.0;
  return init;
}

// One pass over the rows computing the value, the gradient or both. Value and gradient share
// each row's linear predictor and exponentials, and every number is computed as the separate
// value or gradient pass would compute it, so the fused form agrees with them exactly.
template <Link L>
template <bool kValue, bool kGrad>
Result<double> OrderedModel<L>::evaluate(std::span<const double> params, std::span<double> grad) const {
  auto split = split_params(x_.p, n_levels_, params);
  if (!split) return tl_core::fail(std::move(split).error());
  if constexpr (kGrad) {
    TL_TRY_VOID(tl_core::check_gradient_length({}, grad.size(), dim()));
  }
  const auto [beta, r] = *split;
  const std::size_t p = x_.p;
  const std::size_t n_cuts = n_levels_ - 1;
  const std::size_t top = n_cuts;
  CutArray c;
  cut_points(r, c);
  // Rows [lo, hi): their value and, in g, the gradient with respect to β (first p entries) and
  // to the cut points c (next n_cuts). NaN stands for a logit row whose log-probability is not
  // finite (no other row gives NaN).
  auto rows = [&](std::size_t lo, std::size_t hi, std::span<double> g) -> double {
    [[maybe_unused]] double* gc = g.data() + p;
    if constexpr (kGrad) std::fill(g.begin(), g.end(), 0.0);
    double sum = 0.0;
    for (std::size_t i = lo; i < hi; ++i) {
      const double eta = regression::linear_predictor(x_, i, beta, false);
      const std::size_t k = y_[i];
      [[maybe_unused]] double g_eta = 0.0;
      if constexpr (L == Link::Logit) {
        // log σ(h) and σ(h) from the one exponential e = exp(−|h|).
        [[maybe_unused]] double logp = 0.0;
        if (k == 0 || k == top) {
          const double h = k == 0 ? c[0] - eta : eta - c[top - 1];
          const double e = std::exp(-std::fabs(h));
          if constexpr (kValue) logp = h >= 0.0 ? -std::log1p(e) : h - std::log1p(e);
          if constexpr (kGrad) {
            const double s = sigmoid_from(h, e);
            if (k == 0) {
              g_eta = 1.0 - s;
              gc[0] -= 1.0 - s;
            } else {
              g_eta = -(1.0 - s);
              gc[top - 1] += 1.0 - s;
            }
          }
        } else {
          const double ha = c[k] - eta;
          const double hb = c[k - 1] - eta;
          const double ea = std::exp(-std::fabs(ha));
          const double eb = std::exp(-std::fabs(hb));
          if constexpr (kValue) {
            const double a = ha >= 0.0 ? -std::log1p(ea) : ha - std::log1p(ea);
            const double b = hb >= 0.0 ? -std::log1p(eb) : hb - std::log1p(eb);
            const double o = b - a;
            if (o > 0.0) {
              logp = -kInf;
            } else {
              // log(1 − e^o), switching forms at −ln 2 to keep precision on both sides.
              logp = a + (o < -kLn2 ? std::log(1.0 - std::exp(o)) : std::log(-std::expm1(o)));
            }
          }
          if constexpr (kGrad) {
            const double sa = sigmoid_from(ha, ea);
            const double sb = sigmoid_from(hb, eb);
            double prob = sa - sb;
            if (prob <= kFloor) prob = kFloor;
            const double da = sa * (1.0 - sa);
            const double db = sb * (1.0 - sb);
            g_eta = (da - db) / prob;
            gc[k - 1] += db / prob;
            gc[k] -= da / prob;
          }
        }
        if constexpr (kValue) {
          if (!std::isfinite(logp)) return std::numeric_limits<double>::quiet_NaN();
          sum -= logp;
        }
      } else {
        // η − c and c − η are exact negatives, so Φ(η − c) = Q(c − η) bit for bit.
        if (k == 0 || k == top) {
          const double z = k == 0 ? c[0] - eta : c[top - 1] - eta;
          const double prob = k == 0 ? norm_cdf(z) : norm_upper(z);
          if constexpr (kValue) sum -= std::log(prob > kFloor ? prob : kFloor);  // a NaN counts as the floor
          if constexpr (kGrad) {
            const double d = norm_pdf(z) / (prob <= kFloor ? kFloor : prob);
            if (k == 0) {
              g_eta = d;
              gc[0] -= d;
            } else {
              g_eta = -d;
              gc[top - 1] += d;
            }
          }
        } else {
          const double za = c[k] - eta;
          const double zb = c[k - 1] - eta;
          const double prob = probit_middle(za, zb);
          if constexpr (kValue) {
            const double pos = prob > 0.0 ? prob : 0.0;  // a NaN counts as 0
            sum -= std::log(pos > kFloor ? pos : kFloor);
          }
          if constexpr (kGrad) {
            // No clamp at 0 first: a negative difference is also below the floor.
            const double q = prob <= kFloor ? kFloor : prob;
            const double pa = norm_pdf(za);
            const double pb = norm_pdf(zb);
            g_eta = (pa - pb) / q;
            gc[k] -= pa / q;
            gc[k - 1] += pb / q;
          }
        }
      }
      if constexpr (kGrad) {
        const double* row = x_.row(i);
        for (std::size_t j = 0; j < p; ++j) g[j] += g_eta * row[j];
      }
    }
    return sum;
  };
  const std::size_t width = kGrad ? p + n_cuts : 0;
  const double sum = regression::sum_row_blocks(x_.n, regression::row_blocks(x_.n, p), grad.first(width), rows);
  if constexpr (L == Link::Logit && kValue) {
    if (std::isnan(sum)) return tl_core::computation_error("ordered_logit produced non-finite logp");
  }
  if constexpr (kGrad) {
    CutArray gc;
    std::copy(grad.begin() + static_cast<std::ptrdiff_t>(p), grad.begin() + static_cast<std::ptrdiff_t>(p + n_cuts),
              gc.begin());
    // r_0 shifts every cut point; r_j (j ≥ 1) shifts c_j … c_{K−2} by softplus'(r_j) = σ(r_j).
    double total = 0.0;
    for (std::size_t m = 0; m < n_cuts; ++m) total += gc[m];
    grad[p] = total;
    double tail = 0.0;
    for (std::size_t j = n_cuts - 1; j >= 1; --j) {
      tail += gc[j];
      grad[p + j] = tail * sigmoid(r[j]);
    }
  }
  return sum;
}

template <Link L>
Result<double> OrderedModel<L>::nll(std::span<const double> params) const {
  return evaluate<true, false>(params, {});
}

template <Link L>
Status OrderedModel<L>::grad_nll(std::span<const double> params, std::span<double> grad) const {
  auto r = evaluate<false, true>(params, grad);
  if (!r) return tl_core::fail(std::move(r).error());
  return {};
}

template <Link L>
Result<double> OrderedModel<L>::nll_grad_prepared(tl_core::DefaultPrepared<OrderedModel>& /*prepared*/,
                                                  std::span<const double> params, std::span<double> grad) const {
  return evaluate<true, true>(params, grad);
}

template class OrderedModel<Link::Logit>;
template class OrderedModel<Link::Probit>;

}  // namespace tl_inference::ordinal
