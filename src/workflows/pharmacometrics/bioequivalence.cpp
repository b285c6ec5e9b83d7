/*
 * Turns log-scale observations into a bioequivalence verdict. average_be checks the data and the
 * limits, then hands the rows to the estimator of the configured design. Each estimator reduces
 * them to a log-scale difference, its standard error and degrees of freedom, and tost_from_pe_se
 * turns those three numbers into t statistics, p-values, a confidence interval and the conclusion.
 * The estimators index the vectors in step and take every treatment other than 1 as Reference, so
 * they depend on the checks having run first.
 */
#include "workflows/pharmacometrics/bioequivalence.hpp"

#include <cmath>
#include <map>
#include <string>

#include "core/checks.hpp"
#include "support/special.hpp"

namespace tl_inference::bioequivalence {
namespace {

using tl_core::non_finite_error;
using tl_core::Result;
using tl_core::validation_error;

struct Estimate {
  double pe;
  double se;
  double df;
};

// Mean, standard error of the mean and n - 1 of within-subject contrasts.
Estimate paired_estimate(const std::vector<double>& d) {
  const double n = static_cast<double>(d.size());
  double mean = 0.0;
  for (double x : d) mean += x;
  mean /= n;
  double ss = 0.0;
  for (double x : d) ss += (x - mean) * (x - mean);
  // A single contrast gives 0/0 = NaN here; the error surfaces later, when tost_from_pe_se refuses
  // the standard error.
  const double s2 = ss / (n - 1.0);
  return {mean, std::sqrt(s2 / n), n - 1.0};
}

Result<Estimate> crossover_2x2(const BeData& data) {
  struct Slots {
    std::optional<double> test;
    std::optional<double> ref;
  };
  // Ordered by subject number, so the error below names the lowest-numbered incomplete subject,
  // whatever the row order.
  std::map<std::uint64_t, Slots> by_subject;
  for (std::size_t i = 0; i < data.subject.size(); ++i) {
    // A second row with the same subject and treatment overwrites the first, so the last one in
    // input order counts.
    Slots& s = by_subject[data.subject[i]];
    (data.treatment[i] == 1 ? s.test : s.ref) = data.log_value[i];
  }
  std::vector<double> d;
  d.reserve(by_subject.size());
  for (const auto& [subject, s] : by_subject) {
    if (!s.test || !s.ref)
      return validation_error("subject " + std::to_string(subject) +
                              " does not have both Test and Reference observations");
    d.push_back(*s.test - *s.ref);
  }
  return paired_estimate(d);
}

// Averages the replicates of each treatment within a subject before taking the difference, so a
// subject weighs the same however many rows it has.
Result<Estimate> crossover_3x3(const BeData& data) {
  struct Sums {
    double test = 0.0, ref = 0.0;
    std::size_t n_test = 0, n_ref = 0;
  };
  std::map<std::uint64_t, Sums> by_subject;
  for (std::size_t i = 0; i < data.subject.size(); ++i) {
    Sums& s = by_subject[data.subject[i]];
    if (data.treatment[i] == 1) {
      s.test += data.log_value[i];
      ++s.n_test;
    } else {
      s.ref += data.log_value[i];
      ++s.n_ref;
    }
  }
  std::vector<double> c;
  for (const auto& [subject, s] : by_subject) {
    // A subject without Test rows is left out, while one with Test but no Reference rows fails the
    // whole analysis.
    if (s.n_test == 0) continue;
    if (s.n_ref == 0)
      return validation_error("subject " + std::to_string(subject) + " has Test but no Reference observations");
    // Test 2.0 with Reference 1.0 and 1.4 gives 2.0 - 1.2 = 0.8.
    c.push_back(s.test / static_cast<double>(s.n_test) - s.ref / static_cast<double>(s.n_ref));
  }
  if (c.empty()) return validation_error("no valid within-subject contrasts for 3x3 design");
  return paired_estimate(c);
}

Result<Estimate> parallel(const BeData& data) {
  std::vector<double> t, r;
  for (std::size_t i = 0; i < data.log_value.size(); ++i) (data.treatment[i] == 1 ? t : r).push_back(data.log_value[i]);
  // Two per group keep nt - 1 and nr - 1 above zero in the divisions below.
  if (t.size() < 2 || r.size() < 2)
    return validation_error("each treatment group must have at least 2 observations in parallel design");
  const auto mean_var = [](const std::vector<double>& v) {
    const double n = static_cast<double>(v.size());
    double m = 0.0;
    for (double x : v) m += x;
    m /= n;
    double ss = 0.0;
    for (double x : v) ss += (x - m) * (x - m);
    return std::pair{m, ss / (n - 1.0)};
  };
  const auto [mt, st2] = mean_var(t);
  const auto [mr, sr2] = mean_var(r);
  const double nt = static_cast<double>(t.size()), nr = static_cast<double>(r.size());
  const double vt = st2 / nt, vr = sr2 / nr;
  // Welch-Satterthwaite degrees of freedom, since the group variances are not pooled. With 11 per
  // group, vt = 0.03 and vr = 0.01 give 0.0016 / (0.00009 + 0.00001) = 16, fewer than the pooled
  // 20.
  const double df = (vt + vr) * (vt + vr) / (vt * vt / (nt - 1.0) + vr * vr / (nr - 1.0));
  return Estimate{mt - mr, std::sqrt(vt + vr), df};
}

}  // namespace

std::optional<BeDesign> parse_design(std::string_view s) {
  if (s == "2x2") return BeDesign::Crossover2x2;
  if (s == "3x3") return BeDesign::Crossover3x3;
  if (s == "parallel") return BeDesign::Parallel;
  return std::nullopt;
}

std::string_view conclusion_name(BeConclusion c) {
  switch (c) {
    case BeConclusion::Bioequivalent:
      return "Bioequivalent";
    case BeConclusion::NotBioequivalent:
      return "NotBioequivalent";
    case BeConclusion::Inconclusive:
      // Leaves the switch so that the final return also covers a value outside the enumerators.
      break;
  }
  return "Inconclusive";
}

tl_core::Result<BeResult> tost_from_pe_se(const BeConfig& config, double pe, double se, double df) {
  // Written as a negated range so that NaN fails too; identical contrasts, with a zero standard
  // error, also stop here.
  if (!(se > 0.0 && se < INFINITY))
    return tl_core::computation_error("standard error is zero or non-finite; cannot perform TOST");
  if (!(df > 0.0 && df < INFINITY)) return tl_core::computation_error("degrees of freedom must be positive and finite");
  namespace sp = tl_support::special;
  BeResult r;
  r.pe_log = pe;
  r.se_log = se;
  r.df = df;
  // Distances of the estimate from each log limit in standard errors; inside the limits t_lower is
  // positive and t_upper negative, and both p-values shrink as these grow in size.
  r.t_lower = (pe - std::log(config.lower)) / se;
  r.t_upper = (pe - std::log(config.upper)) / se;
  // 1 - F(t) as F(-t): the same value without the cancellation in the far tail.
  r.p_lower = sp::student_t_cdf(-r.t_lower, df);
  r.p_upper = sp::student_t_cdf(r.t_upper, df);
  // Using 1 - alpha on each side makes this a 1 - 2 alpha interval, 90% for alpha = 0.05, which is
  // what lets its position against the limits stand for the two one-sided tests.
  const double t_crit = sp::student_t_quantile(1.0 - config.alpha, df);
  r.ci_lower = std::exp(pe - se * t_crit);
  r.ci_upper = std::exp(pe + se * t_crit);
  r.geometric_mean_ratio = std::exp(pe);
  // With limits 0.8 and 1.25, an interval of 0.92 to 1.10 is Bioequivalent, 1.30 to 1.50
  // NotBioequivalent, and 0.75 to 1.10 Inconclusive because it straddles a limit.
  if (config.lower <= r.ci_lower && r.ci_upper <= config.upper)
    r.conclusion = BeConclusion::Bioequivalent;
  else if (r.ci_lower > config.upper || r.ci_upper < config.lower)
    r.conclusion = BeConclusion::NotBioequivalent;
  else
    r.conclusion = BeConclusion::Inconclusive;
  return r;
}

tl_core::Result<BeResult> average_be(const BeData& data, const BeConfig& config) {
  const std::size_t n = data.subject.size();
  if (n == 0) return validation_error("BeData must be non-empty");
  if (data.sequence.size() != n || data.period.size() != n || data.treatment.size() != n || data.log_value.size() != n)
    return validation_error("All BeData vectors must have the same length");
  TL_TRY_VOID(tl_core::check_finite({}, "log_value", data.log_value));
  for (std::uint64_t t : data.treatment)
    if (t > 1) return validation_error("treatment must be 0 (Reference) or 1 (Test)");
  TL_TRY_VOID(tl_core::check_open_interval({}, "alpha", config.alpha, 0.0, 1.0));
  // A positive lower limit is needed for the logarithms taken in the TOST step; NaN limits fail
  // this test as well.
  if (!(config.lower > 0.0 && config.lower < config.upper))
    return validation_error("limits must satisfy 0 < lower < upper");

  Result<Estimate> est = config.design == BeDesign::Crossover2x2   ? crossover_2x2(data)
                         : config.design == BeDesign::Crossover3x3 ? crossover_3x3(data)
                                                                   : parallel(data);
  if (!est) return std::unexpected(std::move(est).error());
  return tost_from_pe_se(config, est->pe, est->se, est->df);
}

}  // namespace tl_inference::bioequivalence
