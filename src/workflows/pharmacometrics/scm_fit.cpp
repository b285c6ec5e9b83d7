#include "workflows/pharmacometrics/scm_fit.hpp"

#include <array>
#include <cmath>
#include <limits>
#include <string>

#include "support/pool.hpp"

namespace tl_inference::scm {

namespace {

constexpr double kMaxF = std::numeric_limits<double>::max();
// -3 ln(2 pi): three random effects.
constexpr double kLogNorm = -5.513631199228036;

using Vec3 = std::array<double, 3>;

// The covariate-adjusted typical values of one subject; effects on one parameter multiply.
Vec3 typical(std::span<const double> theta, std::span<const CovariateEffect> effects) {
  Vec3 p{theta[0], theta[1], theta[2]};
  for (std::size_t k = 0; k < effects.size(); ++k) {
    const CovariateEffect& e = effects[k];
    const double b = theta[3 + k];
    double factor = 1.0;
    switch (e.relationship) {
      case ScmRelationship::Power: {
        double x = std::fabs(e.value / e.reference);
        if (!(x > 1e-10)) x = 1e-10;  // NaN too
        factor = std::pow(x, b);
        break;
      }
      case ScmRelationship::Proportional:
        factor = 1.0 + b * (e.value - e.reference);
        break;
      case ScmRelationship::Exponential:
        factor = std::exp(b * (e.value - e.reference));
        break;
    }
    p[e.param_index] *= factor;
  }
  return p;
}

// The per-observation term without the 1/2 ln 2 pi constant, the prediction floored at 1e-30.
struct ObservationTerm {
  pk::ErrorModel em;
  double log_sigma = 0.0;
  double inv_var_exp = 0.0;

  explicit ObservationTerm(const pk::ErrorModel& e) : em(e), log_sigma(std::log(e.a)), inv_var_exp(1.0 / (e.a * e.a)) {}

  double operator()(double y, double conc) const {
    const double c = conc > 1e-30 ? conc : 1e-30;
    double w = 0.0;
    switch (em.kind) {
      case pk::ErrorModelKind::Additive:
        w = em.a * em.a;
        break;
      case pk::ErrorModelKind::Proportional:
        w = (em.a * c) * (em.a * c);
        break;
      case pk::ErrorModelKind::Combined:
        w = em.a * em.a + (em.b * c) * (em.b * c);
        break;
      case pk::ErrorModelKind::Power: {
        const double s = em.a * std::pow(c, em.b);
        w = s * s;
        break;
      }
      case pk::ErrorModelKind::Exponential: {
        if (!(y > 0.0)) return 1e12;
        const double ly = std::log(y);
        const double d = ly - std::log(c);
        return log_sigma + ly + 0.5 * d * d * inv_var_exp;
      }
    }
    const double r = y - c;
    return 0.5 * r * r / w + 0.5 * std::log(w);
  }
};

// NLL_i at the typical values p and random effects eta.
double subject_nll(const ObservationTerm& term, double dose_f, const Vec3& p, const Vec3& eta,
                   const foce::SubjectObservations& s) {
  const double cl = p[0] * std::exp(eta[0]);
  const double v = p[1] * std::exp(eta[1]);
  const double ka = p[2] * std::exp(eta[2]);
  const double ke = cl / v;
  const double d = ka - ke;
  const bool equal = std::fabs(d) < 1e-10;
  const double scale = dose_f / v * ka;
  double sum = 0.0;
  for (std::size_t j = 0; j < s.t.size(); ++j) {
    const double t = s.t[j];
    const double g = equal ? t : -std::expm1(-d * t) / d;
    sum += term(s.y[j], scale * std::exp(-ke * t) * g);
  }
  return sum;
}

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
};

// f_i(eta) = NLL_i(eta) + eta^T Omega^-1 eta / 2 of one subject at fixed theta.
struct Individual {
  const ObservationTerm& term;
  double dose_f;
  Vec3 p;
  const Chol3& chol;
  const foce::SubjectObservations& obs;

  double operator()(const Vec3& eta) const { return subject_nll(term, dose_f, p, eta, obs) + 0.5 * chol.quad(eta); }
  double shifted(Vec3 eta, std::size_t k, double h) const {
    eta[k] += h;
    return (*this)(eta);
  }
  double shifted2(Vec3 eta, std::size_t k, double hk, std::size_t l, double hl) const {
    eta[k] += hk;
    eta[l] += hl;
    return (*this)(eta);
  }
};

// Diagonal Newton with a halving line search (at most 5 candidates) from eta.
void inner_optimize(const Individual& f, Vec3& eta, std::size_t max_iter) {
  for (std::size_t it = 0; it < max_iter; ++it) {
    Vec3 g;
    for (std::size_t k = 0; k < 3; ++k) g[k] = (f.shifted(eta, k, 1e-7) - f.shifted(eta, k, -1e-7)) / 2e-7;
    if (std::sqrt(g[0] * g[0] + g[1] * g[1] + g[2] * g[2]) < 1e-6) return;
    const double f0 = f(eta);
    Vec3 h;
    for (std::size_t k = 0; k < 3; ++k) {
      const double c = (f.shifted(eta, k, 1e-5) - 2.0 * f0 + f.shifted(eta, k, -1e-5)) / 1.0000000000000002e-10;
      h[k] = c > 1e-6 ? c : 1e-6;
    }
    double s = 1.0;
    bool taken = false;
    for (int c = 0; c < 5 && !taken; ++c) {
      const Vec3 cand{eta[0] - s * g[0] / h[0], eta[1] - s * g[1] / h[1], eta[2] - s * g[2] / h[2]};
      if (f(cand) < f0) {
        eta = cand;
        taken = true;
      }
      s *= 0.5;
    }
    // Nothing taken: every further iteration would start from the same point and fail alike.
    if (!taken) return;
  }
}

// 2 f(eta) + ln det H (Cholesky, or the floored diagonal when it is not positive definite),
// without ln det Omega and the constant.
double laplace_term(const Individual& f, const Vec3& eta) {
  constexpr double h = 1e-5;
  const double a = f(eta);
  double hm[3][3];
  for (std::size_t k = 0; k < 3; ++k) {
    hm[k][k] = (f.shifted(eta, k, h) - 2.0 * a + f.shifted(eta, k, -h)) / 1.0000000000000002e-10;
  }
  for (std::size_t k = 0; k < 3; ++k) {
    for (std::size_t l = k + 1; l < 3; ++l) {
      const double v = (f.shifted2(eta, k, h, l, h) - f.shifted2(eta, k, h, l, -h) - f.shifted2(eta, k, -h, l, h) +
                        f.shifted2(eta, k, -h, l, -h)) /
                       4.0000000000000007e-10;
      hm[k][l] = v;
      hm[l][k] = v;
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

  const ObservationTerm term(em);
  const double dose_f = dose * bioavailability;
  std::vector<double>& theta = out.theta;
  const std::size_t n_theta = theta.size();
  std::vector<Vec3> eta(n_subjects, Vec3{0.0, 0.0, 0.0});
  std::vector<double> ofv_part(m);
  // NLL of every subject at the 1 + 2 n_theta points of a central-difference gradient.
  const std::size_t n_points = 1 + 2 * n_theta;
  std::vector<double> point_nll(m * n_points);
  std::vector<double> thetas(n_points * n_theta);
  std::vector<std::vector<double>> modes(m, std::vector<double>(3));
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
    for (const std::size_t i : with_obs)
      sum += subject_nll(term, dose_f, typical(th, effects_of(i)), eta[i], subjects[i]);
    return sum;
  };

  double prev_ofv = 0.0;
  for (std::size_t iter = 0; iter < settings.max_outer_iter; ++iter) {
    // 1-2. Conditional modes and the objective, subject by subject.
    const Chol3 chol(out.omega);
    tl_support::pool::parallel_for_index(m, [&](std::size_t a) {
      const std::size_t i = with_obs[a];
      const Individual f{term, dose_f, typical(theta, effects_of(i)), chol, subjects[i]};
      inner_optimize(f, eta[i], settings.max_inner_iter);
      ofv_part[a] = laplace_term(f, eta[i]);
    });
    const double log_det_omega = out.omega.log_det();
    double ofv = 0.0;
    for (std::size_t a = 0; a < m; ++a) ofv += ofv_part[a] + log_det_omega + kLogNorm;
    out.ofv = ofv;
    // 3. Convergence.
    if (iter > 0 && std::fabs(prev_ofv - ofv) < settings.tol) return out;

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
      for (std::size_t q = 0; q < n_points; ++q) {
        const std::span<const double> th(thetas.data() + q * n_theta, n_theta);
        point_nll[a * n_points + q] =
            point_valid[q] ? subject_nll(term, dose_f, typical(th, effects_of(i)), eta[i], subjects[i]) : 0.0;
      }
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
