/*
 * Validates a triangle of cumulative claims, completes it with volume-weighted development
 * factors, and puts standard errors and intervals on the resulting reserves.
 * ClaimsTriangle::create fixes the shape and signs that the later indexing and divisions depend
 * on. mack_chain_ladder runs chain_ladder first and reuses its factors and projections; it then
 * estimates a variance per development period, sums these into an error per origin, and adds
 * covariances between origins for the total.
 */
#include "inference/risk/chain_ladder.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "support/numtext.hpp"
#include "support/special.hpp"

namespace tl_inference::chain_ladder {

namespace {

std::string idx(std::size_t i) { return std::to_string(i); }

}  // namespace

Result<ClaimsTriangle> ClaimsTriangle::create(std::vector<std::vector<double>> rows) {
  const std::size_t n = rows.size();
  if (n == 0) return tl_core::validation_error("triangle must have at least 1 origin period");
  for (std::size_t i = 0; i < n; ++i) {
    const auto& row = rows[i];
    // For n = 3 the rows must have 3, 2 and 1 values. No row is empty, which back() and row[k - 1]
    // rely on later.
    if (row.size() != n - i) {
      return tl_core::validation_error("row " + idx(i) + " has " + idx(row.size()) + " elements, expected " +
                                       idx(n - i) + " (upper-left triangle)");
    }
    for (std::size_t j = 0; j < row.size(); ++j) {
      const double v = row[j];
      if (!std::isfinite(v)) return tl_core::validation_error("triangle[" + idx(i) + "][" + idx(j) + "] is not finite");
      if (v < 0.0) {
        return tl_core::validation_error("triangle[" + idx(i) + "][" + idx(j) + "] = " + tl_support::fmt_float(v) +
                                         " is negative (cumulative claims must be >= 0)");
      }
    }
  }
  ClaimsTriangle t;
  t.rows_ = std::move(rows);
  t.n_origins_ = n;
  return t;
}

Result<ChainLadderResult> chain_ladder(const ClaimsTriangle& triangle) {
  const auto& c = triangle.rows();
  const std::size_t n = triangle.n_origins();
  if (n < 2) return tl_core::validation_error("need at least 2 origin periods for chain ladder");

  ChainLadderResult r;
  r.development_factors.resize(n - 1);
  for (std::size_t j = 0; j + 1 < n; ++j) {
    double num = 0.0;
    double den = 0.0;
    // Stops at the last row that reaches period j + 1: for n = 4 and j = 1, rows 0 and 1 count.
    for (std::size_t i = 0; i + 2 + j <= n; ++i) {
      num += c[i][j + 1];
      den += c[i][j];
    }
    if (den <= 0.0) return tl_core::computation_error("development factor f_" + idx(j) + " has zero denominator");
    r.development_factors[j] = num / den;
  }

  r.cumulative_factors.assign(n, 1.0);
  for (std::size_t j = n - 1; j-- > 0;)
    r.cumulative_factors[j] = r.cumulative_factors[j + 1] * r.development_factors[j];

  r.origins.reserve(n);
  r.projected.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    std::vector<double> row = c[i];
    row.reserve(n);
    // Each projected value feeds the next: for n = 3, origin 2 starts as {c}, then gains c·f_0 and
    // c·f_0·f_1. Origin 0 is complete and skips the loop, so its reserve is 0.
    for (std::size_t k = n - i; k < n; ++k) row.push_back(row[k - 1] * r.development_factors[k - 1]);
    ChainLadderOrigin o;
    o.origin = i;
    o.latest = c[i].back();
    o.ultimate = row.back();
    o.ibnr = o.ultimate - o.latest;
    r.total_ibnr += o.ibnr;
    r.origins.push_back(o);
    r.projected.push_back(std::move(row));
  }
  return r;
}

namespace {

// s1 belongs to the nearer period: s1 = 2 and s2 = 8 give min(0.5, 2, 8) = 0.5. Callers check that
// s2 is positive before this divides by it.
double extrapolated_sigma_sq(double s1, double s2) { return std::min({s1 * s1 / s2, s1, s2}); }

}  // namespace

Result<MackResult> mack_chain_ladder(const ClaimsTriangle& triangle, double conf_level) {
  const std::size_t n = triangle.n_origins();
  if (n < 3) return tl_core::validation_error("Mack method needs at least 3 origin periods");
  // The negated form also refuses NaN.
  if (!(conf_level > 0.0 && conf_level < 1.0)) return tl_core::validation_error("conf_level must be in (0, 1)");
  ChainLadderResult cl = TL_TRY(chain_ladder(triangle));
  const auto& c = triangle.rows();
  const auto& f = cl.development_factors;

  // Variance parameter per development period over the rows linking j to j + 1.
  std::vector<double> s2(n - 1, 0.0);
  for (std::size_t j = 0; j + 1 < n; ++j) {
    double sum = 0.0;
    std::size_t k = 0;
    for (std::size_t i = 0; i + 2 + j <= n; ++i) {
      const double cij = c[i][j];
      // A zero claim has no ratio to its next value; skipping it also keeps it out of the divisor
      // k - 1.
      if (!(cij > 0.0)) continue;
      const double d = c[i][j + 1] / cij - f[j];
      sum += cij * d * d;
      ++k;
    }
    if (k >= 2) {
      s2[j] = sum / static_cast<double>(k - 1);
    } else if (k == 1) {
      // One usable ratio gives no estimate of spread. The last period, linked by row 0 alone,
      // lands here, so its variance comes from the periods before it.
      if (j == 0) {
        s2[0] = std::max(sum, 1e-30);
      } else if (j == 1) {
        s2[1] = s2[0];
      } else {
        s2[j] = (s2[j - 1] > 0.0 && s2[j - 2] > 0.0) ? extrapolated_sigma_sq(s2[j - 1], s2[j - 2]) : s2[j - 1];
      }
    }
  }
  if (n >= 4 && s2[n - 2] == 0.0 && s2[n - 3] > 0.0 && s2[n - 4] > 0.0)
    s2[n - 2] = extrapolated_sigma_sq(s2[n - 3], s2[n - 4]);

  // Two-sided: conf_level 0.95 asks for the quantile at 0.975.
  const double z = tl_support::special::as_normal_quantile((1.0 - conf_level) * (-0.5) + 1.0);

  // The denominator of f_k: the rows 0 … n − 2 − k, which reach period k + 1.
  std::vector<double> s(n - 1, 0.0);
  for (std::size_t k = 0; k + 1 < n; ++k)
    for (std::size_t i = 0; i + 2 + k <= n; ++i) s[k] += c[i][k];

  MackResult r;
  r.origins.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const ChainLadderOrigin& o = cl.origins[i];
    MackOrigin m{o.origin, o.latest, o.ultimate, o.ibnr, 0.0, 0.0, o.ibnr, o.ibnr};
    // A reserve of practically zero keeps the defaults, a zero error and a one-point interval,
    // which also spares cv a division by zero.
    if (std::fabs(o.ibnr) >= 1e-15) {
      const auto& proj = cl.projected[i];
      double a = 0.0;
      for (std::size_t k = n - 1 - i; k + 1 < n; ++k) {
        if (std::fabs(f[k]) < 1e-30 || proj[k] <= 0.0) continue;
        // 1 / proj[k] carries the random variation of the claims themselves, 1 / s[k] the
        // uncertainty of the estimated f_k.
        a += s2[k] / (f[k] * f[k]) * (1.0 / proj[k] + (s[k] > 0.0 ? 1.0 / s[k] : 0.0));
      }
      m.se = std::sqrt(o.ultimate * o.ultimate * a);
      m.cv = m.se / std::fabs(o.ibnr);
      // A zero se keeps the interval on the reserve even where z is infinite.
      const double half = m.se > 0.0 ? z * m.se : 0.0;
      m.pi_lower = std::max(o.ibnr - half, 0.0);
      m.pi_upper = o.ibnr + half;
    }
    r.total_ibnr += o.ibnr;
    r.origins.push_back(m);
  }

  double t = 0.0;
  for (const auto& m : r.origins) t += m.se * m.se;
  for (std::size_t i = 1; i < n; ++i) {
    for (std::size_t j = i + 1; j < n; ++j) {
      double cov = 0.0;
      // Origins share the estimated factors, so only the 1 / s[k] part enters, over the periods
      // both still project. The older origin i sets the start: n = 4, i = 1, j = 2 leaves just k =
      // 2.
      for (std::size_t k = n - 1 - i; k + 1 < n; ++k) {
        if (std::fabs(f[k]) < 1e-30 || s[k] <= 0.0) continue;
        cov += s2[k] / (f[k] * f[k] * s[k]);
      }
      t += 2.0 * cl.origins[i].ultimate * cl.origins[j].ultimate * cov;
    }
  }
  r.total_se = std::sqrt(std::max(t, 0.0));
  // f refers to this vector, so the move has to follow its last use.
  r.development_factors = std::move(cl.development_factors);
  r.sigma_sq = std::move(s2);
  r.conf_level = conf_level;
  return r;
}

}  // namespace tl_inference::chain_ladder
