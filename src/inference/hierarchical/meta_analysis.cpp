/*
 * Pools per-study estimates into one effect with a z test, heterogeneity statistics and forest
 * rows. Both entry points validate first, since the later arithmetic divides by se², by k − 1 and
 * by weight sums. They then run the same inverse-variance pass, which yields the weights, the
 * pooled mean and Q. The fixed method pools with those weights directly, while the random method
 * turns Q into a between-study variance and reweights before pooling. Everything is computed from
 * the arguments, with no state kept between calls.
 */
#include "inference/hierarchical/meta_analysis.hpp"

#include <cmath>
#include <limits>
#include <numbers>

#include "support/special.hpp"

namespace tl_inference::meta_analysis {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// Standard normal quantile at (conf_level + 1)/2; +inf once 2a rounds to 2.
double critical_value(double conf_level) {
  // At conf_level 0.95, a is 0.975 and erfc_inv(1.95) is about −1.386, so the result is about
  // 1.96.
  const double a = (conf_level + 1.0) * 0.5;
  if (2.0 * a >= 2.0) return kInf;
  return -std::numbers::sqrt2 * tl_support::special::erfc_inv(2.0 * a);
}

double phi(double x) { return 0.5 * tl_support::special::erfc(-x / std::numbers::sqrt2); }

// 2·(1 − Φ(|z|)) as written: exactly 0 once Φ(|z|) rounds to 1.
double two_sided_p(double z) {
  if (std::isnan(z)) return std::numeric_limits<double>::quiet_NaN();
  const double cdf = std::isinf(z) ? 1.0 : phi(std::fabs(z));
  return 2.0 * (1.0 - cdf);
}

// Weights stay in study order, because pooled and build_forest pair them with the studies by
// index.
struct FixedPass {
  std::vector<double> w;
  double sum_w = 0.0;
  double sum_w2 = 0.0;
  double theta = 0.0;
  double q = 0.0;
};

FixedPass fixed_pass(const std::vector<StudyEffect>& studies) {
  FixedPass f;
  f.w.reserve(studies.size());
  double swy = 0.0;
  for (const StudyEffect& s : studies) {
    const double w = 1.0 / (s.se * s.se);
    f.w.push_back(w);
    f.sum_w += w;
    f.sum_w2 += w * w;
    swy += w * s.estimate;
  }
  // The mean must be complete before Q is summed, hence the second loop over the studies.
  f.theta = swy / f.sum_w;
  for (std::size_t i = 0; i < studies.size(); ++i) {
    const double d = studies[i].estimate - f.theta;
    f.q += f.w[i] * d * d;
  }
  return f;
}

// Needs k ≥ 2: k − 1 is unsigned and also serves as a divisor below.
Heterogeneity heterogeneity(double q, std::size_t k) {
  Heterogeneity h;
  h.q = q;
  h.df = static_cast<std::uint64_t>(k - 1);
  const double df = static_cast<double>(h.df);
  if (q == kInf) {
    // The incomplete gamma is defined for finite arguments only: take its limit.
    h.p_value = 0.0;
    h.i_squared = 100.0;
  } else {
    // Upper tail of a chi-square with df degrees of freedom, through the regularized lower
    // incomplete gamma P(df/2, q/2).
    h.p_value = q > 0.0 ? 1.0 - tl_support::special::gamma_p(df / 2.0, q / 2.0) : 1.0;
    // The share of Q beyond its expectation df: q = 8 with df = 1 gives 87.5, and q ≤ df gives 0.
    h.i_squared = q > df ? 100.0 * (q - df) / q : 0.0;
  }
  h.h_squared = q / df;
  return h;
}

MetaAnalysisResult pooled(const std::vector<StudyEffect>& studies, const std::vector<double>& weights,
                          double conf_level, double z_crit, const char* method, const Heterogeneity& het) {
  double sw = 0.0;
  double swy = 0.0;
  for (std::size_t i = 0; i < studies.size(); ++i) {
    sw += weights[i];
    swy += weights[i] * studies[i].estimate;
  }
  MetaAnalysisResult r;
  r.estimate = swy / sw;
  // The weights are inverse variances, so the variance of the pooled mean is 1/sw.
  r.se = std::sqrt(1.0 / sw);
  r.z = r.estimate / r.se;
  r.p_value = two_sided_p(r.z);
  r.ci_lower = r.estimate - z_crit * r.se;
  r.ci_upper = r.estimate + z_crit * r.se;
  r.method = method;
  r.conf_level = conf_level;
  r.k = studies.size();
  r.heterogeneity = het;
  r.forest = build_forest(studies, weights, sw, z_crit);
  return r;
}

}  // namespace

Status validate_inputs(const std::vector<StudyEffect>& studies, double conf_level) {
  if (studies.size() < 2) return tl_core::validation_error("meta-analysis requires at least 2 studies");
  if (!(conf_level > 0.0 && conf_level < 1.0)) return tl_core::validation_error("conf_level must be in (0, 1)");
  for (std::size_t i = 0; i < studies.size(); ++i) {
    if (!std::isfinite(studies[i].estimate)) {
      return tl_core::validation_error("study " + std::to_string(i) + ": estimate must be finite");
    }
    // Written as a negated conjunction so that a NaN se is refused too.
    if (!(std::isfinite(studies[i].se) && studies[i].se > 0.0)) {
      return tl_core::validation_error("study " + std::to_string(i) + ": se must be positive and finite");
    }
  }
  return {};
}

std::vector<ForestRow> build_forest(const std::vector<StudyEffect>& studies, const std::vector<double>& weights,
                                    double total, double z_crit) {
  std::vector<ForestRow> rows;
  rows.reserve(studies.size());
  for (std::size_t i = 0; i < studies.size(); ++i) {
    const StudyEffect& s = studies[i];
    rows.push_back(ForestRow{s.label, s.estimate, s.se, s.estimate - z_crit * s.se, s.estimate + z_crit * s.se,
                             weights[i] / total});
  }
  return rows;
}

Result<MetaAnalysisResult> meta_fixed(const std::vector<StudyEffect>& studies, double conf_level) {
  TL_TRY_VOID(validate_inputs(studies, conf_level));
  const double z_crit = critical_value(conf_level);
  const FixedPass f = fixed_pass(studies);
  Heterogeneity het = heterogeneity(f.q, studies.size());
  het.tau_squared = 0.0;
  return pooled(studies, f.w, conf_level, z_crit, "fixed", het);
}

Result<MetaAnalysisResult> meta_random(const std::vector<StudyEffect>& studies, double conf_level) {
  TL_TRY_VOID(validate_inputs(studies, conf_level));
  const double z_crit = critical_value(conf_level);
  const FixedPass f = fixed_pass(studies);
  const double df = static_cast<double>(studies.size() - 1);
  // Moment estimate of the between-study variance. Estimates 0 and 4 with se 1 give theta 2, Q 8
  // and df 1, so the quotient is (8 − 1)/(2 − 2/2) = 7. Each new weight is then 1/8, and the
  // pooled se grows from about 0.71 to 2.
  const double quotient = (f.q - df) / (f.sum_w - f.sum_w2 / f.sum_w);
  // The maximum ignores a NaN quotient.
  const double tau2 = quotient > 0.0 ? quotient : 0.0;
  std::vector<double> w;
  w.reserve(studies.size());
  for (const StudyEffect& s : studies) w.push_back(1.0 / (tau2 + s.se * s.se));
  // Q keeps the fixed-effect weights here as well; only the pooling uses the new ones.
  Heterogeneity het = heterogeneity(f.q, studies.size());
  het.tau_squared = tau2;
  return pooled(studies, w, conf_level, z_crit, "random", het);
}

}  // namespace tl_inference::meta_analysis
