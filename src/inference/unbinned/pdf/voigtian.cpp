#include "inference/unbinned/pdf/voigtian.hpp"

#include <cstring>
#include <limits>
#include <numbers>

#include "compute/lanes.hpp"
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

// The event-independent inputs of the lane pass, for the mixtures at the parameters (0) and
// with mu (1), sigma (2) and gamma (3) stepped: V_k = lorentz_k / (d^2 + gamma_k^2) +
// gauss_k exp(d (-d / 2) / sigma_k^2) with d = x - mu_k.
struct VoigtLane {
  double mu[2];       // mu, mu + h_mu
  double s2[2];       // sigma^2, (sigma + h_sigma)^2
  double g2[2];       // gamma^2, (gamma + h_gamma)^2
  double lorentz[4];  // eta_k gamma_k / pi
  double gauss[4];    // (1 - eta_k) / (sigma_k sqrt(2 pi))
  double lz;          // ln Z at the parameters
  double h[3];        // the steps
  double dz[3];       // (ln Z_k - ln Z) / h_k
};

#define TL_LANE_BODY "inference/unbinned/pdf/voigtian_lanes.inl"
#include "compute/lanes_per_isa.inl"
#undef TL_LANE_BODY

Result<double> log_norm_of(const Mixture& m, double low, double high) {
  const double lorentz = (std::atan((high - m.mu) / m.gamma) - std::atan((low - m.mu) / m.gamma)) / std::numbers::pi;
  const double gauss = phi_cdf((high - m.mu) / m.sigma) - phi_cdf((low - m.mu) / m.sigma);
  const double z = m.eta * lorentz + (1.0 - m.eta) * gauss;
  if (std::isnan(z)) return computation_error("VoigtianPdf: normalization integral is not finite");
  if (!(z > 0.0)) return computation_error("VoigtianPdf: normalization integral is zero");
  const double log_z = std::log(z);
  if (!std::isfinite(log_z)) return computation_error("VoigtianPdf: normalization integral is not finite");
  return log_z;
}

Status check_params(std::span<const double> p) {
  if (p.size() != 3)
    return validation_error(format("VoigtianPdf expects 3 params (mu, sigma, gamma), got {}", p.size()));
  return {};
}
Status check_values(double mu, double sigma, double gamma) {
  if (!(std::isfinite(mu) && std::isfinite(sigma) && std::isfinite(gamma)))
    return validation_error(
        format("VoigtianPdf: all params must be finite, got mu={}, sigma={}, gamma={}", mu, sigma, gamma));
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
  const double hm = (std::abs(mu) + 1.0) * 1e-6, hs = sigma * 1e-6, hg = gamma * 1e-6;
  const Mixture m0(mu, sigma, gamma), mm(mu + hm, sigma, gamma), ms(mu, sigma + hs, gamma), mg(mu, sigma, gamma + hg);
  const double lz = TL_TRY(log_norm_of(m0, col.low, col.high));
  const double lzm = TL_TRY(log_norm_of(mm, col.low, col.high));
  const double lzs = TL_TRY(log_norm_of(ms, col.low, col.high));
  const double lzg = TL_TRY(log_norm_of(mg, col.low, col.high));
  VoigtLane lc;
  lc.mu[0] = m0.mu;
  lc.mu[1] = mm.mu;
  lc.s2[0] = m0.sigma * m0.sigma;
  lc.s2[1] = ms.sigma * ms.sigma;
  lc.g2[0] = m0.gamma * m0.gamma;
  lc.g2[1] = mg.gamma * mg.gamma;
  const Mixture* sets[4] = {&m0, &mm, &ms, &mg};
  for (std::size_t k = 0; k < 4; ++k) {
    lc.lorentz[k] = sets[k]->eta * sets[k]->gamma / std::numbers::pi;
    lc.gauss[k] = (1.0 - sets[k]->eta) / (sets[k]->sigma * 2.5066282746310002);
  }
  lc.lz = lz;
  lc.h[0] = hm;
  lc.h[1] = hs;
  lc.h[2] = hg;
  lc.dz[0] = (lzm - lz) / hm;
  lc.dz[1] = (lzs - lz) / hs;
  lc.dz[2] = (lzg - lz) / hg;
#if TL_HAVE_AVX2_LANES
  if (tl_compute::simd::lanes::wide())
    avx2::voigt_grad_lanes(lc, col.x.data(), col.x.size(), out_logp.data(), out_grad.data());
  else
#endif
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
