// Importance-sampling EM: per iteration the modes, a Gaussian proposal around
// each mode shaped like Omega, importance weights, Omega from the weighted second moments,
// one outer step on theta, the residual error, and the objective with its diagnostics.
// An iteration's normals are drawn from the one generator in subject order first; the
// per-subject weights then run on the pool.
#include <cmath>
#include <limits>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/checks.hpp"
#include "inference/population/fit_forms.hpp"
#include "inference/population/generic_driver.hpp"
#include "inference/population/models.hpp"
#include "support/cancel.hpp"
#include "support/rng.hpp"

namespace tl_inference::foce {

namespace {

using CM = CompartmentModel;
using detail::ImpFit;

// One subject's weighted draws.
struct SubjectDraws {
  Matrix second_moment;  // lower triangle of sum w eta eta^T
  // Sum of the normalised weights, about 1 for a subject. It stays 0 in the E-only form, which
  // accumulates no moments.
  double weight_sum = 0.0;
  // Effective sample size over the number of draws: 1 when all weights are equal, 1/ns when one
  // draw carries all the weight.
  double ess_fraction = 1.0;
  double max_weight = 0.0;
};

// Solves l z = b by forward substitution, reading only the lower triangle; the diagonal must not
// be zero. With l = [[2, 0], [1, 3]] and b = [4, 8], z[0] = 4/2 = 2 and z[1] = (8 - 1·2)/3 = 2.
std::vector<double> forward_solve(const Matrix& l, std::span<const double> b) {
  std::vector<double> z(b.size());
  for (std::size_t i = 0; i < b.size(); ++i) {
    double s = b[i];
    for (std::size_t k = 0; k < i; ++k) s -= l[i][k] * z[k];
    z[i] = s / l[i][i];
  }
  return z;
}

template <class Model>
tl_core::Result<ImpFit> run_imp(const FoceConfig& cfg, const detail::Problem<Model>& pr, detail::Population pop,
                                std::size_t n_eta, const ImpConfig& imp, const pk::ErrorModel& initial_error) {
  // At least one iteration and one draw are made, even when zero is requested: the objective is
  // only computed inside the loop, and the effective sample fraction divides by ns.
  const std::size_t n_iter = std::max<std::size_t>(imp.n_iter, 1);
  const std::size_t ns = std::max<std::size_t>(imp.n_samples, 1);
  tl_support::ChaCha12Rng rng(imp.seed);
  const double c = imp.proposal_scale;
  // The proposal covariance is c²·Omega, so its log determinant is n_eta·ln(c²) plus that of
  // Omega. This first part does not change between iterations.
  const double n_log_c2 = static_cast<double>(n_eta) * std::log(c * c);
  const double half_log_2pi = static_cast<double>(n_eta) / 2.0 * kLn2Pi;
  detail::Etas eta(pr.subjects->size(), std::vector<double>(n_eta, 0.0));
  ImpDiagnostics diag;
  double prev = kOfvUnavailable, ofv = kOfvUnavailable;
  bool converged = false;
  std::size_t iterations = 0;
  // One buffer for the normals, reused by each iteration and laid out by active subject, then
  // draw, then effect.
  std::vector<double> z(pr.active.size() * ns * n_eta);
  for (std::size_t k = 1; k <= n_iter; ++k) {
    if (tl_support::cancel::requested()) return tl_core::cancelled_error();
    iterations = k;
    detail::update_modes(pr, pop, eta, cfg.max_inner_iter);
    const Matrix& l = pop.omega.chol();
    const double log_det_omega = pop.omega.log_det();
    Matrix cl = l;
    for (auto& row : cl) {
      for (double& v : row) v *= c;
    }
    // lq is the factor that turns a deviation back into standard normals when the proposal density
    // is evaluated, so it is scaled by c like the factor that makes the draws. For c equal to 1
    // the factor of Omega serves as it is.
    Matrix lq = l;
    if (!(std::fabs(c - 1.0) < 1e-12)) {
      if (auto f = OmegaMatrix::from_cholesky(cl)) lq = f->chol();
    }
    const double norm = 0.5 * (n_log_c2 + log_det_omega);
    // The generator is sequential state. Drawing inside the pool would make the numbers depend on
    // thread scheduling; drawn here, a given seed yields the same normals for any thread count.
    for (double& v : z) v = rng.standard_normal();
    const PopulationPoint pt = pop.point(pr.lloq);
    const auto draws = detail::over_subjects(pr.active.size(), [&](std::size_t a) {
      const std::size_t s = pr.active[a];
      auto obj = pr.objective(s, pt);
      std::vector<double> ell(ns);
      std::vector<std::vector<double>> etas(ns, std::vector<double>(n_eta));
      for (std::size_t j = 0; j < ns; ++j) {
        // Start of this draw's normals. With ns = 100 and n_eta = 3, subject position a = 2 and
        // draw j = 5 start at (2·100 + 5)·3 = 615. The offset uses the position a in the active
        // list, not the subject index s.
        const double* zj = &z[(a * ns + j) * n_eta];
        std::vector<double>& e = etas[j];
        std::vector<double> dev(n_eta, 0.0);
        for (std::size_t r = 0; r < n_eta; ++r) {
          // The deviation is c·L·z, which has covariance c²·Omega; L is lower triangular, so the
          // sum stops at q = r. The draw is centred on the subject's mode.
          double sum = 0.0;
          for (std::size_t q = 0; q <= r; ++q) sum += cl[r][q] * zj[q];
          dev[r] = sum;
          e[r] = eta[s][r] + sum;
        }
        const double data_and_prior = obj.full(e);
        const std::vector<double> w = forward_solve(lq, dev);
        double w2 = 0.0;
        for (const double v : w) w2 += v * v;
        const double log_q = -0.5 * w2 - half_log_2pi - norm;
        // Log importance weight: obj.full enters as the negative log of data likelihood times
        // prior, and the proposal's log density is subtracted.
        ell[j] = -data_and_prior - log_q;
      }
      // The largest log weight is taken out before exponentiating, because exp of large negative
      // values underflows to zero. For -1000 and -1001 the sum is 1 + 0.368, lse is about
      // -999.687, and the normalised weights are 0.731 and 0.269.
      double m = -std::numeric_limits<double>::infinity();
      for (const double v : ell) m = std::fmax(m, v);
      double sum = 0.0;
      for (const double v : ell) sum += std::exp(v - m);
      const double lse = m + std::log(sum);
      SubjectDraws out;
      out.second_moment.assign(n_eta, std::vector<double>(n_eta, 0.0));
      double sq = 0.0;
      for (std::size_t j = 0; j < ns; ++j) {
        const double w = std::exp(ell[j] - lse);
        sq += w * w;
        out.max_weight = std::fmax(out.max_weight, w);
        if (!imp.e_only) {
          for (std::size_t r = 0; r < n_eta; ++r) {
            // Moments are taken about zero, not about the mode, because Omega is the covariance of
            // effects whose mean is zero.
            for (std::size_t q = 0; q <= r; ++q) out.second_moment[r][q] += w * etas[j][r] * etas[j][q];
          }
          out.weight_sum += w;
        }
      }
      // For weights 0.731 and 0.269 the squares sum to 0.607, an effective size of 1.65 out of 2
      // draws. A sum that is zero or NaN counts as a single effective draw.
      const double ess = sq > 0.0 ? 1.0 / sq : 1.0;
      out.ess_fraction = ess / static_cast<double>(ns);
      return out;
    });
    Matrix acc(n_eta, std::vector<double>(n_eta, 0.0));
    double total_weight = 0.0, ess_sum = 0.0, max_weight = 0.0;
    for (const auto& d : draws) {
      for (std::size_t r = 0; r < n_eta; ++r) {
        for (std::size_t q = 0; q <= r; ++q) acc[r][q] += d.second_moment[r][q];
      }
      total_weight += d.weight_sum;
      ess_sum += d.ess_fraction;
      max_weight = std::fmax(max_weight, d.max_weight);
    }
    const double ess_fraction = draws.empty() ? 1.0 : ess_sum / static_cast<double>(draws.size());
    if (!imp.e_only) {
      // The total is about the number of active subjects, so the division averages their moments.
      // If it is zero or NaN, Omega keeps its value.
      if (total_weight > 0.0) {
        const Matrix current = pop.omega.to_matrix();
        Matrix s(n_eta, std::vector<double>(n_eta, 0.0));
        for (std::size_t r = 0; r < n_eta; ++r) {
          for (std::size_t q = 0; q <= r; ++q) s[r][q] = s[q][r] = acc[r][q] / total_weight;
        }
        // The variances are repaired and raised by 1e-4 before the covariances are touched, since
        // the bounds below take square roots of these diagonal entries.
        for (std::size_t r = 0; r < n_eta; ++r) {
          if (!std::isfinite(s[r][r]) || s[r][r] < 0.0) s[r][r] = current[r][r];
          s[r][r] += 1e-4;
        }
        for (std::size_t r = 0; r < n_eta; ++r) {
          for (std::size_t q = 0; q < r; ++q) {
            double v = s[r][q];
            if (!std::isfinite(v)) {
              v = 0.0;
            } else {
              // Limits each correlation to 0.999 in size. Variances 0.04 and 0.09 give a bound of
              // 0.999·0.06 = 0.05994.
              const double b = 0.999 * std::sqrt(s[r][r] * s[q][q]);
              v = std::fmin(std::fmax(v, -b), b);
            }
            s[r][q] = s[q][r] = v;
          }
        }
        // Bounding each pair does not make a matrix of three or more effects positive definite, so
        // the factorisation can still fail; Omega is then left unchanged for this iteration. The
        // blend takes the current variances as its reference, and the candidate is used directly
        // if blending yields nothing.
        if (auto candidate = OmegaMatrix::from_covariance(s)) {
          std::vector<double> v_ref(n_eta);
          for (std::size_t r = 0; r < n_eta; ++r) v_ref[r] = current[r][r];
          auto blended = damped_omega_blend(pop.omega, *candidate, 0.5, 100.0, v_ref);
          pop.omega = blended ? std::move(*blended) : std::move(*candidate);
        }
      }
      // Theta is stepped under the Omega just updated, and the residual error is then estimated at
      // the new theta. Both use the modes found at the start of the iteration.
      pop.theta = detail::outer_step_generic(pr, pop, eta).first;
      if (cfg.estimate_sigma) {
        pop.error_model =
            blend_sigma(pop.error_model, detail::estimate_sigma_mle_generic(pr, pop.theta, eta, pop.error_model));
      }
    }
    // The objective is taken at the updated parameters, while the two weight diagnostics pushed
    // with it describe draws made before the update.
    ofv = detail::compute_ofv(pr, pop, eta, cfg.interaction);
    diag.ofv_trace.push_back(ofv);
    diag.ess_fraction_trace.push_back(ess_fraction);
    diag.max_weight_trace.push_back(max_weight);
    if (k > 1) {
      const double delta = std::fabs(prev - ofv);
      // A previous value of zero or NaN cannot be a divisor, so the absolute change stands in. If
      // the change itself is NaN both comparisons are false and the loop goes on.
      const double rel = (prev == 0.0 || std::isnan(prev)) ? delta : delta / std::fabs(prev);
      if (delta < imp.tol || rel < 1e-8) {
        converged = true;
        break;
      }
    }
    prev = ofv;
  }
  FoceResult r;
  // The standard deviations, correlation and sigma are read before theta and Omega are moved into
  // the result.
  r.omega = pop.omega.sds();
  r.correlation = pop.omega.correlation();
  r.sigma = first_parameter(pop.error_model);
  r.sigma_init = first_parameter(initial_error);
  r.theta = std::move(pop.theta);
  r.omega_matrix = std::move(pop.omega);
  r.eta = std::move(eta);
  r.ofv = ofv;
  r.n_iter = iterations;
  r.converged = converged;
  return ImpFit{std::move(r), std::move(diag)};
}

template <CM M>
tl_core::Result<ImpFit> imp_fit(const FoceConfig& cfg, const PopulationData& data, double f,
                                std::span<const double> doses, const pk::ErrorModel& em, std::span<const double> theta,
                                std::span<const double> omega_init, const ImpConfig& imp) {
  constexpr std::size_t n = n_theta_of(M);
  // The scale must be positive: its logarithm enters the proposal density, and zero would put
  // every draw on the mode.
  TL_TRY_VOID(tl_core::check_positive_finite({}, "imp_proposal_scale", imp.proposal_scale));
  if (theta.size() != n) return tl_core::validation_error(text_of(M).theta_message);
  if (omega_init.size() != n) return tl_core::validation_error(text_of(M).omega_init_message);
  OmegaMatrix omega = TL_TRY(OmegaMatrix::from_diagonal(omega_init));
  TL_TRY_VOID(validate_observations(data.times, data.y, data.subject_idx, data.n_subjects));
  TL_TRY_VOID(validate_doses(doses, data.n_subjects));
  TL_TRY_VOID(em.validate());
  if (cfg.lloq) TL_TRY_VOID(tl_core::check_nonnegative_finite({}, "config.lloq", *cfg.lloq));
  const auto subjects = group_by_subject(data.times, data.y, data.subject_idx, data.n_subjects);
  const SingleDoseModel<M> model{f};
  const detail::Problem<SingleDoseModel<M>> pr(model, subjects, doses, cfg.lloq);
  detail::Population start{{theta.begin(), theta.end()}, std::move(omega), em};
  // The sampling EM moves theta by single outer steps, far too slowly from a rough start: it
  // starts from the FOCE estimate, which it then refines. The E-only form evaluates the given
  // values and keeps them.
  if (!imp.e_only) {
    // fit_generic writes the fitted error model here, so that the sampling phase starts from the
    // complete model and not just from a single sigma. A failed FOCE fit ends this one with its
    // error.
    pk::ErrorModel fitted = em;
    FoceResult foce = TL_TRY(detail::fit_generic(cfg, pr, start, n, &fitted));
    start = detail::Population{std::move(foce.theta), std::move(foce.omega_matrix), fitted};
  }
  // The caller's error model is passed beside the start, so sigma_init reports the requested value
  // even after the FOCE fit has replaced it.
  return run_imp(cfg, pr, std::move(start), n, imp, em);
}

}  // namespace

tl_core::Result<ImpFit> detail::fit_imp(const FoceConfig& cfg, CM m, const PopulationData& data, double f,
                                        std::span<const double> doses, const pk::ErrorModel& em,
                                        std::span<const double> theta, std::span<const double> sds,
                                        const ImpConfig& imp) {
  return visit_model(
      m, [&]<CM M>(std::integral_constant<CM, M>) { return imp_fit<M>(cfg, data, f, doses, em, theta, sds, imp); });
}

}  // namespace tl_inference::foce
