// The composed density: priors, random-effect terms, then one term per row.
#include <algorithm>
#include <cmath>

#include "core/checks.hpp"
#include "inference/hierarchical/builder.hpp"
#include "support/numtext.hpp"

namespace tl_inference::builder {

namespace {

// Limits the exponent of the Poisson mean: exp(700) is about 1e304 and still fits in a double,
// while exp(710) would overflow to infinity.
constexpr double kEtaClamp = 700.0;

tl_core::Status check_scale(const char* name, double v) { return tl_core::check_positive_finite_shown({}, name, v); }

double sq(double v) { return v * v; }

// Negative log of the log-normal scale prior together with ln σ, and its derivative.
double scale_term(double sigma, double m, double s) {
  // Needs sigma > 0, which callers ensure with check_scale first. For sigma = e, m = 0 and s = 0.5
  // the result is 1 + 1 / 0.5 = 3, and scale_grad gives (1 / e) * (1 + 4), about 1.84.
  const double ls = std::log(sigma);
  return ls + sq(ls - m) / (2.0 * s * s);
}
double scale_grad(double sigma, double m, double s) { return (1.0 / sigma) * (1.0 + (std::log(sigma) - m) / (s * s)); }

// The random-intercept or random-slope block: priors and effect terms.
template <bool kValue, bool kGrad>
tl_core::Result<double> block_prior(const RandomIntercept& b, const char* scale_name, std::span<const double> x,
                                    std::span<double> grad) {
  const double mu = x[b.mean_pos];
  const double sigma = x[b.scale_pos];
  // Must come before the logarithm and the divisions by sigma below.
  TL_TRY_VOID(check_scale(scale_name, sigma));
  const std::size_t ng = static_cast<std::size_t>(b.n_groups);
  const std::span<const double> eff = x.subspan(b.first_effect_pos, ng);
  const NormalPrior& mp = b.mean_prior;
  double v = 0.0;
  if constexpr (kValue) {
    v += sq(mu - mp.mu) / (2.0 * mp.sigma * mp.sigma) + scale_term(sigma, b.logsigma_prior_m, b.logsigma_prior_s);
    double s = 0.0;
    // Non-centred effects are standard normal, so their prior involves neither mu nor sigma; those
    // two reach the effects only through the row predictor.
    if (b.non_centered) {
      for (double z : eff) s += z * z / 2.0;
      v += s;
    } else {
      for (double a : eff) s += sq(a - mu) / (2.0 * sigma * sigma);
      // This term depends on a parameter, so it cannot be dropped as a constant. With mu = 1,
      // sigma = 2 and effects 3 and 1, the squares give 0.5 and the logarithm adds 2 ln 2.
      v += s + static_cast<double>(ng) * std::log(sigma);
    }
  }
  if constexpr (kGrad) {
    // Gradient entries are added to, not assigned, because the row loop contributes to the same
    // slots.
    grad[b.mean_pos] += (mu - mp.mu) / (mp.sigma * mp.sigma);
    grad[b.scale_pos] += scale_grad(sigma, b.logsigma_prior_m, b.logsigma_prior_s);
    if (b.non_centered) {
      for (std::size_t g = 0; g < ng; ++g) grad[b.first_effect_pos + g] += eff[g];
    } else {
      const double s2 = sigma * sigma;
      double sum_d = 0.0;
      double sum_d2 = 0.0;
      for (std::size_t g = 0; g < ng; ++g) {
        const double d = eff[g] - mu;
        grad[b.first_effect_pos + g] += d / s2;
        sum_d += d / s2;
        sum_d2 += d * d;
      }
      // Each effect pulls the mean with the opposite sign of its own gradient. For mu = 1, sigma =
      // 2 and effects 3 and 1, the mean gets -0.5 and the scale 2 / 2 - 4 / 8 = 0.5.
      grad[b.mean_pos] -= sum_d;
      grad[b.scale_pos] += static_cast<double>(ng) / sigma - sum_d2 / (s2 * sigma);
    }
  }
  return v;
}

}  // namespace

Result<ComposedGlmModel::EtaComponents> ComposedGlmModel::eta_components(std::span<const double> params) const {
  // The count is checked before the subspan and params[0] are taken. The returned coefficients are
  // a view into params, so the caller's storage must outlive them.
  TL_TRY_VOID(tl_core::check_parameter_count({}, params.size(), dim_));
  TL_TRY_VOID(tl_core::check_finite({}, "params", params));
  const std::size_t c0 = parts_.include_intercept ? 1 : 0;
  return EtaComponents{params.subspan(c0, parts_.x.p), parts_.include_intercept ? params[0] : 0.0};
}

// One body serves value, gradient or both, so the two cannot drift apart in their predictor; the
// flags remove the unused half at compile time. Priors are added first, then each row adds its
// term and spreads its derivative over the parameters. The length of grad is not checked here, so
// callers must do it.
template <bool kValue, bool kGrad>
Result<double> ComposedGlmModel::evaluate(std::span<const double> x, std::span<double> grad) const {
  const ModelParts& m = parts_;
  TL_TRY_VOID(m.validate());
  const EtaComponents eta_parts = TL_TRY(eta_components(x));
  // Everything below accumulates, so stale contents must be cleared. An error found above leaves
  // grad untouched, whereas a bad scale or correlation found later leaves it partly filled.
  if constexpr (kGrad) std::fill(grad.begin(), grad.end(), 0.0);

  const std::size_t p = m.x.p;
  const std::size_t c0 = m.include_intercept ? 1 : 0;
  const double b0 = eta_parts.intercept;
  const std::span<const double> beta = eta_parts.coefficients;
  const NormalPrior& cp = m.coef_prior;
  const double cvar = cp.sigma * cp.sigma;
  double total = 0.0;

  // Coefficient prior.
  if constexpr (kValue) {
    for (double b : beta) total += sq(b - cp.mu) / (2.0 * cvar);
    // Without the flag the intercept has no prior term, which amounts to a flat prior.
    if (m.include_intercept && m.penalize_intercept) total += sq(b0 - cp.mu) / (2.0 * cvar);
  }
  if constexpr (kGrad) {
    for (std::size_t j = 0; j < p; ++j) grad[c0 + j] += (beta[j] - cp.mu) / cvar;
    if (m.include_intercept && m.penalize_intercept) grad[0] += (b0 - cp.mu) / cvar;
  }

  // Random-effect blocks.
  if (m.random_intercept) total += TL_TRY((block_prior<kValue, kGrad>(*m.random_intercept, "sigma_alpha", x, grad)));
  // The extra parentheses keep the comma between the template arguments from splitting the macro
  // argument.
  if (m.random_slope) total += TL_TRY((block_prior<kValue, kGrad>(*m.random_slope, "sigma_u_beta", x, grad)));

  double tau_a = 0.0, tau_u = 0.0, rho = 0.0, w = 0.0, mu_a = 0.0, mu_u = 0.0;
  if (m.correlated) {
    const CorrelatedInterceptSlope& c = *m.correlated;
    mu_a = x[c.mu_alpha_pos];
    mu_u = x[c.mu_u_pos];
    tau_a = x[c.tau_alpha_pos];
    tau_u = x[c.tau_u_pos];
    rho = x[c.rho_pos];
    TL_TRY_VOID(check_scale("tau_alpha", tau_a));
    TL_TRY_VOID(check_scale("tau_u_beta", tau_u));
    // The correlation must lie strictly inside the interval, since w is a divisor in the gradient
    // and the logarithm of 1 - rho^2 is taken below.
    if (!(std::isfinite(rho) && std::fabs(rho) < 1.0)) {
      return tl_core::validation_error("rho must be finite and in (-1, 1), got " + tl_support::fmt_float(rho));
    }
    const double one_m_rho2 = 1.0 - rho * rho;
    if (!(one_m_rho2 > 0.0)) return tl_core::validation_error("rho must satisfy 1 - rho^2 > 0");
    // Because rho^2 + w^2 = 1, rho * a + w * b has unit variance and correlation rho with a when a
    // and b are independent standard normals. For rho = 0.6, w is 0.8.
    w = std::sqrt(one_m_rho2);
    const std::size_t n_eff = 2 * static_cast<std::size_t>(c.n_groups);
    const std::span<const double> eff = x.subspan(c.first_effect_pos, n_eff);
    if constexpr (kValue) {
      double s = 0.0;
      for (double z : eff) s += z * z / 2.0;
      // The last term is the LKJ prior for a 2 x 2 matrix, whose determinant is 1 - rho^2. With
      // lkj_eta = 2 and rho = 0.6 it adds -ln 0.64, about 0.446, and its derivative below is 1.2 /
      // 0.64 = 1.875.
      total += s + sq(mu_a - c.mu_alpha_prior.mu) / (2.0 * sq(c.mu_alpha_prior.sigma)) +
               sq(mu_u - c.mu_u_prior.mu) / (2.0 * sq(c.mu_u_prior.sigma)) +
               scale_term(tau_a, c.logsigma_tau_alpha_m, c.logsigma_tau_alpha_s) +
               scale_term(tau_u, c.logsigma_tau_u_m, c.logsigma_tau_u_s) - (c.lkj_eta - 1.0) * std::log(one_m_rho2);
    }
    if constexpr (kGrad) {
      for (std::size_t i = 0; i < n_eff; ++i) grad[c.first_effect_pos + i] += eff[i];
      grad[c.mu_alpha_pos] += (mu_a - c.mu_alpha_prior.mu) / sq(c.mu_alpha_prior.sigma);
      grad[c.mu_u_pos] += (mu_u - c.mu_u_prior.mu) / sq(c.mu_u_prior.sigma);
      grad[c.tau_alpha_pos] += scale_grad(tau_a, c.logsigma_tau_alpha_m, c.logsigma_tau_alpha_s);
      grad[c.tau_u_pos] += scale_grad(tau_u, c.logsigma_tau_u_m, c.logsigma_tau_u_s);
      grad[c.rho_pos] += 2.0 * (c.lkj_eta - 1.0) * rho / one_m_rho2;
    }
  }

  const Likelihood& lik = m.likelihood;
  // The value 1 keeps inv_s2 and log_sy finite for the kinds that have no inferred scale.
  double sigma_y = 1.0;
  if (lik.kind == LikelihoodKind::GaussianObsSigma) {
    sigma_y = x[lik.sigma_y_pos];
    TL_TRY_VOID(check_scale("sigma_y", sigma_y));
    if constexpr (kValue) total += scale_term(sigma_y, lik.logsigma_y_prior_m, lik.logsigma_y_prior_s);
    if constexpr (kGrad) grad[lik.sigma_y_pos] += scale_grad(sigma_y, lik.logsigma_y_prior_m, lik.logsigma_y_prior_s);
  }

  // Rows.
  const RandomIntercept* ri = m.random_intercept ? &*m.random_intercept : nullptr;
  const RandomSlope* rs = m.random_slope ? &*m.random_slope : nullptr;
  const CorrelatedInterceptSlope* cs = m.correlated ? &*m.correlated : nullptr;
  const std::uint64_t* ri_idx = ri ? ri->group_idx->data() : nullptr;
  const std::uint64_t* rs_idx = rs ? rs->group_idx->data() : nullptr;
  const std::uint64_t* cs_idx = cs ? cs->group_idx->data() : nullptr;
  const double ri_mu = ri ? x[ri->mean_pos] : 0.0;
  const double ri_sigma = ri ? x[ri->scale_pos] : 0.0;
  const double rs_mu = rs ? x[rs->mean_pos] : 0.0;
  const double rs_sigma = rs ? x[rs->scale_pos] : 0.0;
  const std::size_t rs_f = rs ? static_cast<std::size_t>(rs->feature_idx) : 0;
  const std::size_t cs_f = cs ? static_cast<std::size_t>(cs->feature_idx) : 0;
  const double* offset = lik.offset ? lik.offset->data() : nullptr;
  const double inv_s2 = 1.0 / (sigma_y * sigma_y);
  const double log_sy = std::log(sigma_y);

  double sum_rows = 0.0;
  for (std::size_t i = 0; i < m.x.n; ++i) {
    const double* row = m.x.row(i);
    double eta = b0;
    for (std::size_t j = 0; j < p; ++j) eta += row[j] * beta[j];
    // The effect positions found for the predictor are kept for the gradient part of the same row.
    std::size_t ri_at = 0, rs_at = 0, a_at = 0;
    if (ri) {
      ri_at = ri->first_effect_pos + static_cast<std::size_t>(ri_idx[i]);
      // A centred effect already contains the group mean, so adding ri_mu there would count it
      // twice.
      eta += ri->non_centered ? ri_mu + ri_sigma * x[ri_at] : x[ri_at];
    }
    if (rs) {
      rs_at = rs->first_effect_pos + static_cast<std::size_t>(rs_idx[i]);
      eta += row[rs_f] * (rs->non_centered ? rs_mu + rs_sigma * x[rs_at] : x[rs_at]);
    }
    if (cs) {
      a_at = cs->first_effect_pos + 2 * static_cast<std::size_t>(cs_idx[i]);
      const double a = x[a_at];
      const double b = x[a_at + 1];
      // With mu_a = 1, tau_a = 2, a = 0.5, the intercept part is 2. With mu_u = 0, tau_u = 1, rho
      // = 0.6, w = 0.8, b = 1, the slope is 1.1, so a feature value of 2 gives 4.2 in total.
      eta += (mu_a + tau_a * a) + row[cs_f] * (mu_u + tau_u * (rho * a + w * b));
    }
    if (offset != nullptr) eta += offset[i];

    // Holds the derivative of this row's term with respect to eta; the parameter gradients of the
    // predictor follow from it by the chain rule.
    double r = 0.0;
    switch (lik.kind) {
      case LikelihoodKind::Gaussian: {
        const double yi = (*lik.y_real)[i];
        if constexpr (kValue) sum_rows += sq(yi - eta) / 2.0;
        r = eta - yi;
        break;
      }
      case LikelihoodKind::GaussianObsSigma: {
        const double yi = (*lik.y_real)[i];
        const double d2 = sq(yi - eta);
        // The logarithm is added per row because sigma_y is inferred. For a residual of 2 and
        // sigma_y = 2 the row adds 0.5 + ln 2, and its scale gradient is 0.5 - 4 / 8 = 0.
        if constexpr (kValue) sum_rows += d2 / (2.0 * sigma_y * sigma_y) + log_sy;
        if constexpr (kGrad) grad[lik.sigma_y_pos] += 1.0 / sigma_y - d2 / (sigma_y * sigma_y * sigma_y);
        r = (eta - yi) * inv_s2;
        break;
      }
      case LikelihoodKind::BernoulliLogit: {
        const double yi = static_cast<double>((*lik.y_binary)[i]);
        // Using -|eta| keeps the exponential at or below 1, so it cannot overflow. The next line
        // then equals ln(1 + exp(eta)) - yi * eta: for eta = 0 and yi = 1 it is ln 2, with r =
        // -0.5.
        const double e = std::exp(-std::fabs(eta));
        if constexpr (kValue) sum_rows += std::max(eta, 0.0) + std::log1p(e) - yi * eta;
        r = (eta >= 0.0 ? 1.0 / (1.0 + e) : e / (1.0 + e)) - yi;
        break;
      }
      case LikelihoodKind::PoissonLog: {
        const double yi = static_cast<double>((*lik.y_count)[i]);
        const double mu = std::exp(std::clamp(eta, -kEtaClamp, kEtaClamp));
        if constexpr (kValue) sum_rows += mu - yi * eta;
        r = mu - yi;
        break;
      }
    }
    if constexpr (kGrad) {
      if (m.include_intercept) grad[0] += r;
      for (std::size_t j = 0; j < p; ++j) grad[c0 + j] += r * row[j];
      if (ri) {
        if (ri->non_centered) {
          grad[ri->mean_pos] += r;
          grad[ri->scale_pos] += r * x[ri_at];
          grad[ri_at] += r * ri_sigma;
        } else {
          // The mean and scale get nothing from the rows in the centred form; block_prior supplies
          // their whole gradient.
          grad[ri_at] += r;
        }
      }
      if (rs) {
        const double rx = r * row[rs_f];
        if (rs->non_centered) {
          grad[rs->mean_pos] += rx;
          grad[rs->scale_pos] += rx * x[rs_at];
          grad[rs_at] += rx * rs_sigma;
        } else {
          grad[rs_at] += rx;
        }
      }
      if (cs) {
        const double a = x[a_at];
        const double b = x[a_at + 1];
        const double xk = row[cs_f];
        grad[cs->mu_alpha_pos] += r;
        grad[cs->mu_u_pos] += r * xk;
        grad[cs->tau_alpha_pos] += r * a;
        grad[cs->tau_u_pos] += r * xk * (rho * a + w * b);
        // The bracket is the derivative of rho * a + w * b, using dw/drho = -rho / w. For rho =
        // 0.6, w = 0.8, a = 1 and b = 2 it is 1 - 1.5 = -0.5.
        grad[cs->rho_pos] += r * xk * tau_u * (a - rho * b / w);
        // The first effect enters both the intercept and, through rho, the slope, so it has two
        // parts; the second enters the slope only.
        grad[a_at] += r * (tau_a + xk * tau_u * rho);
        grad[a_at + 1] += r * xk * tau_u * w;
      }
    }
  }
  return total + sum_rows;
}

// The empty gradient span is never written, because the gradient branches are compiled out.
Result<double> ComposedGlmModel::nll(std::span<const double> params) const { return evaluate<true, false>(params, {}); }

Status ComposedGlmModel::grad_nll(std::span<const double> params, std::span<double> grad) const {
  // Must precede evaluate, which indexes grad by parameter position without a bounds check.
  TL_TRY_VOID(tl_core::check_gradient_length({}, grad.size(), dim_));
  TL_TRY_VOID((evaluate<false, true>(params, grad)));
  return {};
}

Result<double> ComposedGlmModel::nll_grad_prepared(const tl_core::DefaultPrepared<ComposedGlmModel>&,
                                                   std::span<const double> params, std::span<double> grad) const {
  // The prepared argument is unnamed because evaluation reads everything from the model's own
  // parts.
  TL_TRY_VOID(tl_core::check_gradient_length({}, grad.size(), dim_));
  return evaluate<true, true>(params, grad);
}

}  // namespace tl_inference::builder
