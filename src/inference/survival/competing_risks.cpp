#include "inference/survival/competing_risks.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "core/checks.hpp"
#include "inference/survival/common.hpp"
#include "support/log.hpp"
#include "support/numeric.hpp"
#include "support/sort.hpp"
#include "support/special.hpp"
#include "support/text.hpp"

namespace tl_inference::competing_risks {

namespace {

using tl_inference::survival::total_order_key;

constexpr const char* kLogTarget = "tl_inference::competing_risks";

Result<void> check_times(std::span<const double> times) {
  TL_TRY_VOID(tl_core::check_nonnegative_finite({}, "times", times));
  return {};
}

// Stable order of the subjects by (time in the total order, class).
template <class ClassOf>
std::vector<std::size_t> sorted_subjects(std::span<const double> times, ClassOf class_of) {
  struct Item {
    std::uint64_t key;
    std::uint32_t cls;
    std::size_t row;
  };
  const std::size_t n = times.size();
  std::vector<Item> items(n);
  for (std::size_t i = 0; i < n; ++i) items[i] = {total_order_key(times[i]), class_of(i), i};
  tl_support::sort::stable_sort(std::span<Item>(items), [](const Item& a, const Item& b) {
    return a.key != b.key ? a.key < b.key : a.cls < b.cls;
  });
  std::vector<std::size_t> order(n);
  for (std::size_t k = 0; k < n; ++k) order[k] = items[k].row;
  return order;
}

void apply_ridge(std::vector<double>& h, std::size_t p) {
  for (std::size_t j = 0; j < p; ++j) {
    double& d = h[j * p + j];
    if (std::fabs(d) < 1e-10) d -= 1e-6;
  }
}

}  // namespace

// ---- invert_sym --------------------------------------------------------------------------

std::vector<double> invert_sym(std::span<const double> a, std::size_t p) {
  const std::size_t w = 2 * p;
  std::vector<double> m(p * w, 0.0);
  for (std::size_t i = 0; i < p; ++i) {
    for (std::size_t j = 0; j < p; ++j) m[i * w + j] = a[i * p + j];
    m[i * w + p + i] = 1.0;
  }
  for (std::size_t c = 0; c < p; ++c) {
    std::size_t pivot = c;
    double best = std::fabs(m[c * w + c]);
    for (std::size_t r = c + 1; r < p; ++r) {
      const double v = std::fabs(m[r * w + c]);
      if (v > best) {
        best = v;
        pivot = r;
      }
    }
    if (best < 1e-30) m[c * w + c] += 1e-6;
    if (pivot != c) {
      for (std::size_t j = 0; j < w; ++j) std::swap(m[c * w + j], m[pivot * w + j]);
    }
    const double piv = m[c * w + c];
    if (!(std::fabs(piv) >= 1e-30)) continue;
    for (std::size_t j = 0; j < w; ++j) m[c * w + j] /= piv;
    for (std::size_t r = 0; r < p; ++r) {
      if (r == c) continue;
      const double f = m[r * w + c];
      for (std::size_t j = 0; j < w; ++j) m[r * w + j] -= f * m[c * w + j];
    }
  }
  std::vector<double> inv(p * p);
  for (std::size_t i = 0; i < p; ++i)
    for (std::size_t j = 0; j < p; ++j) inv[i * p + j] = m[i * w + p + j];
  return inv;
}

// ---- Fine-Gray ---------------------------------------------------------------------------

FgPartialLoglik fg_partial_loglik(std::span<const std::size_t> order, std::span<const double> times,
                                  std::span<const std::uint32_t> events, tl_core::RowMajorView x,
                                  std::span<const double> beta, std::uint32_t target_cause, std::span<const double> g) {
  const std::size_t n = order.size();
  const std::size_t p = x.cols();
  FgPartialLoglik out;
  out.grad_nll.assign(p, 0.0);
  out.hessian.assign(p * p, 0.0);
  std::vector<double> w(n), eta(n);
  bool any_target = false;
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t s = order[k];
    const double* xs = x.data() + s * p;
    double e = 0.0;
    for (std::size_t j = 0; j < p; ++j) e += xs[j] * beta[j];
    eta[k] = e;
    w[k] = std::exp(std::clamp(e, -700.0, 700.0));
    any_target = any_target || events[s] == target_cause;
  }
  if (!any_target) return out;

  double s0 = 0.0, c0 = 0.0;
  std::vector<double> s1(p, 0.0), s2(p * p, 0.0), c1(p, 0.0), c2(p * p, 0.0);
  std::vector<double> u(p, 0.0), m1(p, 0.0);
  for (std::size_t k = 0; k < n; ++k) {
    const double* xs = x.data() + order[k] * p;
    s0 += w[k];
    for (std::size_t a = 0; a < p; ++a) {
      s1[a] += w[k] * xs[a];
      for (std::size_t b = 0; b < p; ++b) s2[a * p + b] += w[k] * xs[a] * xs[b];
    }
  }
  double ll = 0.0;
  std::size_t ptr = 0;
  for (std::size_t e = 0; e < n; ++e) {
    const std::size_t i = order[e];
    if (events[i] != target_cause) continue;
    const double t = times[i];
    for (; ptr < n && times[order[ptr]] < t; ++ptr) {
      const std::size_t j = order[ptr];
      const double* xj = x.data() + j * p;
      const double wj = w[ptr];
      for (std::size_t a = 0; a < p; ++a) {
        s1[a] -= wj * xj[a];
        for (std::size_t b = 0; b < p; ++b) s2[a * p + b] -= wj * xj[a] * xj[b];
      }
      const std::uint32_t code = events[j];
      if (code != 0 && code != target_cause && g[ptr] > 1e-15) {
        const double q = wj / g[ptr];
        c0 += q;
        for (std::size_t a = 0; a < p; ++a) {
          c1[a] += q * xj[a];
          for (std::size_t b = 0; b < p; ++b) c2[a * p + b] += q * xj[a] * xj[b];
        }
      }
      s0 -= wj;
    }
    const double ge = g[e];
    const double d = s0 + ge * c0;
    if (!(d > 0.0)) continue;
    const double* xi = x.data() + i * p;
    for (std::size_t a = 0; a < p; ++a) m1[a] = s1[a] + ge * c1[a];
    ll += eta[e] - std::log(d);
    for (std::size_t a = 0; a < p; ++a) {
      u[a] += xi[a] - m1[a] / d;
      for (std::size_t b = 0; b < p; ++b) {
        const double m2 = s2[a * p + b] + ge * c2[a * p + b];
        out.hessian[a * p + b] -= m2 / d - m1[a] * m1[b] / (d * d);
      }
    }
  }
  for (std::size_t a = 0; a < p; ++a) out.grad_nll[a] = -u[a];
  out.loglik = ll;
  return out;
}

Result<FineGrayResult> fine_gray_fit(std::span<const double> times, std::span<const std::uint32_t> events,
                                     tl_core::RowMajorView x, std::uint32_t target_cause) {
  const std::size_t n = times.size();
  if (n == 0) return tl_core::validation_error("times must be non-empty");
  if (events.size() != n || x.rows() != n) return tl_core::validation_error("times/events/x length mismatch");
  if (target_cause == 0) return tl_core::validation_error("target_cause must be > 0");
  const std::size_t p = x.cols();
  if (p == 0) return tl_core::validation_error("covariates must have at least 1 column");
  for (std::size_t i = 0; i < n; ++i) {
    if (x.row_len(i) != p) {
      return tl_core::validation_error("x row " + std::to_string(i) + " has " + std::to_string(x.row_len(i)) +
                                       " columns, expected " + std::to_string(p));
    }
    if (!survival::all_finite(std::span<const double>(x.row(i), p))) {
      return tl_core::validation_error("x row " + std::to_string(i) + " has non-finite values");
    }
  }
  TL_TRY_VOID(check_times(times));

  // The iteration runs on the centred columns in units of their widths (each divided by its root
  // mean square): its step limit, clamp, ridge and convergence test are then the same for a
  // covariate in any units, and the coefficients and errors are mapped back at the end.
  std::vector<double> xc(x.data(), x.data() + n * p);
  const std::vector<double> widths = tl_support::centre_columns(xc, n, p);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < p; ++j) xc[i * p + j] *= widths[j];
  }
  const tl_core::RowMajorView centred(xc.data(), n, p);

  const std::vector<std::size_t> order = sorted_subjects(times, [&](std::size_t i) -> std::uint32_t {
    return events[i] == target_cause ? 0 : events[i] != 0 ? 1 : 2;
  });

  // Left-limit Kaplan-Meier survival of the censoring distribution per sorted position.
  std::vector<double> g(n);
  {
    double gv = 1.0;
    double r = static_cast<double>(n);
    for (std::size_t k = 0; k < n;) {
      const double t = times[order[k]];
      std::size_t end = k;
      double c = 0.0, d = 0.0;
      for (; end < n && times[order[end]] == t; ++end) {
        g[end] = gv;
        if (events[order[end]] == 0)
          c += 1.0;
        else
          d += 1.0;
      }
      if (c > 0.0 && r > 0.0) gv *= 1.0 - c / r;
      r -= c + d;
      k = end;
    }
  }
  std::uint64_t n_events = 0;
  for (std::uint32_t e : events) n_events += e == target_cause ? 1 : 0;
  if (n_events == 0) return tl_core::validation_error("no events of target_cause observed");

  std::vector<double> beta(p, 0.0);
  double prev_ll = -std::numeric_limits<double>::infinity();
  double reported = prev_ll;
  bool converged = false;
  bool clamped = false;
  bool non_finite = false;
  for (int iter = 1; iter <= 50; ++iter) {
    FgPartialLoglik ev = fg_partial_loglik(order, times, events, centred, beta, target_cause, g);
    const double ll = ev.loglik;
    apply_ridge(ev.hessian, p);
    const std::vector<double> inv = invert_sym(ev.hessian, p);
    std::vector<double> delta(p, 0.0);
    for (std::size_t a = 0; a < p; ++a)
      for (std::size_t b = 0; b < p; ++b) delta[a] += inv[a * p + b] * ev.grad_nll[b];
    double m = 0.0;
    for (double dj : delta) {
      if (!std::isfinite(dj)) break;
      m = std::max(m, std::fabs(dj));
    }
    const double scale = m > 5.0 ? 5.0 / m : 1.0;
    for (std::size_t j = 0; j < p && !non_finite; ++j) {
      if (!std::isfinite(delta[j])) {
        non_finite = true;
        break;
      }
      const double next = beta[j] + scale * delta[j];
      beta[j] = std::clamp(next, -20.0, 20.0);
      clamped = clamped || beta[j] != next;
    }
    if (non_finite) {
      reported = prev_ll;
      break;
    }
    if (scale * m < 1e-9) {
      reported = ll;
      converged = true;
      break;
    }
    prev_ll = ll;
    reported = ll;
  }
  if (non_finite) {
    tl_support::log::warn(kLogTarget, "fine_gray_fit: a non-finite Newton step ended the iteration");
  } else if (!converged) {
    tl_support::log::warn(kLogTarget, "fine_gray_fit: the Newton iteration did not converge in 50 iterations");
  }
  if (clamped) {
    tl_support::log::warn(kLogTarget,
                          "fine_gray_fit: a coefficient was clamped at +-20 (per root mean square of its covariate)");
  }

  FgPartialLoglik fin = fg_partial_loglik(order, times, events, centred, beta, target_cause, g);
  apply_ridge(fin.hessian, p);
  const std::vector<double> inv = invert_sym(fin.hessian, p);
  FineGrayResult res;
  res.coefficients.resize(p);
  res.se.resize(p);
  res.z.resize(p);
  res.p_values.resize(p);
  for (std::size_t j = 0; j < p; ++j) {
    double v = -inv[j * p + j];
    if (!(v > 0.0)) v = 0.0;
    // Back to the covariate's own units; z is the same in either.
    res.coefficients[j] = beta[j] * widths[j];
    res.se[j] = std::sqrt(v) * widths[j];
    if (v > 0.0) {
      res.z[j] = beta[j] / std::sqrt(v);
      res.p_values[j] = tl_support::special::erfc(std::fabs(res.z[j]) / 1.4142135623730951);
    } else {
      res.z[j] = 0.0;
      res.p_values[j] = 1.0;
    }
  }
  res.n = n;
  res.n_events = n_events;
  res.log_likelihood = reported;
  return res;
}

// ---- cumulative incidence ------------------------------------------------------------------

Result<CumulativeIncidenceEstimate> cumulative_incidence(std::span<const double> times,
                                                         std::span<const std::uint32_t> events,
                                                         std::uint32_t target_cause, double conf_level) {
  const std::size_t n = times.size();
  if (n == 0) return tl_core::validation_error("times must be non-empty");
  if (events.size() != n) {
    return tl_core::validation_error("times/events length mismatch: " + std::to_string(n) + " vs " +
                                     std::to_string(events.size()));
  }
  TL_TRY_VOID(check_times(times));
  if (target_cause == 0) return tl_core::validation_error("target_cause must be > 0 (0 = censored)");
  if (!(conf_level > 0.0 && conf_level < 1.0)) return tl_core::validation_error("conf_level must be in (0, 1)");

  const std::vector<std::size_t> order =
      sorted_subjects(times, [&](std::size_t i) -> std::uint32_t { return events[i] != 0 ? 0 : 1; });
  const double z = as_normal_quantile(1.0 - (1.0 - conf_level) / 2.0);

  CumulativeIncidenceEstimate est;
  est.n = n;
  est.target_cause = target_cause;
  // Variance: the delta-method (Aalen) form of Gray 1988. A time t_j with d1 target and d2
  // competing failures among r at risk contributes, at every later target-failure time t,
  //   w1·(S_j- − q·(cif(t) − cif_j))² + w2·(q·(cif(t) − cif_j))²,
  // with q = 1/(1 − d/r), cif_j the value after t_j and w = d·(r − d)/(r²·(r − 1)) per cause
  // (d/r² for a single failure). Expanding the squares in cif(t) leaves three running sums,
  // so each row costs O(1).
  const auto tie_weight = [](double dk, double r) {
    return dk > 1.0 ? dk / (r * r) * (1.0 - (dk - 1.0) / (r - 1.0)) : dk / (r * r);
  };
  double r = static_cast<double>(n);
  double s = 1.0, cif = 0.0, v1 = 0.0, v2 = 0.0, v3 = 0.0;
  for (std::size_t k = 0; k < n;) {
    const double t = times[order[k]];
    double d1 = 0.0, d = 0.0, c = 0.0;
    for (; k < n && times[order[k]] == t; ++k) {
      const std::uint32_t code = events[order[k]];
      if (code == 0) {
        c += 1.0;
      } else {
        d += 1.0;
        if (code == target_cause) d1 += 1.0;
      }
    }
    if (d > 0.0) {
      cif += s * d1 / r;
      // When everyone at risk fails, the incidence stops moving and the q terms vanish.
      const double q = r > d ? r / (r - d) : 0.0;
      const double w1 = s * s * tie_weight(d1, r);
      const double w2 = s * s * tie_weight(d - d1, r);
      const double a = 1.0 + q * cif / s;  // the target term over S_j-, before cif(t)
      const double b = q * cif / s;        // the competing term over S_j-
      const double qs = q / s;
      v1 += w1 * a * a + w2 * b * b;
      v2 += (w1 * a + w2 * b) * qs;
      v3 += (w1 + w2) * qs * qs;
      s *= 1.0 - d / r;
    }
    if (d1 > 0.0) {
      est.n_events += static_cast<std::uint64_t>(d1);
      const double var = std::max(v1 - 2.0 * cif * v2 + cif * cif * v3, 0.0);
      const double se = std::sqrt(var);
      est.points.push_back({t, cif, se, std::max(cif - z * se, 0.0), std::min(cif + z * se, 1.0)});
    }
    r -= c + d;
  }
  return est;
}

// ---- Gray's K-sample test ------------------------------------------------------------------

Result<GrayTestResult> gray_test(std::span<const double> times, std::span<const std::uint32_t> events,
                                 std::span<const std::uint64_t> groups, std::uint32_t target_cause) {
  const std::size_t n = times.size();
  if (n == 0) return tl_core::validation_error("times must be non-empty");
  if (events.size() != n || groups.size() != n) {
    return tl_core::validation_error("times/events/groups length mismatch");
  }
  if (target_cause == 0) return tl_core::validation_error("target_cause must be > 0");
  const std::uint64_t max_label = *std::max_element(groups.begin(), groups.end());
  const unsigned __int128 k_wide = static_cast<unsigned __int128>(max_label) + 1;
  if (k_wide < 2) return tl_core::validation_error("need at least 2 groups");
  if (k_wide > kMaxGrayGroups) {
    return tl_core::validation_error("too many groups: " + tl_support::text::u128_decimal(k_wide) + " (at most " +
                                     std::to_string(kMaxGrayGroups) + ")");
  }
  for (double t : times) {
    if (std::isnan(t)) return tl_core::validation_error("times must not be NaN");
  }
  const auto k = static_cast<std::size_t>(k_wide);
  const std::size_t m = k - 1;  // the score and covariance of groups 0..K-2

  const std::vector<std::size_t> order = sorted_subjects(times, [](std::size_t) -> std::uint32_t { return 0; });
  // The covariance costs K·(K-1)² per time with failures; refuse what would not finish.
  std::size_t failure_times = 0;
  for (std::size_t pos = 0; pos < n;) {
    const double t = times[order[pos]];
    bool failed = false;
    for (; pos < n && times[order[pos]] == t; ++pos) failed = failed || events[order[pos]] != 0;
    failure_times += failed ? 1 : 0;
  }
  const double work =
      static_cast<double>(k) * static_cast<double>(m) * static_cast<double>(m) * static_cast<double>(failure_times);
  if (work > kMaxGrayWork) {
    return tl_core::validation_error("too many groups for the number of failure times: " + std::to_string(k) +
                                     " groups and " + std::to_string(failure_times) + " times");
  }

  // Gray's (1988) test of equal subdistribution hazards, weight 1 (rho = 0). Per group r:
  // y at risk, s and f the all-cause survival and the target's incidence just before the
  // time; h = y/s. The score of group k adds t_k - R_k·D/ΣR with R = y(1 - f)/s. Under the
  // null the incidence F0 is pooled through dF0 = D/Σh, dG = dF0/(1 - F0-). The covariance
  // sums, over groups r and times, w1·a_k·a_k' (w1 = dF0/h_r) and w2·b_k·b_k'
  // (w2 = s_r-²·d2_r/y_r²), with d_kr = h_k(δ_kr - h_r/Σh), c_kr(t) = Σ_{u>t} d_kr·dG,
  // b = β·c and a = d + α·c, β = (1 - F0)/s_r and α = 1 - β (F0 and s_r after the time).
  // Tied failures: d failures at one time whose hazard increment is dL are weighted by the
  // hypergeometric (M - d)/(M - 1) of the risk set M = d/dL they imply. For the competing
  // term that is (y - d2)/(y - 1); for the target term, with the pooled D and the group's null
  // increment dF0/s_r, it is M = Σh·s_r, which is N only while every group has the same s.
  // With C the running sum of d·dG up to and including the time, c = C(end) - C, so running
  // sums per group give the covariance in one pass.
  std::vector<double> y(k, 0.0), surv(k, 1.0), inc(k, 0.0), score(k, 0.0), h(k, 0.0), s_before(k, 1.0);
  for (std::uint64_t gl : groups) y[gl] += 1.0;
  std::vector<double> cum(m * k, 0.0);  // C_kr: row k < m, column r
  std::vector<double> lin(k * m, 0.0);  // per group r: Σ (w1·α·e_k - w2·β²·C_kr), e = d - α·C
  std::vector<double> quad(k, 0.0);     // per group r: Σ (w1·α² + w2·β²)
  std::vector<double> acc(m * m, 0.0);  // Σ (w1·e_k·e_k' + w2·β²·C_kr·C_k'r)
  std::vector<double> e(m, 0.0), cr(m, 0.0);
  std::vector<double> t_g(k, 0.0), o_g(k, 0.0), c_g(k, 0.0);
  std::vector<std::size_t> touched;
  double f0 = 0.0;
  for (std::size_t pos = 0; pos < n;) {
    const double t = times[order[pos]];
    touched.clear();
    double d1 = 0.0, any = 0.0;
    for (; pos < n && times[order[pos]] == t; ++pos) {
      const std::size_t i = order[pos];
      const std::size_t gi = groups[i];
      if (t_g[gi] == 0.0 && o_g[gi] == 0.0 && c_g[gi] == 0.0) touched.push_back(gi);
      const std::uint32_t code = events[i];
      if (code == 0) {
        c_g[gi] += 1.0;
      } else if (code == target_cause) {
        t_g[gi] += 1.0;
        d1 += 1.0;
      } else {
        o_g[gi] += 1.0;
      }
    }
    any = d1;
    for (std::size_t gi : touched) any += o_g[gi];
    if (any > 0.0) {
      double sum_r = 0.0, tr = 0.0;
      for (std::size_t r = 0; r < k; ++r) {
        h[r] = y[r] > 0.0 ? y[r] / surv[r] : 0.0;
        tr += h[r];
        sum_r += h[r] * (1.0 - inc[r]);
      }
      if (d1 > 0.0 && sum_r != 0.0) {
        for (std::size_t r = 0; r < k; ++r) score[r] += t_g[r] - h[r] * (1.0 - inc[r]) * d1 / sum_r;
      }
      const double df0 = tr > 0.0 ? d1 / tr : 0.0;
      const double dg = 1.0 - f0 != 0.0 ? df0 / (1.0 - f0) : 0.0;
      f0 += df0;
      for (std::size_t gi : touched) {
        s_before[gi] = surv[gi];
        if (y[gi] <= 0.0) continue;
        inc[gi] += surv[gi] * t_g[gi] / y[gi];
        surv[gi] *= 1.0 - (t_g[gi] + o_g[gi]) / y[gi];
      }
      for (std::size_t r = 0; r < k; ++r) {
        const double share = tr > 0.0 ? h[r] / tr : 0.0;
        for (std::size_t row = 0; row < m; ++row) {
          const double d = (row == r ? h[row] : 0.0) - h[row] * share;
          cum[row * k + r] += d * dg;
        }
        double w1 = 0.0;
        if (h[r] > 0.0) {
          // D > 1 leaves M > 1 but for rounding; M < D makes the term negative, as in cuminc.
          const double risk = y[r] * tr / h[r];
          w1 = df0 / h[r] * (d1 > 1.0 && risk > 1.0 ? (risk - d1) / (risk - 1.0) : 1.0);
        }
        double w2 = 0.0;
        if (o_g[r] > 0.0) {
          const double d2 = o_g[r];
          const double tie2 = d2 > 1.0 ? 1.0 - (d2 - 1.0) / (y[r] - 1.0) : 1.0;
          w2 = s_before[r] * s_before[r] * d2 / (y[r] * y[r]) * tie2;
        }
        if (w1 == 0.0 && w2 == 0.0) continue;
        const double beta = surv[r] > 0.0 ? (1.0 - f0) / surv[r] : 0.0;
        const double alpha = 1.0 - beta;
        const double wb = w2 * beta * beta;
        for (std::size_t row = 0; row < m; ++row) {
          const double d = (row == r ? h[row] : 0.0) - h[row] * share;
          cr[row] = cum[row * k + r];
          e[row] = d - alpha * cr[row];
          lin[r * m + row] += w1 * alpha * e[row] - wb * cr[row];
        }
        quad[r] += w1 * alpha * alpha + wb;
        for (std::size_t row = 0; row < m; ++row) {
          const double er = w1 * e[row];
          const double cw = wb * cr[row];
          double* out = &acc[row * m];
          for (std::size_t col = 0; col < m; ++col) out[col] += er * e[col] + cw * cr[col];
        }
      }
    }
    for (std::size_t gi : touched) {
      y[gi] -= t_g[gi] + o_g[gi] + c_g[gi];
      t_g[gi] = o_g[gi] = c_g[gi] = 0.0;
    }
  }

  // V = acc + Σ_r [lin_r·C_r(end)ᵀ + C_r(end)·lin_rᵀ + quad_r·C_r(end)·C_r(end)ᵀ].
  std::vector<double> v = std::move(acc);
  for (std::size_t r = 0; r < k; ++r) {
    for (std::size_t row = 0; row < m; ++row) {
      const double ce = cum[row * k + r];
      const double lr = lin[r * m + row];
      for (std::size_t col = 0; col < m; ++col) {
        const double cc = cum[col * k + r];
        v[row * m + col] += lr * cc + ce * lin[r * m + col] + quad[r] * ce * cc;
      }
    }
  }

  GrayTestResult res;
  res.df = m;
  if (m == 1) {
    res.statistic = v[0] > 0.0 ? score[0] * score[0] / v[0] : 0.0;
  } else {
    const std::vector<double> inv = invert_sym(v, m);
    double stat = 0.0;
    for (std::size_t i = 0; i < m; ++i)
      for (std::size_t j = 0; j < m; ++j) stat += score[i] * inv[i * m + j] * score[j];
    res.statistic = stat > 0.0 ? stat : 0.0;
  }
  res.p_value = res.statistic > 0.0
                    ? 1.0 - tl_support::special::gamma_p(static_cast<double>(res.df) / 2.0, res.statistic / 2.0)
                    : 1.0;
  return res;
}

}  // namespace tl_inference::competing_risks
