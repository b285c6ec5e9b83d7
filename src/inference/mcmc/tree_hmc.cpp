/*
 * Decides when a NUTS trajectory has turned back and how likely a newly built half is to supply
 * the next proposal. The turning tests take dot products of a momentum sum with the end momenta
 * under the inverse mass, and anything non-finite counts as turned, so a broken trajectory stops
 * growing. The share functions turn two log weights into a probability that the header's templates
 * compare with a uniform draw: merge_share inside a subtree, progressive_share between the
 * trajectory and a new subtree.
 */
#include "inference/mcmc/tree_hmc.hpp"

namespace tl_inference::tree_hmc {

namespace {
constexpr double kInf = std::numeric_limits<double>::infinity();
}

bool is_turning(std::span<const double> rho, std::span<const double> p_minus, std::span<const double> p_plus,
                const Metric& metric, std::span<double> v_minus, std::span<double> v_plus, std::span<double> tmp) {
  double s_minus = 0.0;
  double s_plus = 0.0;
  const std::size_t n = rho.size();
  if (n == 0) return false;
  if (metric.is_dense()) {
    metric.mul_inv_mass_into(p_minus, v_minus, tmp);
    metric.mul_inv_mass_into(p_plus, v_plus, tmp);
    for (std::size_t i = 0; i < n; ++i) {
      s_minus += rho[i] * v_minus[i];
      s_plus += rho[i] * v_plus[i];
    }
  } else {
    const double* d = metric.inv_mass_diag.data();
    const std::size_t m = std::min(n, metric.inv_mass_diag.size());
    for (std::size_t i = 0; i < m; ++i) {
      const double rd = rho[i] * d[i];
      s_minus += rd * p_minus[i];
      s_plus += rd * p_plus[i];
    }
  }
  // A product of exactly zero is not a turn; NaN needs its own test because it compares false with
  // 0.
  return !std::isfinite(s_minus) || !std::isfinite(s_plus) || s_minus < 0.0 || s_plus < 0.0;
}

namespace detail {

bool join_turned_diagonal(const JoinSide& b, const JoinSide& f, const Metric& metric, std::span<const double> whole_rho,
                          std::span<const double> whole_minus, std::span<const double> whole_plus) {
  const std::size_t n = whole_rho.size();
  if (n == 0) return false;
  const double* d = metric.inv_mass_diag.data();
  const std::size_t m = std::min(n, metric.inv_mass_diag.size());
  double w_minus = 0.0, w_plus = 0.0, b_minus = 0.0, b_plus = 0.0, f_minus = 0.0, f_plus = 0.0;
  for (std::size_t i = 0; i < m; ++i) {
    const double rd = whole_rho[i] * d[i];
    w_minus += rd * whole_minus[i];
    w_plus += rd * whole_plus[i];
    // Each half is also tested with the neighbouring momentum of the other half added, which
    // catches a turn across the seam that the whole-trajectory sum can hide.
    const double rb = (b.rho[i] + f.p_minus[i]) * d[i];
    b_minus += rb * b.p_minus[i];
    b_plus += rb * f.p_minus[i];
    const double rf = (f.rho[i] + b.p_plus[i]) * d[i];
    f_minus += rf * b.p_plus[i];
    f_plus += rf * f.p_plus[i];
  }
  auto turned = [](double s_minus, double s_plus) {
    return !std::isfinite(s_minus) || !std::isfinite(s_plus) || s_minus < 0.0 || s_plus < 0.0;
  };
  return turned(w_minus, w_plus) || turned(b_minus, b_plus) || turned(f_minus, f_plus);
}

}  // namespace detail

bool is_turning(std::span<const double> rho, std::span<const double> p_minus, std::span<const double> p_plus,
                const Metric& metric) {
  const std::size_t n = std::max<std::size_t>(metric.is_dense() ? metric.dim : 0, rho.size());
  std::vector<double> a(n), b(n), c(n);
  return is_turning(rho, p_minus, p_plus, metric, a, b, c);
}

bool is_turning_sum(std::span<const double> rho_a, std::span<const double> rho_b, std::span<const double> p_minus,
                    std::span<const double> p_plus, const Metric& metric) {
  std::vector<double> sum(rho_a.size());
  for (std::size_t i = 0; i < sum.size(); ++i) sum[i] = rho_a[i] + (i < rho_b.size() ? rho_b[i] : 0.0);
  return is_turning(sum, p_minus, p_plus, metric);
}

double merge_share(double a, double b) {
  // Tested first, so when both weights are zero the left proposal stays.
  if (b == -kInf) return 0.0;
  if (a == -kInf) return 1.0;
  if (b == kInf) return a == kInf ? 0.5 : 1.0;
  if (a == kInf) return 0.0;
  const double delta = a - b;
  if (!std::isfinite(delta)) return 0.0;
  // Equals w_b / (w_a + w_b), with the exponent kept at or below zero so exp cannot overflow. For
  // a = 0 and b = ln 3, delta is -ln 3 and the result is 1 / (1/3 + 1) = 0.75.
  if (delta > 0.0) {
    const double e = std::exp(-delta);
    return e / (e + 1.0);
  }
  return 1.0 / (std::exp(delta) + 1.0);
}

double progressive_share(double a, double b) {
  if (b == -kInf) return 0.0;
  if (a == -kInf) return 1.0;
  if (b == kInf) return 1.0;
  if (a == kInf) return 0.0;
  const double delta = b - a;
  if (!std::isfinite(delta)) return 0.0;
  // A subtree at least as heavy as the trajectory is certain to win; one with half the weight
  // gives exp(-ln 2) = 0.5.
  if (delta >= 0.0) return 1.0;
  return std::fmin(std::exp(delta), 1.0);
}

}  // namespace tl_inference::tree_hmc
