/*
 * Evaluates the likelihood, its gradient and the predicted concentrations of a single-dose model
 * for a parameter vector. create validates the data once and stores it; nll and grad_nll then
 * check only their arguments, turn the parameters into a prepared closed form and run the
 * observation rule over the stored times. One-compartment oral takes its own path through
 * conc_oral_1cpt, while the other kinds are dispatched at compile time through Form. For those
 * kinds the gradient uses dual numbers where the rates are well separated and central differences
 * where they nearly coincide, and both multiply the rule's slope by the concentration's
 * derivatives.
 */
#include "inference/pk/compartment.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/checks.hpp"
#include "inference/pk/closed_form.hpp"
#include "inference/pk/dual.hpp"

namespace tl_inference::pk {

namespace {

// Absolute step, not scaled to the parameter. The divisor 2e-7 in grad_nll is twice this value
// written out, so the two must change together.
constexpr double kFdStep = 1e-7;

// The closed form of each kind: prepare(params, dose, F) gives a callable of t; exact(params)
// says whether the dual gradient applies (else central differences of the prepared form);
// center(params) is the concentration the central-difference gradient's slopes are taken at.
template <CompartmentKind K>
struct Form;

template <>
struct Form<CompartmentKind::TwoIv> {
  template <class T>
  static auto prepare(const T* p, double dose, double) {
    return prepare_2cpt_iv(dose, p[0], p[1], p[2], p[3]);
  }
  // The limit is 1e-10 while prepare_2cpt_iv merges the exponentials below 1e-12, so a dual
  // evaluation reaches only the two-exponential branch, where the division by alpha - beta stays
  // bounded.
  static bool exact(const double* p) {
    const auto r = two_cpt_rates(p[0], p[1], p[2], p[3]);
    return std::fabs(r.alpha - r.beta) >= 1e-10;
  }
  // Passing true forces the single averaged exponential even when the gap lies between 1e-12 and
  // 1e-10, where prepare would still use two terms.
  static auto center(const double* p, double dose, double) {
    return prepare_2cpt_iv(dose, p[0], p[1], p[2], p[3], true);
  }
};

template <>
struct Form<CompartmentKind::TwoOral> {
  template <class T>
  static auto prepare(const T* p, double dose, double f) {
    return prepare_2cpt_oral(dose, f, p[0], p[1], p[2], p[3], p[4]);
  }
  // A gap of 1e-10 or more also keeps the duals clear of the 1e-12 test that shifts ka in
  // prepare_2cpt_oral.
  static bool exact(const double* p) { return two_cpt_oral_gap(two_cpt_rates(p[0], p[1], p[2], p[3]), p[4]) >= 1e-10; }
  static auto center(const double* p, double dose, double f) { return prepare(p, dose, f); }
};

template <>
struct Form<CompartmentKind::ThreeIv> {
  template <class T>
  static auto prepare(const T* p, double dose, double) {
    // p[1] is passed twice: the rates need v1, and it also scales the dose.
    return prepare_3cpt_iv(dose, p[1], three_cpt_rates(p[0], p[1], p[2], p[3], p[4], p[5]));
  }
  static bool exact(const double* p) {
    return three_cpt_iv_gap(three_cpt_rates(p[0], p[1], p[2], p[3], p[4], p[5])) >= 1e-10;
  }
  static auto center(const double* p, double dose, double f) { return prepare(p, dose, f); }
};

template <>
struct Form<CompartmentKind::ThreeOral> {
  template <class T>
  static auto prepare(const T* p, double dose, double f) {
    return prepare_3cpt_oral(dose, f, p[1], p[6], three_cpt_rates(p[0], p[1], p[2], p[3], p[4], p[5]));
  }
  // Besides the spacing of the three roots this tests ka, p[6], against each of them, since the
  // weights divide by ka - lambda.
  static bool exact(const double* p) {
    return three_cpt_oral_gap(three_cpt_rates(p[0], p[1], p[2], p[3], p[4], p[5]), p[6]) >= 1e-10;
  }
  static auto center(const double* p, double dose, double f) { return prepare(p, dose, f); }
};

}  // namespace

// The checks run in order and the first failure is the one returned, so the error model is looked
// at only once the data have passed.
tl_core::Status check_pk_data(const std::vector<double>& times, const std::vector<double>& y, double dose,
                              const double* bioavailability, const ErrorModel& error_model,
                              std::optional<double> lloq) {
  if (times.empty()) return tl_core::validation_error("times must be non-empty");
  if (times.size() != y.size()) {
    return tl_core::validation_error("times/y length mismatch: " + std::to_string(times.size()) + " vs " +
                                     std::to_string(y.size()));
  }
  TL_TRY_VOID(tl_core::check_nonnegative_finite({}, "times", times));
  TL_TRY_VOID(tl_core::check_nonnegative_finite({}, "y", y));
  TL_TRY_VOID(tl_core::check_positive_finite({}, "dose", dose));
  // A null pointer marks a model without bioavailability, which is what create passes for the IV
  // kinds.
  if (bioavailability != nullptr) TL_TRY_VOID(tl_core::check_positive_finite({}, "bioavailability", *bioavailability));
  TL_TRY_VOID(error_model.validate());
  // A limit of 0 is accepted, and an absent one skips the test.
  if (lloq && (!std::isfinite(*lloq) || *lloq < 0.0)) return tl_core::validation_error("lloq must be finite and >= 0");
  return {};
}

template <CompartmentKind K>
tl_core::Result<CompartmentPkModel<K>> CompartmentPkModel<K>::create(std::vector<double> times, std::vector<double> y,
                                                                     double dose, double bioavailability,
                                                                     ErrorModel error_model, std::optional<double> lloq,
                                                                     LloqPolicy policy) {
  // Validation precedes the moves because it reads the vectors by reference; once moved from, they
  // could no longer be checked.
  TL_TRY_VOID(check_pk_data(times, y, dose, kOral ? &bioavailability : nullptr, error_model, lloq));
  CompartmentPkModel m;
  m.times_ = std::move(times);
  m.y_ = std::move(y);
  m.dose_ = dose;
  m.f_ = kOral ? bioavailability : 1.0;
  m.rule_ = ObservationRule{error_model, lloq, policy};
  return m;
}

template <CompartmentKind K>
tl_core::Bounds CompartmentPkModel<K>::parameter_bounds() const {
  tl_core::Bounds b;
  b.reserve(Traits::kDim);
  for (double lo : Traits::kLower) b.emplace_back(lo, std::numeric_limits<double>::infinity());
  return b;
}

template <CompartmentKind K>
tl_core::Status CompartmentPkModel<K>::check(std::span<const double> x) const {
  TL_TRY_VOID(tl_core::check_parameter_count({}, x.size(), Traits::kDim));
  TL_TRY_VOID(tl_core::check_positive_finite({}, "params", x));
  return {};
}

// The caller must have validated x, and out may be no longer than times_, because its size alone
// sets the loop.
template <CompartmentKind K>
void CompartmentPkModel<K>::concentrations(std::span<const double> x, std::span<double> out) const {
  const std::size_t n = out.size();
  if constexpr (K == CompartmentKind::OneOral) {
    for (std::size_t i = 0; i < n; ++i) out[i] = conc_oral_1cpt(dose_, f_, x[0], x[1], x[2], times_[i]);
  } else {
    const auto form = Form<K>::prepare(x.data(), dose_, f_);
    for (std::size_t i = 0; i < n; ++i) out[i] = form(times_[i]);
  }
}

template <CompartmentKind K>
tl_core::Result<double> CompartmentPkModel<K>::nll(std::span<const double> x) const {
  TL_TRY_VOID(check(x));
  const std::size_t n = std::min(times_.size(), y_.size());
  double sum = 0.0;
  if constexpr (K == CompartmentKind::OneOral) {
    for (std::size_t i = 0; i < n; ++i)
      sum += rule_.term(y_[i], conc_oral_1cpt(dose_, f_, x[0], x[1], x[2], times_[i]));
  } else {
    const auto form = Form<K>::prepare(x.data(), dose_, f_);
    for (std::size_t i = 0; i < n; ++i) sum += rule_.term(y_[i], form(times_[i]));
  }
  return sum;
}

template <CompartmentKind K>
tl_core::Status CompartmentPkModel<K>::grad_nll(std::span<const double> x, std::span<double> grad) const {
  TL_TRY_VOID(check(x));
  constexpr std::size_t d = Traits::kDim;
  if (grad.size() != d) {
    return tl_core::validation_error("gradient buffer has " + std::to_string(grad.size()) + " entries, expected " +
                                     std::to_string(d));
  }
  // Each branch below adds into grad, so whatever the buffer held must be cleared first.
  std::fill(grad.begin(), grad.end(), 0.0);
  const std::size_t n = std::min(times_.size(), y_.size());
  if constexpr (K == CompartmentKind::OneOral) {
    for (std::size_t i = 0; i < n; ++i) {
      // A skipped observation leaves the gradient unchanged, and testing it first saves evaluating
      // the concentration.
      if (rule_.skipped(y_[i])) continue;
      const ConcGrad1 c = conc_oral_and_grad(dose_, f_, x[0], x[1], x[2], times_[i]);
      const double s = rule_.slope(y_[i], c.c);
      grad[0] += s * c.dcl;
      grad[1] += s * c.dv;
      grad[2] += s * c.dka;
    }
  } else if (Form<K>::exact(x.data())) {
    std::array<Dual<d>, d> p;
    // Seeding slot k with parameter k makes c.d[k] the derivative by x[k], so one evaluation per
    // time yields all d partials.
    for (std::size_t k = 0; k < d; ++k) p[k] = Dual<d>::variable(x[k], k);
    const auto form = Form<K>::prepare(p.data(), dose_, f_);
    for (std::size_t i = 0; i < n; ++i) {
      if (rule_.skipped(y_[i])) continue;
      const Dual<d> c = form(times_[i]);
      const double s = rule_.slope(y_[i], c.v);
      for (std::size_t k = 0; k < d; ++k) grad[k] += s * c.d[k];
    }
  } else {
    using Prepared = decltype(Form<K>::prepare(x.data(), dose_, f_));
    // Two shifted forms per parameter, ten for the five of TwoOral, are prepared before the time
    // loop, so each observation costs only their evaluation.
    std::array<Prepared, d> plus, minus;
    std::array<double, d> w;
    for (std::size_t k = 0; k < d; ++k) {
      // Copying x again undoes the previous coordinate's shift, so that one parameter moves at a
      // time.
      std::copy(x.begin(), x.end(), w.begin());
      w[k] = x[k] + kFdStep;
      plus[k] = Form<K>::prepare(w.data(), dose_, f_);
      w[k] = x[k] - kFdStep;
      minus[k] = Form<K>::prepare(w.data(), dose_, f_);
    }
    const auto center = Form<K>::center(x.data(), dose_, f_);
    for (std::size_t i = 0; i < n; ++i) {
      if (rule_.skipped(y_[i])) continue;
      const double t = times_[i];
      const double s = rule_.slope(y_[i], center(t));
      // With shifted concentrations 2.0000003 and 1.9999999 the quotient is 4e-7 / 2e-7 = 2, which
      // s then turns into a likelihood slope.
      for (std::size_t k = 0; k < d; ++k) grad[k] += s * ((plus[k](t) - minus[k](t)) / 2e-7);
    }
  }
  return {};
}

template <CompartmentKind K>
tl_core::Result<std::vector<double>> CompartmentPkModel<K>::predict(std::span<const double> x) const {
  // The count is tested here rather than through check so that the message text comes from the
  // traits.
  if (x.size() != Traits::kDim) return tl_core::validation_error(Traits::kPredictCount + std::to_string(x.size()));
  TL_TRY_VOID(tl_core::check_positive_finite({}, "params", x));
  std::vector<double> out(times_.size());
  concentrations(x, out);
  return out;
}

// The members are defined in this source file, so each kind needs an instantiation here to match
// its extern declaration in the header.
template class CompartmentPkModel<CompartmentKind::OneOral>;
template class CompartmentPkModel<CompartmentKind::TwoIv>;
template class CompartmentPkModel<CompartmentKind::TwoOral>;
template class CompartmentPkModel<CompartmentKind::ThreeIv>;
template class CompartmentPkModel<CompartmentKind::ThreeOral>;

}  // namespace tl_inference::pk
