// Internal: the covariance step over a structural model. Both objectives re-optimise every
// subject's modes at the perturbed vector, each time from the fit's final modes; the total
// objective takes the fit's curvature (interaction), the per-subject one always the full one.
#pragma once

#include <optional>
#include <vector>

#include "inference/population/covariance_step.hpp"
#include "inference/population/driver.hpp"

namespace tl_inference::foce::detail {

template <class Model>
std::optional<CovarianceStepResult> covariance_step(const Problem<Model>& pr, const Population& pop,
                                                    const Etas& eta_hat, bool interaction, std::size_t max_inner) {
  const PackedCovParams packed = pack_log_params_for_cov(pop.theta, pop.omega, pop.error_model);
  const std::size_t p = packed.values.size();
  if (p == 0) return std::nullopt;
  const std::size_t n_theta = pop.theta.size(), n_eta = pop.omega.n();
  const std::vector<double>& x = packed.values;
  // R: the points (x +- 0.001 e_i) +- 1e-4 e_k, index ((2 i + sign) p + k) 2 + side; then S: the
  // points x +- 1e-4 e_k after them.
  std::vector<std::vector<double>> points;
  for (std::size_t i = 0; i < p; ++i) {
    for (const double di : {0.001, -0.001}) {
      std::vector<double> base = x;
      base[i] += di;
      for (std::size_t k = 0; k < p; ++k) {
        std::vector<double> xp = base;
        xp[k] += 1e-4;
        points.push_back(std::move(xp));
        std::vector<double> xm = base;
        xm[k] += -1e-4;
        points.push_back(std::move(xm));
      }
    }
  }
  const std::size_t n_r = points.size();
  for (std::size_t k = 0; k < p; ++k) {
    std::vector<double> xp = x;
    xp[k] += 1e-4;
    points.push_back(std::move(xp));
    std::vector<double> xm = x;
    xm[k] += -1e-4;
    points.push_back(std::move(xm));
  }
  std::vector<UnpackedCovParams> unpacked;
  unpacked.reserve(points.size());
  for (const auto& pt : points) {
    auto u = unpack_log_params_for_cov(pt, n_theta, n_eta, packed.error_tag);
    if (!u) return std::nullopt;
    unpacked.push_back(std::move(*u));
  }
  std::vector<double> log_dets(points.size());
  for (std::size_t q = 0; q < points.size(); ++q) log_dets[q] = unpacked[q].omega.log_det();
  // One task per (point, subject), point-major; then each point reduced over its subjects in
  // order, the points side by side.
  const std::size_t n_points = points.size(), n_active = pr.active.size();
  const std::vector<double> jobs = over_subjects(n_active * n_points, [&](std::size_t job) {
    const std::size_t s = pr.active[job % n_active], q = job / n_active;
    const UnpackedCovParams& u = unpacked[q];
    const PopulationPoint pt{u.theta, &u.omega, &u.error_model, pr.lloq};
    auto obj = pr.objective(s, pt);
    EtaCurvature at_mode;
    const std::vector<double> eta = optimize_eta(obj, eta_hat[s], max_inner, &at_mode);
    return ofv_term(obj, eta, log_dets[q], q < n_r ? interaction : true, &at_mode);
  });
  const auto term = [&](std::size_t a, std::size_t q) { return jobs[q * n_active + a]; };
  std::vector<double> totals(n_r);
  for_each_job(n_r, [&](std::size_t q) {
    double sum = 0.0;
    for (std::size_t a = 0; a < n_active; ++a) sum += term(a, q);
    totals[q] = sum;
  });
  const auto total = [&](std::size_t q) { return totals[q]; };
  Matrix r(p, std::vector<double>(p, 0.0));
  for (std::size_t i = 0; i < p; ++i) {
    for (std::size_t j = 0; j < p; ++j) {
      const std::size_t plus = ((2 * i) * p + j) * 2, minus = ((2 * i + 1) * p + j) * 2;
      const double g_plus = (total(plus) - total(plus + 1)) / 2e-4;
      const double g_minus = (total(minus) - total(minus + 1)) / 2e-4;
      r[i][j] = (g_plus - g_minus) / 0.002;
    }
  }
  Matrix s(p, std::vector<double>(p, 0.0));
  std::vector<double> g(p);
  for (std::size_t a = 0; a < n_active; ++a) {
    for (std::size_t k = 0; k < p; ++k) g[k] = (term(a, n_r + 2 * k) - term(a, n_r + 2 * k + 1)) / 0.0002;
    for (std::size_t i = 0; i < p; ++i) {
      for (std::size_t j = 0; j < p; ++j) s[i][j] += g[i] * g[j];
    }
  }
  return covariance_step_from_matrices(packed, std::move(r), std::move(s));
}

}  // namespace tl_inference::foce::detail
