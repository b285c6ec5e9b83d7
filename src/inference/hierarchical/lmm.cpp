/*
 * Evaluates the negative log marginal likelihood of a linear mixed model with a random intercept
 * and an optional random slope per group, or its REML form, along with the gradient and a starting
 * point. Rows are checked and sorted by group once, so an evaluation walks contiguous blocks and
 * solves a 1×1 or 2×2 system per group instead of forming the n×n covariance V. A parameter vector
 * holds the coefficients, then the logs of the scales; it is unpacked, reduced to residual sums
 * per group, and those sums feed both value and gradient. Evaluations share one set of work
 * buffers per thread.
 */
#include "inference/hierarchical/lmm.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "core/checks.hpp"
#include "inference/hierarchical/groups.hpp"

namespace tl_inference::lmm {

namespace {

// An absolute floor, just above zero, so that the square root, the division and the logarithm that
// use an accepted pivot stay finite.
constexpr double kPivotFloor = 1e-300;
// Relative, not absolute: it is multiplied by the spread of y for σ and by the starting σ for the
// random effects, so the start follows the units of the data.
constexpr double kMinStartSd = 1e-6;
// Shared by the value and the gradient, and by both ways of failing: more coefficients than rows,
// and a pivot at or below the floor.
constexpr const char* kNotPositiveDefinite = "REML: X^T V^{-1} X is not positive definite";

// Per-thread work space of one evaluation: grown on first use, never shrunk, so repeated
// evaluations (every optimizer or sampler step) allocate nothing.
struct Scratch {
  std::vector<ResidualSums> sums;  // one per group
  std::vector<double> a;           // k×k
  std::vector<double> l;           // k×k
  std::vector<double> group;       // k×k + 2k when the per-group REML sums are not kept
  std::vector<double> h;           // 2·k×k: REML's Σ h hᵀ of the intercept and the slope
  std::vector<double> linv;        // k×k
};

// Nested calls on one thread get the same object. The residual sums sit in it while criterion and
// scale_gradient run, so those two may grow the other buffers but must not resize sums, which
// would leave their span dangling.
Scratch& scratch() {
  thread_local Scratch s;
  return s;
}

// Old contents stay in place, and a buffer may be longer than asked for when a larger model ran on
// this thread before. Callers must therefore fill or overwrite what they read, and index with
// their own k rather than with v.size().
template <class T>
void ensure(std::vector<T>& v, std::size_t n) {
  if (v.size() < n) v.resize(n);
}

// η of a stored row: the intercept (when present) then one coefficient per column.
inline double eta_row(const double* row, std::size_t p, std::span<const double> beta, bool intercept) noexcept {
  const std::size_t d = intercept ? 1 : 0;
  double eta = intercept ? beta[0] : 0.0;
  for (std::size_t j = 0; j < p; ++j) eta += row[j] * beta[d + j];
  return eta;
}

// Row-by-row Cholesky factor of the k×k matrix a into the lower triangle of l, with an
// explicit pivot floor; false when a is not positive definite.
bool cholesky(const double* a, double* l, std::size_t k) {
  for (std::size_t i = 0; i < k; ++i) {
    for (std::size_t j = 0; j <= i; ++j) {
      double t = 0.0;
      for (std::size_t m = 0; m < j; ++m) t += l[i * k + m] * l[j * k + m];
      if (j == i) {
        const double pivot = a[i * k + i] - t;
        // Written as a negated comparison so that a NaN pivot is refused too; pivot <= kPivotFloor
        // would let it through.
        if (!(pivot > kPivotFloor)) return false;
        l[i * k + i] = std::sqrt(pivot);
      } else {
        l[i * k + j] = (a[i * k + j] - t) / l[j * k + j];
      }
    }
  }
  return true;
}

}  // namespace

Result<LmmMarginalModel> LmmMarginalModel::create(tl_core::RowMajorView x, std::vector<double> y,
                                                  bool include_intercept, std::vector<std::uint64_t> group_idx,
                                                  std::uint64_t n_groups,
                                                  std::optional<std::uint64_t> random_slope_feature_idx) {
  TL_TRY_VOID(regression::check_design(x));
  const std::size_t n = x.rows();
  const std::size_t p = x.cols();
  TL_TRY_VOID(regression::validate_xy_dims(n, p, n * p, y.size()));
  TL_TRY_VOID(tl_core::check_finite({}, "y", y));
  if (n_groups == 0) return tl_core::validation_error("n_groups must be > 0");
  // Has to come before anything is sized by n_groups: the vectors below take ng entries even when
  // most groups are empty.
  TL_TRY_VOID(groups::check_group_limit(n_groups, n));
  if (group_idx.size() != n) {
    return tl_core::validation_error("group_idx length must match n: expected " + std::to_string(n) + ", got " +
                                     std::to_string(group_idx.size()));
  }
  // The sort below uses these values as array positions without another check, so an index equal
  // to n_groups must already be refused here.
  for (std::uint64_t g : group_idx) {
    if (g >= n_groups) return tl_core::validation_error("group_idx must be in [0, n_groups)");
  }
  if (random_slope_feature_idx && *random_slope_feature_idx >= p) {
    return tl_core::validation_error("feature_idx must be in [0, p), got " + std::to_string(*random_slope_feature_idx) +
                                     " (p=" + std::to_string(p) + ")");
  }

  LmmMarginalModel m;
  m.include_intercept_ = include_intercept;
  if (random_slope_feature_idx) m.slope_ = static_cast<std::size_t>(*random_slope_feature_idx);
  m.n_ = n;
  m.p_ = p;
  const std::size_t ng = static_cast<std::size_t>(n_groups);

  // Stable counting sort of the rows by group: the one copy of x the model keeps.
  auto data = std::make_shared<GroupedData>();
  data->groups.resize(ng);
  // Counts are stored one place to the right, so the running sum turns next[g] into the first row
  // of group g and next[g + 1] into its end. For group_idx {1, 0, 1} and two groups the counts {0,
  // 1, 2} become {0, 1, 3}: group 0 takes row 0, group 1 takes rows 1 and 2.
  std::vector<std::size_t> next(ng + 1, 0);
  for (std::uint64_t g : group_idx) ++next[static_cast<std::size_t>(g) + 1];
  for (std::size_t g = 0; g < ng; ++g) next[g + 1] += next[g];
  // The bounds must be recorded before the rows are placed, because the placing loop uses next[g]
  // as a write cursor and moves it on. A group without rows gets begin == end.
  for (std::size_t g = 0; g < ng; ++g) {
    data->groups[g].begin = next[g];
    data->groups[g].end = next[g + 1];
    data->groups[g].n_obs = static_cast<double>(next[g + 1] - next[g]);
  }
  data->x.resize(n * p);
  data->y.resize(n);
  data->sorted_at.resize(n);
  for (std::size_t r = 0; r < n; ++r) {
    // Taking rows in the caller's order keeps that order within each group. In the example above
    // the three rows go to places 1, 0 and 2, which is also what sorted_at then holds.
    const std::size_t at = next[static_cast<std::size_t>(group_idx[r])]++;
    const double* src = x.row(r);
    double* dst = data->x.data() + at * p;
    for (std::size_t j = 0; j < p; ++j) dst[j] = src[j];
    data->y[at] = y[r];
    data->sorted_at[r] = at;
  }
  // Σz and Σz² depend on the data alone, so they are summed once here and reused for M = D⁻¹ +
  // a·ZᵀZ at each new set of scales.
  if (m.slope_) {
    const std::size_t f = *m.slope_;
    for (GroupData& g : data->groups) {
      for (std::size_t r = g.begin; r < g.end; ++r) {
        const double z = data->x[r * p + f];
        g.sum_z += z;
        g.sum_z2 += z * z;
      }
    }
  }
  m.data_ = std::move(data);
  // y is moved only now, after the placing loop has read it. The model thus holds y twice: in
  // group order inside the grouped data, and in the caller's order here.
  m.y_ = std::make_shared<const std::vector<double>>(std::move(y));
  return m;
}

void LmmMarginalModel::set_reml(bool use_reml) {
  use_reml_ = use_reml;
  // Sums that were formed once stay valid when REML is switched off and on again, since neither
  // the data nor k changes in between.
  if (!use_reml_ || reml_sums_) return;
  // REML's per-group Gram sums depend on the data only: keep them when they take no more
  // room than the data themselves, else they are formed during each evaluation.
  const GroupedData& d = *data_;
  const std::size_t ng = d.groups.size();
  const std::size_t k = n_coef();
  const std::size_t per_group = k * k + 2 * k;
  // Dividing instead of multiplying keeps ng · per_group from overflowing. With n = 1000, p = 3
  // and an intercept, k = 4 and a group needs 16 + 8 = 24 numbers; 4000 / 24 = 166, so up to 166
  // groups are kept and 167 are not.
  if (ng > (n_ * (p_ + 1)) / per_group) return;
  auto sums = std::make_shared<RemlSums>();
  sums->gram.assign(ng * k * k, 0.0);
  sums->s1.assign(ng * k, 0.0);
  sums->sz.assign(ng * k, 0.0);
  for (std::size_t gi = 0; gi < ng; ++gi) {
    add_reml_sums(d.x.data(), p_, d.groups[gi], sums->gram.data() + gi * k * k, sums->s1.data() + gi * k,
                  sums->sz.data() + gi * k);
  }
  reml_sums_ = std::move(sums);
}

// The order is the layout of the parameter vector and must match what unpack reads and
// parameter_init appends. The slope's name counts columns from 1, so column 0 gives
// log_tau_u_beta1.
std::vector<std::string> LmmMarginalModel::parameter_names() const {
  std::vector<std::string> names = regression::coefficient_names(p_, include_intercept_);
  names.emplace_back("log_sigma_y");
  names.emplace_back("log_tau_alpha");
  if (slope_) names.push_back("log_tau_u_beta" + std::to_string(*slope_ + 1));
  return names;
}

// No parameter needs a bound: the scales are stored as logs, and exp brings them back as
// non-negative numbers. A value so extreme that exp gives 0 or infinity is refused later by the
// positive-finite checks.
tl_core::Bounds LmmMarginalModel::parameter_bounds() const {
  const double inf = std::numeric_limits<double>::infinity();
  return tl_core::Bounds(dim(), {-inf, inf});
}

// The fixed effects of the start: least squares over all rows, the columns centred when there
// is an intercept; a design without full rank falls back to regressing y on each column alone.
std::vector<double> LmmMarginalModel::least_squares_start(double ybar) const {
  const std::size_t n = n_;
  const std::size_t p = p_;
  const std::vector<double>& y = *y_;
  const double nd = static_cast<double>(n);
  // Stays zero without an intercept, so the same loops below then work with uncentred columns and
  // uncentred y.
  std::vector<double> xbar(p, 0.0);
  if (include_intercept_) {
    for (std::size_t r = 0; r < n; ++r)
      for (std::size_t j = 0; j < p; ++j) xbar[j] += caller_row(r)[j];
    for (double& v : xbar) v /= nd;
  }
  const double yc = include_intercept_ ? ybar : 0.0;
  // More columns than rows cannot have full rank; the p×p system is then not formed, so it
  // never takes more room than the data.
  const bool square = p <= n;
  std::vector<double> a(square ? p * p : 0, 0.0);
  std::vector<double> b(p, 0.0);
  std::vector<double> diag(p, 0.0);
  for (std::size_t r = 0; r < n; ++r) {
    const double* row = caller_row(r);
    for (std::size_t i = 0; i < p; ++i) {
      const double di = row[i] - xbar[i];
      b[i] += di * (y[r] - yc);
      diag[i] += di * di;
      if (square)
        for (std::size_t j = 0; j <= i; ++j) a[i * p + j] += di * (row[j] - xbar[j]);
    }
  }
  // In-place Cholesky of the lower triangle; a pivot lost to cancellation means no full rank.
  bool full_rank = square;
  for (std::size_t i = 0; i < p && full_rank; ++i) {
    for (std::size_t j = 0; j <= i; ++j) {
      double t = a[i * p + j];
      for (std::size_t m = 0; m < j; ++m) t -= a[i * p + m] * a[j * p + m];
      if (j < i) {
        a[i * p + j] = t / a[j * p + j];
      } else if (t > 1e-10 * diag[i] && t > 0.0) {
        a[i * p + i] = std::sqrt(t);
      } else {
        full_rank = false;
        break;
      }
    }
  }
  std::vector<double> coef(p, 0.0);
  if (full_rank) {
    // Forward then back substitution with the factor L: first L·u = b, then Lᵀ·coef = u. Both run
    // in place in coef, and the second reads a[m * p + i] because only the lower triangle holds
    // the factor.
    for (std::size_t i = 0; i < p; ++i) {
      double t = b[i];
      for (std::size_t m = 0; m < i; ++m) t -= a[i * p + m] * coef[m];
      coef[i] = t / a[i * p + i];
    }
    for (std::size_t i = p; i-- > 0;) {
      double t = coef[i];
      for (std::size_t m = i + 1; m < p; ++m) t -= a[m * p + i] * coef[m];
      coef[i] = t / a[i * p + i];
    }
  } else {
    // Each column is fitted as if it were alone, with 0 for a column that has no spread, so the
    // start stays defined for collinear columns and for p > n.
    for (std::size_t j = 0; j < p; ++j) coef[j] = diag[j] > 0.0 ? b[j] / diag[j] : 0.0;
  }
  std::vector<double> out;
  // Room for the full parameter vector, not just the coefficients: parameter_init appends the log
  // scales to this vector while it still has a span over the coefficients.
  out.reserve(dim());
  if (include_intercept_) {
    // Undoes the centring: with ybar = 10, one coefficient 2 and column mean 3 the intercept is 10
    // − 2·3 = 4.
    double icept = ybar;
    for (std::size_t j = 0; j < p; ++j) icept -= coef[j] * xbar[j];
    out.push_back(icept);
  }
  out.insert(out.end(), coef.begin(), coef.end());
  return out;
}

std::vector<double> LmmMarginalModel::parameter_init() const {
  const std::size_t n = n_;
  const std::size_t p = p_;
  const std::size_t k = n_coef();
  const std::vector<double>& y = *y_;
  const double nd = static_cast<double>(n);
  double ybar = 0.0;
  for (double v : y) ybar += v;
  ybar /= nd;

  std::vector<double> init = least_squares_start(ybar);
  const std::span<const double> beta(init.data(), k);
  const GroupedData& d = *data_;
  auto residual = [&](std::size_t r) { return d.y[r] - eta_row(d.x.data() + r * p, p, beta, include_intercept_); };
  double rss = 0.0;
  double syy = 0.0;
  for (std::size_t r = 0; r < n; ++r) {
    const double e = residual(r);
    rss += e * e;
    syy += (d.y[r] - ybar) * (d.y[r] - ybar);
  }

  // Method of moments on the least-squares residuals: each group's own intercept (at z = 0)
  // and slope, the pooled within-group residual variance for σ², and for each random
  // effect the spread of the group estimates less their mean sampling variance.
  const std::size_t f = slope_.value_or(0);
  double ss_within = 0.0;
  double df_within = 0.0;
  std::vector<double> icepts, icept_var;  // per group: estimate, sampling variance / σ²
  std::vector<double> slopes, slope_var;
  std::vector<double> means, mean_var;
  double sum_z2 = 0.0;
  for (const GroupData& g : d.groups) {
    // An empty group has no estimate to offer, and its mean would be 0/0.
    if (g.end == g.begin) continue;
    double se = 0.0;
    double sz = 0.0;
    for (std::size_t r = g.begin; r < g.end; ++r) {
      se += residual(r);
      if (slope_) sz += d.x[r * p + f];
    }
    const double m = g.n_obs;
    const double ebar = se / m;
    const double zbar = sz / m;
    double szz = 0.0;
    double sze = 0.0;
    double zz = 0.0;
    double see = 0.0;
    for (std::size_t r = g.begin; r < g.end; ++r) {
      const double e = residual(r) - ebar;
      see += e * e;
      if (slope_) {
        const double z = d.x[r * p + f];
        szz += (z - zbar) * (z - zbar);
        sze += (z - zbar) * e;
        zz += z * z;
      }
    }
    sum_z2 += zz;
    means.push_back(ebar);
    mean_var.push_back(1.0 / m);
    // A slope needs two distinct values of z; a spread at rounding level is none.
    if (slope_ && g.end - g.begin >= 2 && szz > 1e-12 * zz) {
      const double b = sze / szz;
      slopes.push_back(b);
      slope_var.push_back(1.0 / szz);
      icepts.push_back(ebar - b * zbar);
      icept_var.push_back(1.0 / m + zbar * zbar / szz);
      // Rounding can push the remainder of a near-exact fit slightly below zero, hence the max.
      // The fitted line costs two degrees of freedom, so a group of two rows adds none.
      ss_within += std::max(see - b * sze, 0.0);
      df_within += m - 2.0;
    } else {
      ss_within += see;
      df_within += m - 1.0;
    }
  }
  // Exact data leave no residual spread: a start a little off the degenerate point, in the
  // units of y.
  const double y_scale = syy > 0.0 ? std::sqrt(syy / nd) : std::max(std::fabs(ybar), 1.0);
  // Falls back to the overall residual spread when no group has rows to spare, for example when
  // each group has a single row and m − 1 = 0 throughout.
  double sigma0 = df_within > 0.0 && ss_within > 0.0 ? std::sqrt(ss_within / df_within) : std::sqrt(rss / nd);
  sigma0 = std::max(sigma0, kMinStartSd * y_scale);

  // A component whose moment estimate is small or negative starts at a tenth of the larger of
  // the observed and the sampling variance of its group estimates, and one without two group
  // estimates at the residual spread, so that no component starts on its boundary.
  auto moment_sd = [&](const std::vector<double>& est, const std::vector<double>& var, double fallback) {
    if (est.size() < 2) return fallback;
    const double c = static_cast<double>(est.size());
    double mean = 0.0;
    double mean_v = 0.0;
    for (std::size_t i = 0; i < est.size(); ++i) {
      mean += est[i];
      mean_v += var[i];
    }
    mean /= c;
    mean_v /= c;
    double ss = 0.0;
    for (double e : est) ss += (e - mean) * (e - mean);
    const double raw = ss / (c - 1.0);
    const double sampling = sigma0 * sigma0 * mean_v;
    return std::sqrt(std::max(raw - sampling, 0.1 * std::max(raw, sampling)));
  };
  // The root mean square of z. A slope's spread is in units of y per unit of z, so σ has to be
  // divided by it before it can stand in for the slope's scale.
  const double z_scale = slope_ && sum_z2 > 0.0 ? std::sqrt(sum_z2 / nd) : 1.0;
  const bool slope_fits = slope_ && slopes.size() >= 2;
  // Group intercepts at z = 0 are used only when at least two groups could fit a slope; otherwise
  // the plain group means of the residuals stand in, each with variance σ²/m.
  double tau_alpha0 = slope_fits ? moment_sd(icepts, icept_var, sigma0) : moment_sd(means, mean_var, sigma0);
  double tau_u0 = slope_fits ? moment_sd(slopes, slope_var, sigma0 / z_scale) : sigma0 / z_scale;
  tau_alpha0 = std::max(tau_alpha0, kMinStartSd * sigma0);
  tau_u0 = std::max(tau_u0, kMinStartSd * sigma0 / z_scale);
  init.push_back(std::log(sigma0));
  init.push_back(std::log(tau_alpha0));
  if (slope_) init.push_back(std::log(tau_u0));
  return init;
}

// A coefficient moves the fit by its column's spread, so its natural step is σ over that spread: σ
// = 2 and spread 4 give 0.5. A column without spread takes σ itself, and a ratio that is not
// finite and positive takes 1. The log scales keep 1, being free of units.
std::vector<double> LmmMarginalModel::parameter_scales() const {
  const std::size_t n = n_;
  const std::size_t p = p_;
  const std::size_t k = n_coef();
  // Index k is log σ, the first entry after the coefficients.
  const double sigma0 = std::exp(parameter_init()[k]);
  std::vector<double> out(dim(), 1.0);
  if (include_intercept_) out[0] = sigma0;
  const std::size_t d = include_intercept_ ? 1 : 0;
  for (std::size_t j = 0; j < p; ++j) {
    double mean = 0.0;
    if (include_intercept_) {
      for (std::size_t r = 0; r < n; ++r) mean += caller_row(r)[j];
      mean /= static_cast<double>(n);
    }
    double ss = 0.0;
    for (std::size_t r = 0; r < n; ++r) ss += (caller_row(r)[j] - mean) * (caller_row(r)[j] - mean);
    const double spread = std::sqrt(ss / static_cast<double>(n));
    const double s = spread > 0.0 ? sigma0 / spread : sigma0;
    out[d + j] = std::isfinite(s) && s > 0.0 ? s : 1.0;
  }
  return out;
}

Status LmmMarginalModel::unpack(std::span<const double> params, Scales& s) const {
  TL_TRY_VOID(tl_core::check_parameter_count({}, params.size(), dim()));
  TL_TRY_VOID(tl_core::check_finite({}, "params", params));
  const std::size_t k = n_coef();
  s.sigma = std::exp(params[k]);
  s.tau_alpha = std::exp(params[k + 1]);
  // Cleared first so that a Scales object used before cannot carry an old slope scale into a model
  // without a slope.
  s.tau_u.reset();
  if (slope_) s.tau_u = std::exp(params[k + 2]);
  return {};
}

// Writes one entry per group, empty groups included, so nothing from an earlier evaluation
// survives in the shared buffer. These three sums, with the counts and the sums of z from create,
// are all that criterion and scale_gradient need of the residuals.
void LmmMarginalModel::group_sums(std::span<const double> beta, std::span<Sums> sums) const {
  const GroupedData& d = *data_;
  const std::size_t p = p_;
  const bool slope = slope_.has_value();
  const std::size_t f = slope ? *slope_ : 0;
  for (std::size_t gi = 0; gi < d.groups.size(); ++gi) {
    const GroupData& g = d.groups[gi];
    Sums s;
    for (std::size_t r = g.begin; r < g.end; ++r) {
      const double* row = d.x.data() + r * p;
      const double e = d.y[r] - eta_row(row, p, beta, include_intercept_);
      s.s2 += e * e;
      s.s1 += e;
      if (slope) s.sze += row[f] * e;
    }
    sums[gi] = s;
  }
}

// Adds to its outputs, so the caller must zero them first. With X as the group's design rows,
// intercept column included, it forms XᵀX, Xᵀ1 and Xᵀz; without a slope sz gains only zeros.
void LmmMarginalModel::add_reml_sums(const double* x, std::size_t p, const GroupData& g, double* gram, double* s1,
                                     double* sz) const noexcept {
  const std::size_t k = n_coef();
  for (std::size_t r = g.begin; r < g.end; ++r) {
    const double* row = x + r * p;
    const double z = slope_ ? row[*slope_] : 0.0;
    for (std::size_t i = 0; i < k; ++i) {
      const double di = design(row, i);
      for (std::size_t j = 0; j < k; ++j) gram[i * k + j] += di * design(row, j);
      s1[i] += di;
      sz[i] += z * di;
    }
  }
}

// Points the three outputs at the stored sums or at freshly formed ones in work, laid out as k×k
// for XᵀX, then k for Xᵀ1, then k for Xᵀz. In the second case they are overwritten by the next
// group, so use them before asking again. Work is not touched when stored sums exist.
void LmmMarginalModel::reml_group_sums(std::size_t gi, double* work, const double*& gram, const double*& s1,
                                       const double*& sz) const {
  const GroupedData& d = *data_;
  const std::size_t k = n_coef();
  if (reml_sums_) {
    gram = reml_sums_->gram.data() + gi * k * k;
    s1 = reml_sums_->s1.data() + gi * k;
    sz = reml_sums_->sz.data() + gi * k;
    return;
  }
  std::fill_n(work, k * k + 2 * k, 0.0);
  double* s1w = work + k * k;
  double* szw = s1w + k;
  add_reml_sums(d.x.data(), p_, d.groups[gi], work, s1w, szw);
  gram = work;
  s1 = s1w;
  sz = szw;
}

// Adds this group's XᵀV⁻¹X = a·XᵀX − a²·XᵀZ·M⁻¹·ZᵀX to amat, so V is never formed. With an
// intercept only, four rows and σ = τα = 1: m_int = 5 and the term is 4 − 16/5 = 0.8. The h
// matrices are for the gradient: pass both or neither, since only h1 is tested; without a slope h2
// is left untouched.
void LmmMarginalModel::reml_add_group(std::size_t gi, const GroupPrecision& m, double a, double* work, double* amat,
                                      double* h1, double* h2) const {
  const std::size_t k = n_coef();
  const double* gram;
  const double* s1;
  const double* sz;
  reml_group_sums(gi, work, gram, s1, sz);
  for (std::size_t i = 0; i < k * k; ++i) amat[i] += a * gram[i];
  if (!slope_) {
    const double c = (a * a) / m.m_int;
    const double ch = a / m.m_int;
    for (std::size_t i = 0; i < k; ++i)
      for (std::size_t j = 0; j < k; ++j) {
        amat[i * k + j] -= c * s1[i] * s1[j];
        if (h1) h1[i * k + j] += (ch * s1[i]) * (ch * s1[j]);
      }
  } else {
    const double c = (a * a) / m.det;
    const double ch = a / m.det;
    for (std::size_t i = 0; i < k; ++i) {
      // u1 and u2 are entry i of a·XᵀZ·M⁻¹e₁ and a·XᵀZ·M⁻¹e₂, using the closed inverse of the 2×2
      // matrix M. The inner loop forms the same expressions for entry j to complete the outer
      // products.
      const double u1 = ch * (m.m22 * s1[i] - m.m12 * sz[i]);
      const double u2 = ch * (m.m11 * sz[i] - m.m12 * s1[i]);
      for (std::size_t j = 0; j < k; ++j) {
        amat[i * k + j] -=
            c * (m.m22 * s1[i] * s1[j] - m.m12 * (s1[i] * sz[j] + sz[i] * s1[j]) + m.m11 * sz[i] * sz[j]);
        if (h1) {
          h1[i * k + j] += u1 * ch * (m.m22 * s1[j] - m.m12 * sz[j]);
          h2[i * k + j] += u2 * ch * (m.m11 * sz[j] - m.m12 * s1[j]);
        }
      }
    }
  }
}

Result<double> LmmMarginalModel::criterion(std::span<const Sums> sums, const Scales& sc) const {
  TL_TRY_VOID(tl_core::check_positive_finite({}, "sigma_y", sc.sigma));
  TL_TRY_VOID(tl_core::check_positive_finite({}, "tau_alpha", sc.tau_alpha));
  if (sc.tau_u) TL_TRY_VOID(tl_core::check_positive_finite({}, "tau_u", *sc.tau_u));
  const double a = 1.0 / (sc.sigma * sc.sigma);
  const double ta2 = sc.tau_alpha * sc.tau_alpha;
  const double log_s2 = std::log(sc.sigma * sc.sigma);
  const double log_ta2 = std::log(ta2);
  const double log_tu2 = sc.tau_u ? std::log(*sc.tau_u * *sc.tau_u) : 0.0;
  const double tu2 = sc.tau_u ? *sc.tau_u * *sc.tau_u : 0.0;
  const bool slope = slope_.has_value();

  const GroupedData& d = *data_;
  const std::size_t k = n_coef();
  Scratch& ws = scratch();
  double* amat = nullptr;
  // With more coefficients than rows XᵀV⁻¹X has rank below k: refused before its k×k
  // accumulator is sized.
  if (use_reml_ && k > n_) return tl_core::computation_error(kNotPositiveDefinite);
  if (use_reml_) {
    ensure(ws.a, k * k);
    amat = ws.a.data();
    std::fill_n(amat, k * k, 0.0);
    if (!reml_sums_) ensure(ws.group, k * k + 2 * k);
  }

  double total = 0.0;
  for (std::size_t gi = 0; gi < d.groups.size(); ++gi) {
    const GroupData& g = d.groups[gi];
    // Skipping changes nothing in the sum: without rows M = D⁻¹, so log det M cancels the log τ²
    // terms exactly.
    if (g.end == g.begin) continue;
    const Sums& s = sums[gi];
    double q = 0.0;
    double logdet = 0.0;
    double m_int = 0.0;  // no slope: M
    double m11 = 0.0, m12 = 0.0, m22 = 0.0, det = 0.0;
    if (!slope) {
      m_int = 1.0 / ta2 + a * g.n_obs;
      q = (a * s.s1) * ((a * s.s1) / m_int);
      logdet = std::log(m_int);
    } else {
      if (!sc.tau_u) return tl_core::validation_error("tau_u must be provided for InterceptSlope");
      m11 = 1.0 / ta2 + a * g.n_obs;
      m12 = a * g.sum_z;
      m22 = 1.0 / tu2 + a * g.sum_z2;
      det = m11 * m22 - m12 * m12;
      // When z is constant within a group the data part of det cancels, and only the terms with
      // 1/τ² keep it positive. Rounding can lose those, so a determinant that is zero, negative or
      // not finite stops the evaluation before the log and the divisions.
      if (!tl_support::positive_finite(det)) return tl_core::validation_error("invalid mixed-model determinant");
      logdet = std::log(det);
      const double b1 = a * s.s1;
      const double b2 = a * s.sze;
      q = b1 * ((b1 * m22 - b2 * m12) / det) + b2 * ((b2 * m11 - b1 * m12) / det);
    }
    // Uses log det V = n·log σ² + log det D + log det M and eᵀV⁻¹e = a·s2 − q, leaving out the
    // constant in 2π. For residuals {1, 2} and σ = τα = 1 without a slope: s1 = 3, s2 = 5, M = 3,
    // q = 3, and the group adds 0.5·(2 + log 3) ≈ 1.55.
    total += 0.5 * ((a * s.s2 - q) + log_tu2 + log_ta2 + g.n_obs * log_s2 + logdet);

    if (use_reml_) reml_add_group(gi, {m_int, m11, m12, m22, det}, a, ws.group.data(), amat, nullptr, nullptr);
  }
  if (!use_reml_) return total;

  // ½·log det A by a row-by-row Cholesky factorisation with an explicit pivot floor.
  ensure(ws.l, k * k);
  double* l = ws.l.data();
  double half_logdet = 0.0;
  if (!cholesky(amat, l, k)) return tl_core::computation_error(kNotPositiveDefinite);
  // The sum is the whole log det A, since each diagonal entry of the factor counts twice; the half
  // is applied in the return.
  for (std::size_t i = 0; i < k; ++i) half_logdet += 2.0 * std::log(l[i * k + i]);
  return total + 0.5 * half_logdet;
}

// Takes the scales themselves, not their logs, and tau_u comes before sigma in the argument list.
// The coefficient count is checked here because group_sums reads beta without a check.
Result<double> LmmMarginalModel::nll_internal(std::span<const double> beta, std::optional<double> tau_u, double sigma,
                                              double tau_alpha) const {
  if (beta.size() != n_coef()) {
    return tl_core::validation_error("expected " + std::to_string(n_coef()) + " coefficients, got " +
                                     std::to_string(beta.size()));
  }
  Scratch& ws = scratch();
  ensure(ws.sums, n_groups());
  const std::span<Sums> sums(ws.sums.data(), n_groups());
  group_sums(beta, sums);
  return criterion(sums, Scales{sigma, tau_alpha, tau_u});
}

// Subtracts XᵀV⁻¹e from grad, which the caller must have zeroed. REML needs no extra term here, as
// log det XᵀV⁻¹X does not depend on β.
Status LmmMarginalModel::beta_gradient(std::span<const double> beta, std::span<const Sums> sums, const Scales& sc,
                                       std::span<double> grad) const {
  const double a = 1.0 / (sc.sigma * sc.sigma);
  const double ta2 = sc.tau_alpha * sc.tau_alpha;
  const bool slope = slope_.has_value();
  const GroupedData& d = *data_;
  const std::size_t p = p_;
  for (std::size_t gi = 0; gi < d.groups.size(); ++gi) {
    const GroupData& g = d.groups[gi];
    if (g.end == g.begin) continue;
    const Sums& s = sums[gi];
    double c1 = 0.0;
    double c2 = 0.0;
    if (!slope) {
      c1 = a * s.s1 / (1.0 / ta2 + a * g.n_obs);
    } else {
      if (!sc.tau_u) return tl_core::validation_error("tau_u must be provided for InterceptSlope");
      const double tu2 = *sc.tau_u * *sc.tau_u;
      const double m11 = 1.0 / ta2 + a * g.n_obs;
      const double m12 = a * g.sum_z;
      const double m22 = 1.0 / tu2 + a * g.sum_z2;
      const double det = m11 * m22 - m12 * m12;
      if (!tl_support::positive_finite(det)) return tl_core::validation_error("invalid mixed-model determinant");
      c1 = (a * s.s1 * m22 - a * s.sze * m12) / det;
      c2 = (a * s.sze * m11 - a * s.s1 * m12) / det;
    }
    for (std::size_t r = g.begin; r < g.end; ++r) {
      const double* row = d.x.data() + r * p;
      const double e = d.y[r] - eta_row(row, p, beta, include_intercept_);
      const double z = slope ? row[*slope_] : 0.0;
      // The row's entry of V_g⁻¹ e_g.
      const double w = a * e - a * (c1 + c2 * z);
      std::size_t j = 0;
      if (include_intercept_) grad[j++] -= w;
      for (std::size_t c = 0; c < p; ++c) grad[j + c] -= w * row[c];
    }
  }
  return {};
}

// The derivatives of the criterion in log σ, log τα and log τu. Per group, with M = D⁻¹ + a·ZᵀZ
// (a = 1/σ², D = diag(τα², τu²)) and w = M⁻¹·a·Zᵀe the random effects' posterior means:
//   ∂/∂log τα = (1 − (M⁻¹)₁₁/τα²) − w₁²/τα²,  the same for τu with (M⁻¹)₂₂ and w₂,
//   ∂/∂log σ  = n − eᵀV⁻¹e − Σ of the two terms of each random effect except its 1,
// since V's scale grows with all three. Under REML, with A = Σ XᵀV⁻¹X and h = a·XᵀZ·M⁻¹e₁ (e₂
// for the slope), ∂A/∂log τα = −2·Σ h hᵀ/τα², and ∂A/∂log σ = −2A minus the two others.
Status LmmMarginalModel::scale_gradient(std::span<const Sums> sums, const Scales& sc, std::span<double> out) const {
  TL_TRY_VOID(tl_core::check_positive_finite({}, "sigma_y", sc.sigma));
  TL_TRY_VOID(tl_core::check_positive_finite({}, "tau_alpha", sc.tau_alpha));
  if (sc.tau_u) TL_TRY_VOID(tl_core::check_positive_finite({}, "tau_u", *sc.tau_u));
  const bool slope = slope_.has_value();
  if (slope && !sc.tau_u) return tl_core::validation_error("tau_u must be provided for InterceptSlope");
  const double a = 1.0 / (sc.sigma * sc.sigma);
  const double ta2 = sc.tau_alpha * sc.tau_alpha;
  const double tu2 = sc.tau_u ? *sc.tau_u * *sc.tau_u : 0.0;

  const GroupedData& d = *data_;
  const std::size_t k = n_coef();
  Scratch& ws = scratch();
  double* amat = nullptr;
  double* h1 = nullptr;
  double* h2 = nullptr;
  if (use_reml_ && k > n_) return tl_core::computation_error(kNotPositiveDefinite);
  if (use_reml_) {
    ensure(ws.a, k * k);
    ensure(ws.h, 2 * k * k);
    amat = ws.a.data();
    h1 = ws.h.data();
    h2 = h1 + k * k;
    std::fill_n(amat, k * k, 0.0);
    // h2 is zeroed even without a slope, because reml_add_group adds to these matrices and does
    // not set them.
    std::fill_n(h1, 2 * k * k, 0.0);
    if (!reml_sums_) ensure(ws.group, k * k + 2 * k);
  }

  double g_sigma = 0.0;
  double g_alpha = 0.0;
  double g_u = 0.0;
  for (std::size_t gi = 0; gi < d.groups.size(); ++gi) {
    const GroupData& g = d.groups[gi];
    if (g.end == g.begin) continue;
    const Sums& s = sums[gi];
    const double b1 = a * s.s1;
    // 1 − (M⁻¹)ᵢᵢ/τᵢ² in the forms that keep their digits when a variance is small.
    double keep_alpha = 0.0;
    double keep_u = 0.0;
    double w1 = 0.0;
    double w2 = 0.0;
    double m_int = 0.0, m11 = 0.0, m12 = 0.0, m22 = 0.0, det = 0.0;
    if (!slope) {
      m_int = 1.0 / ta2 + a * g.n_obs;
      w1 = b1 / m_int;
      keep_alpha = a * g.n_obs / m_int;
    } else {
      m11 = 1.0 / ta2 + a * g.n_obs;
      m12 = a * g.sum_z;
      m22 = 1.0 / tu2 + a * g.sum_z2;
      det = m11 * m22 - m12 * m12;
      if (!tl_support::positive_finite(det)) return tl_core::validation_error("invalid mixed-model determinant");
      const double b2 = a * s.sze;
      w1 = (b1 * m22 - b2 * m12) / det;
      w2 = (b2 * m11 - b1 * m12) / det;
      keep_alpha = (a * g.n_obs * m22 - m12 * m12) / det;
      keep_u = (a * g.sum_z2 * m11 - m12 * m12) / det;
    }
    // Without a slope w2 stays 0, so the second product drops out. For residuals {1, 2} and σ = τα
    // = 1: w1 = 1, quad = 5 − 3 = 2, keep_alpha = 2/3 and pen_alpha = 1, so log σ gains 2 − 2/3 −
    // 2 + 1 = 1/3 and log τα gains −1/3.
    const double quad = a * s.s2 - (b1 * w1 + a * s.sze * w2);
    const double pen_alpha = w1 * w1 / ta2;
    const double pen_u = slope ? w2 * w2 / tu2 : 0.0;
    g_sigma += g.n_obs - keep_alpha - keep_u - quad + pen_alpha + pen_u;
    g_alpha += keep_alpha - pen_alpha;
    g_u += keep_u - pen_u;

    if (use_reml_) reml_add_group(gi, {m_int, m11, m12, m22, det}, a, ws.group.data(), amat, h1, h2);
  }

  if (use_reml_) {
    // tr(A⁻¹H) = Σᵢ rᵢᵀ H rᵢ over the rows rᵢ of L⁻¹, A = L Lᵀ.
    ensure(ws.l, k * k);
    ensure(ws.linv, k * k);
    double* l = ws.l.data();
    double* li = ws.linv.data();
    if (!cholesky(amat, l, k)) return tl_core::computation_error(kNotPositiveDefinite);
    // Inverts L column by column. Only the lower triangle of li is written, so the trace below
    // stops at m <= i and never meets old values above the diagonal.
    for (std::size_t j = 0; j < k; ++j) {
      li[j * k + j] = 1.0 / l[j * k + j];
      for (std::size_t i = j + 1; i < k; ++i) {
        double t = 0.0;
        for (std::size_t m = j; m < i; ++m) t += l[i * k + m] * li[m * k + j];
        li[i * k + j] = -t / l[i * k + i];
      }
    }
    double t1 = 0.0;
    double t2 = 0.0;
    for (std::size_t i = 0; i < k; ++i) {
      const double* r = li + i * k;
      for (std::size_t j = 0; j <= i; ++j) {
        double v1 = 0.0;
        double v2 = 0.0;
        for (std::size_t m = 0; m <= i; ++m) {
          v1 += h1[j * k + m] * r[m];
          if (slope) v2 += h2[j * k + m] * r[m];
        }
        t1 += r[j] * v1;
        t2 += r[j] * v2;
      }
    }
    const double d_alpha = t1 / ta2;
    const double d_u = slope ? t2 / tu2 : 0.0;
    // The −2A part of ∂A/∂log σ gives ½·tr(A⁻¹·(−2A)) = −k. The other two parts enter with the
    // opposite sign to their own entries, which is why d_alpha and d_u are added here and
    // subtracted below.
    g_sigma += d_alpha + d_u - static_cast<double>(k);
    g_alpha -= d_alpha;
    g_u -= d_u;
  }
  // The order log σ, log τα, log τu matches the tail of the parameter vector; out must have room
  // for a third entry when there is a slope.
  out[0] = g_sigma;
  out[1] = g_alpha;
  if (slope) out[2] = g_u;
  return {};
}

// An empty grad asks for the value alone, and want_value = false skips criterion and returns 0. On
// an error grad may be partly filled, so it is to be used only when the status is good.
Result<double> LmmMarginalModel::value_and_gradient(std::span<const double> params, std::span<double> grad,
                                                    bool want_value) const {
  Scales sc;
  TL_TRY_VOID(unpack(params, sc));
  const std::size_t k = n_coef();
  const std::span<const double> beta = params.first(k);
  Scratch& ws = scratch();
  ensure(ws.sums, n_groups());
  const std::span<Sums> sums(ws.sums.data(), n_groups());
  // The residual sums depend on β only: one pass serves the value and the whole gradient.
  group_sums(beta, sums);
  double value = 0.0;
  if (want_value) value = TL_TRY(criterion(sums, sc));
  if (grad.empty()) return value;

  // beta_gradient accumulates row by row into grad, so whatever the caller left there has to go
  // first.
  std::fill(grad.begin(), grad.end(), 0.0);
  TL_TRY_VOID(beta_gradient(beta, sums, sc, grad));
  TL_TRY_VOID(scale_gradient(sums, sc, grad.subspan(k)));
  return value;
}

Result<double> LmmMarginalModel::nll(std::span<const double> params) const {
  return value_and_gradient(params, {}, true);
}

Status LmmMarginalModel::grad_nll(std::span<const double> params, std::span<double> grad) const {
  // Checked before the call because an empty span would otherwise be read as a request for the
  // value only and leave the gradient unwritten.
  TL_TRY_VOID(tl_core::check_gradient_length({}, grad.size(), dim()));
  TL_TRY_VOID(value_and_gradient(params, grad, false));
  return {};
}

// The prepared object is ignored: the grouped rows and the REML sums already live in the model.
// Value and gradient come from a single pass for the residual sums, which is cheaper than calling
// nll and grad_nll in turn.
Result<double> LmmMarginalModel::nll_grad_prepared(const tl_core::DefaultPrepared<LmmMarginalModel>&,
                                                   std::span<const double> params, std::span<double> grad) const {
  TL_TRY_VOID(tl_core::check_gradient_length({}, grad.size(), dim()));
  return value_and_gradient(params, grad, true);
}

}  // namespace tl_inference::lmm
