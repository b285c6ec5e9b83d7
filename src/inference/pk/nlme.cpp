/*
 * Evaluates a joint negative log-likelihood and its gradient over one flat vector: six population
 * entries, then one block of n etas each for cl, v and ka. with_error_model checks the data once
 * and stores it; nll and grad_nll then decode each vector through unpack before looping over the
 * observations. Names, start values, bounds and gradient offsets all rely on the same layout and
 * must change together. grad_nll differentiates nll term by term, so a new term in one needs its
 * counterpart in the other.
 */
#include "inference/pk/nlme.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/checks.hpp"
#include "inference/pk/closed_form.hpp"

namespace tl_inference::pk {

namespace {
constexpr std::uint64_t kMaxSubjects = 1000000;
}  // namespace

tl_core::Result<OneCompartmentOralPkNlmeModel> OneCompartmentOralPkNlmeModel::with_error_model(
    std::vector<double> times, std::vector<double> y, std::vector<std::uint64_t> subject_idx, std::uint64_t n_subjects,
    double dose, double bioavailability, ErrorModel error_model, std::optional<double> lloq, LloqPolicy policy) {
  if (times.empty()) return tl_core::validation_error("times must be non-empty");
  if (times.size() != y.size() || times.size() != subject_idx.size()) {
    return tl_core::validation_error("times/y/subject_idx length mismatch: " + std::to_string(times.size()) + ", " +
                                     std::to_string(y.size()) + ", " + std::to_string(subject_idx.size()));
  }
  if (n_subjects == 0) return tl_core::validation_error("n_subjects must be > 0");
  // nll and grad_nll index the eta slices with these values unchecked, so each must be below
  // n_subjects. A subject without observations is accepted; only the penalty then acts on its
  // etas.
  for (std::uint64_t s : subject_idx) {
    if (s >= n_subjects) return tl_core::validation_error("subject_idx must be in [0, n_subjects)");
  }
  // The parameter vector holds 3 entries per subject and is sized from this count.
  if (n_subjects > kMaxSubjects) return tl_core::validation_error("n_subjects must be <= 1000000");
  TL_TRY_VOID(tl_core::check_nonnegative_finite({}, "times", times));
  TL_TRY_VOID(tl_core::check_nonnegative_finite({}, "y", y));
  TL_TRY_VOID(tl_core::check_positive_finite({}, "dose", dose));
  TL_TRY_VOID(tl_core::check_positive_finite({}, "bioavailability", bioavailability));
  TL_TRY_VOID(error_model.validate());
  // A limit of 0 is accepted and has no effect, since y has been checked to be non-negative.
  if (lloq && (!std::isfinite(*lloq) || *lloq < 0.0)) return tl_core::validation_error("lloq must be finite and >= 0");
  OneCompartmentOralPkNlmeModel m;
  m.times_ = std::move(times);
  m.y_ = std::move(y);
  m.subject_ = std::move(subject_idx);
  m.n_ = static_cast<std::size_t>(n_subjects);
  m.dose_ = dose;
  m.f_ = bioavailability;
  m.rule_ = ObservationRule{error_model, lloq, policy};
  return m;
}

// Splits x without copying. For n = 2 the vector has 12 entries, with eta_cl at 6-7, eta_v at 8-9
// and eta_ka at 10-11.
tl_core::Result<NlmeParams> OneCompartmentOralPkNlmeModel::unpack(std::size_t n, std::span<const double> x) {
  // Must precede the slicing below, because first and subspan require x to be long enough.
  TL_TRY_VOID(tl_core::check_parameter_count({}, x.size(), 3 * n + 6));
  // The omegas are divided by and logged later, so zero or negative values are refused here. The
  // etas may take either sign and are not checked.
  TL_TRY_VOID(tl_core::check_positive_finite({}, "population/omega params", x.first(6)));
  return NlmeParams{x[0], x[1], x[2], x[3], x[4], x[5], x.subspan(6, n), x.subspan(6 + n, n), x.subspan(6 + 2 * n, n)};
}

std::vector<std::string> OneCompartmentOralPkNlmeModel::parameter_names() const {
  std::vector<std::string> names = {"cl_pop", "v_pop", "ka_pop", "omega_cl", "omega_v", "omega_ka"};
  names.reserve(dim());
  // The group order must match the slices made in unpack.
  for (const char* group : {"eta_cl[", "eta_v[", "eta_ka["}) {
    for (std::size_t s = 0; s < n_; ++s) names.push_back(group + std::to_string(s) + "]");
  }
  return names;
}

std::vector<double> OneCompartmentOralPkNlmeModel::parameter_init() const {
  // Etas of 0 start every subject at the population values, since exp(0) = 1.
  std::vector<double> x(dim(), 0.0);
  x[0] = 1.0;
  x[1] = 10.0;
  x[2] = 1.0;
  x[3] = x[4] = x[5] = 0.2;
  return x;
}

tl_core::Bounds OneCompartmentOralPkNlmeModel::parameter_bounds() const {
  constexpr double inf = std::numeric_limits<double>::infinity();
  tl_core::Bounds b(dim(), {-inf, inf});
  // The lower bound keeps the first six entries strictly positive, as unpack demands; the etas
  // stay unbounded.
  for (std::size_t k = 0; k < 6; ++k) b[k] = {1e-12, inf};
  return b;
}

tl_core::Result<double> OneCompartmentOralPkNlmeModel::nll(std::span<const double> x) const {
  const NlmeParams p = TL_TRY(unpack(n_, x));
  const std::size_t n = std::min({times_.size(), y_.size(), subject_.size()});
  double sum = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t s = subject_[i];
    // The exponential keeps individual values positive for any finite eta of moderate size: eta =
    // 0.2 scales the population value by about 1.22.
    const double cl = p.cl_pop * std::exp(p.eta_cl[s]);
    const double v = p.v_pop * std::exp(p.eta_v[s]);
    const double ka = p.ka_pop * std::exp(p.eta_ka[s]);
    sum += rule_.term(y_[i], conc_oral_1cpt(dose_, f_, cl, v, ka, times_[i]));
  }
  // Negative log density of eta ~ N(0, omega^2) without its constant. For eta = omega = 0.2 it
  // adds ln 0.2 + 0.5, about -1.109. The ln omega part stops omega from growing freely to make the
  // etas cheap.
  const auto penalty = [&](std::span<const double> eta, double omega) {
    for (double e : eta) sum += std::log(omega) + e * e * 0.5 / (omega * omega);
  };
  penalty(p.eta_cl, p.omega_cl);
  penalty(p.eta_v, p.omega_v);
  penalty(p.eta_ka, p.omega_ka);
  return sum;
}

tl_core::Status OneCompartmentOralPkNlmeModel::grad_nll(std::span<const double> x, std::span<double> grad) const {
  const NlmeParams p = TL_TRY(unpack(n_, x));
  if (grad.size() != dim()) {
    return tl_core::validation_error("gradient buffer has " + std::to_string(grad.size()) + " entries, expected " +
                                     std::to_string(dim()));
  }
  // The loops below accumulate with +=, so earlier contents of the buffer must be cleared.
  std::fill(grad.begin(), grad.end(), 0.0);
  const std::size_t n = std::min({times_.size(), y_.size(), subject_.size()});
  for (std::size_t i = 0; i < n; ++i) {
    // The slope would be 0 anyway; skipping saves the concentration and its partials.
    if (rule_.skipped(y_[i])) continue;
    const std::size_t s = subject_[i];
    const double cl = p.cl_pop * std::exp(p.eta_cl[s]);
    const double v = p.v_pop * std::exp(p.eta_v[s]);
    const double ka = p.ka_pop * std::exp(p.eta_ka[s]);
    const ConcGrad1 c = conc_oral_and_grad(dose_, f_, cl, v, ka, times_[i]);
    const double g = rule_.slope(y_[i], c.c);
    // Chain rule through cl = cl_pop * exp(eta): the derivative is cl / cl_pop in cl_pop and cl
    // itself in eta. The v and ka pairs follow the same pattern.
    grad[0] += g * c.dcl * (cl / p.cl_pop);
    grad[6 + s] += g * c.dcl * cl;
    grad[1] += g * c.dv * (v / p.v_pop);
    grad[6 + n_ + s] += g * c.dv * v;
    grad[2] += g * c.dka * (ka / p.ka_pop);
    grad[6 + 2 * n_ + s] += g * c.dka * ka;
  }
  const auto penalty = [&](std::span<const double> eta, double omega, std::size_t omega_at, std::size_t eta_at) {
    double ss = 0.0;
    for (std::size_t s = 0; s < eta.size(); ++s) {
      grad[eta_at + s] += eta[s] / (omega * omega);
      ss += eta[s] * eta[s];
    }
    // Derivative of n ln omega + ss / (2 omega^2). With n = 2, omega = 0.5 and etas of 0.5 and
    // -0.5, ss is 0.5 and the result is 4 - 4 = 0: omega already fits the spread.
    grad[omega_at] += static_cast<double>(n_) / omega - ss / (omega * omega * omega);
  };
  penalty(p.eta_cl, p.omega_cl, 3, 6);
  penalty(p.eta_v, p.omega_v, 4, 6 + n_);
  penalty(p.eta_ka, p.omega_ka, 5, 6 + 2 * n_);
  return {};
}

}  // namespace tl_inference::pk
