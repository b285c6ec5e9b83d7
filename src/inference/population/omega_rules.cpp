/*
 * Each rule that changes Omega expands the factor to a plain covariance matrix, edits its entries
 * and factors it again through from_covariance. Variances are settled before covariances, because
 * the correlation bound is computed from the final diagonal. When factoring fails, the blend hands
 * the error back, while the other Omega rules fall back on the matrix they were given. The
 * residual-error rules work on magnitudes alone and keep them at 1e-6 or above.
 */
#include "inference/population/omega_rules.hpp"

#include <algorithm>
#include <cmath>

namespace tl_inference::foce {

tl_core::Result<OmegaMatrix> damped_omega_blend(const OmegaMatrix& prev, const OmegaMatrix& proposal, double weight,
                                                double ratio, std::span<const double> reference_variances) {
  // The size comes from prev, so proposal must be at least as large and reference_variances needs
  // n entries.
  const Matrix a = prev.to_matrix();
  const Matrix b = proposal.to_matrix();
  const std::size_t n = prev.n();
  Matrix m(n, std::vector<double>(n, 0.0));
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j <= i; ++j) {
      // weight is the share of the old matrix: at 0.7, variances 0.04 and 0.09 give 0.028 + 0.027
      // = 0.055.
      m[i][j] = weight * a[i][j] + (1.0 - weight) * b[i][j];
      m[j][i] = m[i][j];
    }
  }
  for (std::size_t i = 0; i < n; ++i) {
    // The inner floor keeps the upper limit from dropping below the lower one: ratio 100 and
    // reference 1e-7 give 1e-5, raised to 1e-4.
    const double upper = std::max(ratio * reference_variances[i], 1e-4);
    m[i][i] = std::min(std::max(m[i][i], 1e-4), upper);
  }
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      // Must follow the variance clamp, since a variance lowered later could leave a correlation
      // above 0.999. Variances 0.04 and 0.09 allow covariances up to 0.999 * 0.06 = 0.05994.
      const double bound = 0.999 * std::sqrt(m[i][i] * m[j][j]);
      m[i][j] = std::min(std::max(m[i][j], -bound), bound);
      m[j][i] = m[i][j];
    }
  }
  return OmegaMatrix::from_covariance(m);
}

void apply_omega_fixed_matrix(OmegaMatrix& omega, const Matrix& reference, const std::vector<bool>& fixed) {
  if (fixed.empty()) return;
  Matrix m = omega.to_matrix();
  // Effects beyond the end of a shorter flag list count as free.
  const std::size_t n = std::min(fixed.size(), omega.n());
  bool any = false;
  for (std::size_t j = 0; j < n; ++j) {
    if (!fixed[j]) continue;
    any = true;
    m[j][j] = reference[j][j];
    for (std::size_t l = 0; l < omega.n(); ++l) {
      if (l != j) m[j][l] = m[l][j] = 0.0;
    }
  }
  // Returning here spares an unflagged Omega the rounding of a refactorisation.
  if (!any) return;
  if (auto r = OmegaMatrix::from_covariance(m)) omega = std::move(*r);
}

void enforce_diagonal_omega(OmegaMatrix& omega) {
  const Matrix m = omega.to_matrix();
  Matrix d(m.size(), std::vector<double>(m.size(), 0.0));
  for (std::size_t i = 0; i < m.size(); ++i) d[i][i] = m[i][i];
  if (auto r = OmegaMatrix::from_covariance(d)) omega = std::move(*r);
}

OmegaMatrix omega_candidate(std::span<const std::vector<double>> etas, std::span<const std::optional<Matrix>> h_inv,
                            const OmegaMatrix& current) {
  const std::size_t n = current.n();
  if (etas.empty()) return current;
  Matrix s(n, std::vector<double>(n, 0.0));
  for (std::size_t k = 0; k < etas.size(); ++k) {
    const auto& e = etas[k];
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t j = 0; j <= i; ++j) s[i][j] += e[i] * e[j];
    }
    // A subject without an inverse adds only its eta products, yet still counts in the divisor.
    if (h_inv[k]) {
      const Matrix& hi = *h_inv[k];
      for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j <= i; ++j) s[i][j] += hi[i][j];
      }
    }
  }
  return omega_candidate_from_sum(std::move(s), etas.size(), current);
}

OmegaMatrix omega_candidate_from_sum(Matrix s, std::size_t n_subjects, const OmegaMatrix& current) {
  const std::size_t n = current.n();
  const double count = static_cast<double>(n_subjects);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j <= i; ++j) {
      s[i][j] = s[i][j] / count;
      s[j][i] = s[i][j];
    }
  }
  for (std::size_t j = 0; j < n; ++j) {
    // Tested before the ridge, which would otherwise turn a variance of -5e-5 into an acceptable
    // 5e-5.
    if (!std::isfinite(s[j][j]) || s[j][j] < 0.0) return current;
    s[j][j] += 1e-4;
  }
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      double v = s[i][j];
      // A NaN would pass through std::min and std::max unchanged, so it is replaced by zero
      // correlation here.
      if (!std::isfinite(v)) {
        v = 0.0;
      } else {
        const double bound = 0.999 * std::sqrt(s[i][i] * s[j][j]);
        v = std::min(std::max(v, -bound), bound);
      }
      s[i][j] = s[j][i] = v;
    }
  }
  auto r = OmegaMatrix::from_covariance(s);
  return r ? std::move(*r) : current;
}

pk::ErrorModel blend_sigma(const pk::ErrorModel& current, const pk::ErrorModel& estimate) {
  using K = pk::ErrorModelKind;
  if (current.kind != estimate.kind || current.kind == K::Power) return estimate;
  // Current 0.2 and estimate 0.1 give 0.14 + 0.03 = 0.17. std::fmax ignores a NaN operand, so a
  // NaN mix becomes 1e-6.
  const auto mix = [](double c, double e) { return std::fmax(0.7 * c + 0.3 * e, 1e-6); };
  pk::ErrorModel out = current;
  out.a = mix(current.a, estimate.a);
  if (current.kind == K::Combined) out.b = mix(current.b, estimate.b);
  return out;
}

pk::ErrorModel sigma_from_residuals(const pk::ErrorModel& current, double sum_add, double sum_prop, std::size_t n) {
  using K = pk::ErrorModelKind;
  if (n == 0) return current;
  const double nn = static_cast<double>(n);
  // A sum of 0.5 over 50 observations gives sqrt(0.01) = 0.1; a perfect fit gives 1e-6, not zero.
  const double add = std::fmax(std::sqrt(sum_add / nn), 1e-6);
  const double prop = std::fmax(std::sqrt(sum_prop / nn), 1e-6);
  switch (current.kind) {
    case K::Additive:
      return pk::ErrorModel::additive(add);
    case K::Proportional:
      return pk::ErrorModel::proportional(prop);
    case K::Combined:
      return pk::ErrorModel::combined(add, prop);
    case K::Exponential:
    case K::Power:
      break;
  }
  return current;
}

double first_parameter(const pk::ErrorModel& em) { return em.a; }

}  // namespace tl_inference::foce
