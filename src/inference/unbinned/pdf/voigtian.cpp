#include "inference/unbinned/pdf/voigtian.hpp"

#include <cstring>
#include <limits>
#include <numbers>

#include "compute/lanes.hpp"
#include "core/checks.hpp"
#include "inference/unbinned/pdf/common.hpp"

namespace tl_unbinned::pdf::voigtian {

using namespace pdf::detail;

double VoigtianPdf::eta(double sigma, double gamma) {
  const double fl = 2.0 * gamma;
  const double fg = 2.0 * sigma * 1.1774100225154747;
  const double fl2 = fl * fl, fl3 = fl2 * fl, fl4 = fl3 * fl, fl5 = fl4 * fl;
  const double fg2 = fg * fg, fg3 = fg2 * fg, fg4 = fg3 * fg, fg5 = fg4 * fg;
  const double f =
      std::pow(fl5 + 0.07842 * fg * fl4 + 4.47163 * fg2 * fl3 + 2.42843 * fg3 * fl2 + fg5 + 2.69269 * fg4 * fl, 0.2);
  const double r = fl / f;
  double e = 1.36603 * r - 0.47719 * r * r + 0.11116 * r * r * r;
  if (e < 0.0) e = 0.0;
  if (e > 1.0) e = 1.0;
  return e;
}

namespace {

struct Mixture {
  double mu, sigma, gamma, eta;
  Mixture(double mu_, double sigma_, double gamma_)
      : mu(mu_), sigma(sigma_), gamma(gamma_), eta(VoigtianPdf::eta(sigma_, gamma_)) {}
  double value(double x) const {
    const double d = x - mu;
    return eta * gamma / (std::numbers::pi * (d * d + gamma * gamma)) +
           (1.0 - eta) * std::exp(d * (-0.5 * d) / (sigma * sigma)) / (sigma * 2.5066282746310002);
  }
  // value() over a block of at most kBlock points, with the exponentials taken together.
  void values(const double* x, double* out, std::size_t m) const {
    double arg[kBlock];
    for (std::size_t i = 0; i < m; ++i) {
      const double d = x[i] - mu;
      arg[i] = d * (-0.5 * d) / (sigma * sigma);
    }
    exp_block(arg, out, m);
    const double lorentz = eta * gamma / std::numbers::pi, gauss = (1.0 - eta) / (sigma * 2.5066282746310002);
    for (std::size_t i = 0; i < m; ++i) {
      const double d = x[i] - mu;
      out[i] = lorentz / (d * d + gamma * gamma) + gauss * out[i];
    }
  }
};

// ln V of a block, -inf where V is not positive (NaN included).
void log_of_values(const double* v, double* out, std::size_t m) {
  log_block(v, out, m);
  for (std::size_t i = 0; i < m; ++i)
    if (!(v[i] > 0.0)) out[i] = -kInf;
}

// The event-independent inputs of the lane pass. With d = x - mu, the mixture is
// V = lorentz / (d^2 + gamma^2) + gauss exp(d (-d / 2) / sigma^2), and its derivatives
// dV/dmu = lorentz 2d / den^2 + gauss e d / sigma^2,
// dV/dsigma = eta_s (L - G) + gauss e (d^2 / sigma^2 - 1) / sigma,
// dV/dgamma = eta_g (L - G) + lorentz / den (1 / gamma - 2 gamma / den),
// with L = lorentz_raw / den and G = gauss_raw e the two components of unit weight.
struct VoigtLane {
  double mu;
  double s2;           // sigma^2
  double g2;           // gamma^2
  double lorentz;      // eta gamma / pi
  double gauss;        // (1 - eta) / (sigma sqrt(2 pi))
  double lorentz_raw;  // gamma / pi
  double gauss_raw;    // 1 / (sigma sqrt(2 pi))
  double eta_s;        // d eta / d sigma
  double eta_g;        // d eta / d gamma
  double inv_sigma;
  double inv_gamma;
  double two_gamma;
  double lz;     // ln Z at the parameters
  double dz[3];  // d ln Z / d(mu, sigma, gamma)
};

#define TL_LANE_BODY "inference/unbinned/pdf/voigtian_lanes.inl"
#include "compute/lanes_per_isa.inl"
#undef TL_LANE_BODY

// d eta / d sigma and d eta / d gamma, zero where eta is clamped. eta depends on the ratio
// u = f_G / f_L = sigma 1.1774100225154747 / gamma alone: F / f_L = Q(u)^(1/5) with Q the
// quintic over f_L^5, so r = Q(u)^(-1/5).
void eta_derivatives(double sigma, double gamma, double eta, double& d_sigma, double& d_gamma) {
  d_sigma = 0.0;
  d_gamma = 0.0;
  if (!(eta > 0.0 && eta < 1.0)) return;
  constexpr double c0 = 1.1774100225154747;
  const double u = sigma * c0 / gamma;
  const double u2 = u * u, u3 = u2 * u, u4 = u3 * u, u5 = u4 * u;
  const double q = 1.0 + 0.07842 * u + 4.47163 * u2 + 2.42843 * u3 + 2.69269 * u4 + u5;
  const double dq = 0.07842 + 2.0 * 4.47163 * u + 3.0 * 2.42843 * u2 + 4.0 * 2.69269 * u3 + 5.0 * u4;
  if (!std::isfinite(q) || !std::isfinite(dq)) return;
  const double r = std::pow(q, -0.2);
  const double deta_dr = 1.36603 - 2.0 * 0.47719 * r + 3.0 * 0.11116 * r * r;
  const double deta_du = deta_dr * (-0.2 * r * dq / q);
  d_sigma = deta_du * c0 / gamma;
  d_gamma = -deta_du * u / gamma;
}

// The terms of the normaliser's derivatives at one bound (in units of the scaled distance),
// zero at an infinite bound.
inline double lorentz_density(double u) { return 1.0 / (1.0 + u * u); }
inline double lorentz_moment(double u) { return std::isfinite(u) ? u / (1.0 + u * u) : 0.0; }
inline double gauss_density(double t) { return std::isfinite(t) ? phi_pdf(t) : 0.0; }
inline double gauss_moment(double t) { return std::isfinite(t) ? t * phi_pdf(t) : 0.0; }

// ln Z in closed form, and with `grad` its derivatives in (mu, sigma, gamma), given the
// derivatives of eta.
Result<double> log_norm_of(const Mixture& m, double low, double high, double* grad = nullptr, double eta_s = 0.0,
                           double eta_g = 0.0) {
  const double lorentz = (std::atan((high - m.mu) / m.gamma) - std::atan((low - m.mu) / m.gamma)) / std::numbers::pi;
  const double gauss = phi_cdf((high - m.mu) / m.sigma) - phi_cdf((low - m.mu) / m.sigma);
  const double z = m.eta * lorentz + (1.0 - m.eta) * gauss;
  if (std::isnan(z)) return computation_error("VoigtianPdf: normalization integral is not finite");
  if (!(z > 0.0)) return computation_error("VoigtianPdf: normalization integral is zero");
  const double log_z = std::log(z);
  if (!std::isfinite(log_z)) return computation_error("VoigtianPdf: normalization integral is not finite");
  if (grad != nullptr) {
    const double uh = (high - m.mu) / m.gamma, ul = (low - m.mu) / m.gamma;
    const double th = (high - m.mu) / m.sigma, tl = (low - m.mu) / m.sigma;
    const double pg = std::numbers::pi * m.gamma;
    const double dl_mu = -(lorentz_density(uh) - lorentz_density(ul)) / pg;
    const double dl_gamma = -(lorentz_moment(uh) - lorentz_moment(ul)) / pg;
    const double dg_mu = -(gauss_density(th) - gauss_density(tl)) / m.sigma;
    const double dg_sigma = -(gauss_moment(th) - gauss_moment(tl)) / m.sigma;
    grad[0] = (m.eta * dl_mu + (1.0 - m.eta) * dg_mu) / z;
    grad[1] = (eta_s * (lorentz - gauss) + (1.0 - m.eta) * dg_sigma) / z;
    grad[2] = (eta_g * (lorentz - gauss) + m.eta * dl_gamma) / z;
  }
  return log_z;
}

Status check_params(std::span<const double> p) {
  if (p.size() != 3)
    return validation_error(format("VoigtianPdf expects 3 params (mu, sigma, gamma), got {}", p.size()));
  return {};
}
Status check_values(double mu, double sigma, double gamma) {
  if (!(std::isfinite(mu) && std::isfinite(sigma) && std::isfinite(gamma)))
    return tl_core::refusal(
        true, format("VoigtianPdf: all params must be finite, got mu={}, sigma={}, gamma={}", mu, sigma, gamma));
  if (!(sigma > 0.0 && gamma > 0.0))
    return validation_error(format("VoigtianPdf: sigma and gamma must be > 0, got sigma={}, gamma={}", sigma, gamma));
  return {};
}

}  // namespace

double VoigtianPdf::voigt_unnorm(double x, double mu, double sigma, double gamma) {
  return Mixture(mu, sigma, gamma).value(x);
}

Result<double> VoigtianPdf::log_norm(double low, double high, double mu, double sigma, double gamma) {
  return log_norm_of(Mixture(mu, sigma, gamma), low, high);
}

Status VoigtianPdf::log_prob_batch(const EventStore& events, std::span<const double> params,
                                   std::span<double> out) const {
  TL_TRY_VOID(check_params(params));
  TL_TRY_VOID(check_values(params[0], params[1], params[2]));
  TL_TRY_VOID(check_out("VoigtianPdf", events.n_events(), out.size()));
  const Column1d col = TL_TRY(column_and_bounds(events, observable_, false));
  const Mixture m(params[0], params[1], params[2]);
  const double log_z = TL_TRY(log_norm_of(m, col.low, col.high));
  const std::size_t n = col.x.size();
  double v[kBlock];
  for (std::size_t start = 0; start < n; start += kBlock) {
    const std::size_t len = std::min(kBlock, n - start);
    m.values(col.x.data() + start, v, len);
    log_of_values(v, out.data() + start, len);
    for (std::size_t i = 0; i < len; ++i) out[start + i] -= log_z;
  }
  return {};
}

Status VoigtianPdf::log_prob_grad_batch(const EventStore& events, std::span<const double> params,
                                        std::span<double> out_logp, std::span<double> out_grad) const {
  TL_TRY_VOID(check_params(params));
  const double mu = params[0], sigma = params[1], gamma = params[2];
  TL_TRY_VOID(check_values(mu, sigma, gamma));
  TL_TRY_VOID(check_out_grad("VoigtianPdf", events.n_events(), out_logp.size(), out_grad.size(), 3));
  const Column1d col = TL_TRY(column_and_bounds(events, observable_, false));
  const Mixture m0(mu, sigma, gamma);
  VoigtLane lc;
  eta_derivatives(sigma, gamma, m0.eta, lc.eta_s, lc.eta_g);
  lc.lz = TL_TRY(log_norm_of(m0, col.low, col.high, lc.dz, lc.eta_s, lc.eta_g));
  lc.mu = mu;
  lc.s2 = sigma * sigma;
  lc.g2 = gamma * gamma;
  lc.lorentz = m0.eta * gamma / std::numbers::pi;
  lc.gauss = (1.0 - m0.eta) / (sigma * 2.5066282746310002);
  lc.lorentz_raw = gamma / std::numbers::pi;
  lc.gauss_raw = 1.0 / (sigma * 2.5066282746310002);
  lc.inv_sigma = 1.0 / sigma;
  lc.inv_gamma = 1.0 / gamma;
  lc.two_gamma = 2.0 * gamma;
  if (tl_compute::simd::lanes::wide())
    avx2::voigt_grad_lanes(lc, col.x.data(), col.x.size(), out_logp.data(), out_grad.data());
  else
    portable::voigt_grad_lanes(lc, col.x.data(), col.x.size(), out_logp.data(), out_grad.data());
  return {};
}

Result<EventStore> VoigtianPdf::sample(std::span<const double> params, std::uint64_t n_events,
                                       std::span<const Bounds> support, Rng& rng) const {
  TL_TRY_VOID(check_params(params));
  TL_TRY_VOID(check_support_count("VoigtianPdf", support));
  TL_TRY_VOID(check_values(params[0], params[1], params[2]));
  TL_TRY_VOID(check_finite_support("VoigtianPdf", support[0]));
  const auto [low, high] = support[0];
  const Mixture m(params[0], params[1], params[2]);
  constexpr std::size_t kGrid = 4096;
  const double dx = (high - low) / static_cast<double>(kGrid - 1);
  std::vector<double> xs(kGrid), ys(kGrid), cdf;
  for (std::size_t i = 0; i < kGrid; ++i) {
    xs[i] = low + dx * static_cast<double>(i);
    const double v = m.value(xs[i]);
    ys[i] = (v > 0.0 && std::isfinite(v)) ? v : 0.0;
  }
  const double total = trapezoid_cdf(ys, dx, cdf);
  if (!(total > 0.0 && std::isfinite(total)))
    return computation_error("VoigtianPdf::sample failed: numerical integral is non-positive");
  std::vector<double> draws;
  draws.reserve(reserve_hint(n_events));
  for (std::uint64_t k = 0; k < n_events; ++k)
    draws.push_back(clamp_to(invert_table(xs, cdf, uniform(rng)), low, high));
  return store_of_draws(observable_, support[0], std::move(draws));
}

}  // namespace tl_unbinned::pdf::voigtian
