// The structural models of the population fits as prediction closures over one subject's
// times: model.predict(theta, eta, dose_entry, times, out). Individual parameters are
// theta_k exp(eta_k) unless a transform says otherwise; every single-dose form gives the
// concentration after one dose D at time 0.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <span>
#include <type_traits>
#include <vector>

#include "inference/pk/closed_form.hpp"
#include "inference/pk/dosing.hpp"
#include "inference/population/request.hpp"
#include "inference/population/specs.hpp"

namespace tl_inference::foce {

// The one-compartment oral prediction: e^(-k t) (D F Ka / V) g(t) with
// g = -expm1(-(Ka - k) t)/(Ka - k), or t when |Ka - k| < 1e-10. Where |(Ka - k) t| > 0.5 the
// difference 1 - e^(-(Ka - k) t) loses no accuracy and takes the cheaper exp.
template <class T = double>
inline T conc_1cpt_oral(T dose, T f, T cl, T v, T ka, T t) {
  using std::exp, std::expm1, std::fabs;
  const T k = cl / v;
  const T d = ka - k;
  const T x = -d * t;
  const T g = fabs(d) >= T(1e-10) ? (fabs(x) > T(0.5) ? T(1) - exp(x) : -expm1(x)) / d : t;
  return exp(-k * t) * (dose * f * ka / v) * g;
}

// A prediction with its gradient and Hessian in the three random effects of CL, V and Ka; the
// Hessian is packed by rows of its lower triangle (00, 10, 11, 20, 21, 22).
struct PredictionJet {
  double value = 0.0;
  double grad[3] = {0.0, 0.0, 0.0};
  double hess[6] = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
};

// (ln g)' and (ln g)'' in u = (Ka - k) t, g = (1 - e^(-u))/u: the series of 1/(e^u - 1) - 1/u
// (Bernoulli numbers, to u^15) where |u| <= 0.5, the closed forms from ex = e^(-u) beyond.
inline void oral_log_g_slopes(double u, double ex, double& d1, double& d2) {
  if (std::fabs(u) <= 0.5) {
    const double w = u * u;
    constexpr double c[8] = {0.08333333333333333,    -0.001388888888888889,  3.306878306878307e-05,
                             -8.267195767195768e-07, 2.08767569878681e-08,   -5.284190138687493e-10,
                             1.3382536530684679e-11, -3.3896802963225827e-13};
    double p = c[7], q = 15.0 * c[7];
    for (int m = 6; m >= 0; --m) {
      p = p * w + c[m];
      q = q * w + (2.0 * m + 1.0) * c[m];
    }
    d1 = -0.5 + u * p;
    d2 = q;
    return;
  }
  const double inv = 1.0 / (1.0 - ex), q = ex * inv, inv_u = 1.0 / u;
  d1 = q - inv_u;
  d2 = inv_u * inv_u - q * inv;
}

// conc_1cpt_oral (the same operations, so the same values) with its derivatives in the random
// effects, CL = theta_0 e^eta_0 and so on, at the times of one subject: ln C = ln(D F) + ln Ka -
// ln V - k t + ln g, so every derivative reuses the prediction's two exponentials.
class Oral1Jets {
 public:
  Oral1Jets(double dose, double f, double cl, double v, double ka)
      : k_(cl / v), ka_(ka), d_(ka - k_), scale_(dose * f * ka / v), limit_(!(std::fabs(d_) >= 1e-10)) {}

  PredictionJet at(double t) const {
    const double x = -d_ * t;
    double g = t, ex = 0.0;
    if (!limit_) {
      if (std::fabs(x) > 0.5) {
        ex = std::exp(x);
        g = (1.0 - ex) / d_;
      } else {
        g = -std::expm1(x) / d_;
      }
    } else if (std::fabs(x) > 0.5) {
      ex = std::exp(x);
    }
    PredictionJet j;
    j.value = std::exp(-k_ * t) * scale_ * g;
    double d1, d2;
    oral_log_g_slopes(-x, ex, d1, d2);
    const double kt = k_ * t, kat = ka_ * t;
    // In a = ln k and b = ln Ka; eta_0 moves a, eta_1 moves a by -1 and ln V by +1, eta_2 moves b.
    const double la = -kt * (1.0 + d1), lb = 1.0 + d1 * kat;
    const double laa = la + d2 * kt * kt, lab = -d2 * kt * kat, lbb = d1 * kat + d2 * kat * kat;
    const double l1 = -la - 1.0;
    const double c = j.value;
    j.grad[0] = c * la;
    j.grad[1] = c * l1;
    j.grad[2] = c * lb;
    j.hess[0] = c * (laa + la * la);
    j.hess[1] = c * (la * l1 - laa);
    j.hess[2] = c * (laa + l1 * l1);
    j.hess[3] = c * (lab + lb * la);
    j.hess[4] = c * (lb * l1 - lab);
    j.hess[5] = c * (lbb + lb * lb);
    return j;
  }

 private:
  double k_, ka_, d_, scale_;
  bool limit_;
};

inline PredictionJet conc_1cpt_oral_jet(double dose, double f, double cl, double v, double ka, double t) {
  return Oral1Jets(dose, f, cl, v, ka).at(t);
}

// The compartment form of a runtime model as the template argument of `f`.
template <class F>
decltype(auto) visit_model(CompartmentModel m, F&& f) {
  using CM = CompartmentModel;
  switch (m) {
    case CM::Iv1:
      return f(std::integral_constant<CM, CM::Iv1>{});
    case CM::Iv2:
      return f(std::integral_constant<CM, CM::Iv2>{});
    case CM::Oral2:
      return f(std::integral_constant<CM, CM::Oral2>{});
    case CM::Iv3:
      return f(std::integral_constant<CM, CM::Iv3>{});
    case CM::Oral3:
      return f(std::integral_constant<CM, CM::Oral3>{});
    case CM::Oral1:
      break;
  }
  return f(std::integral_constant<CM, CM::Oral1>{});
}

// The messages of a model's shape checks.
struct ModelText {
  const char* theta_message;
  const char* omega_message;
  const char* omega_init_message;
};

inline constexpr ModelText text_of(CompartmentModel m) {
  switch (m) {
    case CompartmentModel::Iv1:
      return {"theta_init must have 2 elements [CL, V]", "omega must be 2×2",
              "omega_init must have 2 elements for 1-cpt IV"};
    case CompartmentModel::Oral1:
      return {"theta_init must have 3 elements", "omega must be 3×3", "omega_init must have 3 elements"};
    case CompartmentModel::Iv2:
      return {"theta_init must have 4 elements [CL, V1, Q, V2]", "omega must be 4×4",
              "omega_init must have 4 elements for 2-cpt IV"};
    case CompartmentModel::Oral2:
      return {"theta_init must have 5 elements [CL, V1, Q, V2, Ka]", "omega must be 5×5",
              "omega_init must have 5 elements for 2-cpt oral"};
    case CompartmentModel::Iv3:
      return {"theta_init must have 6 elements [CL, V1, Q2, V2, Q3, V3]", "omega must be 6×6",
              "omega_init must have 6 elements for 3-cpt IV"};
    case CompartmentModel::Oral3:
      return {"theta_init must have 7 elements [CL, V1, Q2, V2, Q3, V3, Ka]", "omega must be 7×7",
              "omega_init must have 7 elements for 3-cpt oral"};
  }
  return {"", "", ""};
}

// Single-dose concentrations at `times` from the individual parameters p (theta order of the
// model: CL, V[, Ka]; CL, V1, Q, V2[, Ka]; CL, V1, Q2, V2, Q3, V3[, Ka]).
template <CompartmentModel M>
void single_dose(const double* p, double dose, double f, std::span<const double> times, std::span<double> out) {
  const std::size_t n = times.size();
  if constexpr (M == CompartmentModel::Iv1) {
    const double scale = dose / p[1], k = p[0] / p[1];
    for (std::size_t i = 0; i < n; ++i) out[i] = scale * std::exp(-k * times[i]);
  } else if constexpr (M == CompartmentModel::Oral1) {
    for (std::size_t i = 0; i < n; ++i) out[i] = conc_1cpt_oral(dose, f, p[0], p[1], p[2], times[i]);
  } else if constexpr (M == CompartmentModel::Iv2) {
    const auto e = pk::prepare_2cpt_iv(dose, p[0], p[1], p[3], p[2]);
    for (std::size_t i = 0; i < n; ++i) out[i] = e(times[i]);
  } else if constexpr (M == CompartmentModel::Oral2) {
    const auto e = pk::prepare_2cpt_oral(dose, f, p[0], p[1], p[3], p[2], p[4]);
    for (std::size_t i = 0; i < n; ++i) out[i] = e(times[i]);
  } else if constexpr (M == CompartmentModel::Iv3) {
    const auto e = pk::prepare_3cpt_iv(dose, p[1], pk::three_cpt_rates(p[0], p[1], p[2], p[3], p[4], p[5]));
    for (std::size_t i = 0; i < n; ++i) out[i] = e(times[i]);
  } else {
    const auto e =
        pk::prepare_3cpt_oral(dose * f, 1.0, p[1], p[6], pk::three_cpt_rates(p[0], p[1], p[2], p[3], p[4], p[5]));
    for (std::size_t i = 0; i < n; ++i) out[i] = e(times[i]);
  }
}

// theta_k exp(eta_k) with the dose entry as the dose (F the captured bioavailability).
template <CompartmentModel M>
struct SingleDoseModel {
  double bioavailability = 1.0;

  void predict(std::span<const double> theta, std::span<const double> eta, double dose, std::span<const double> times,
               std::span<double> out) const {
    constexpr std::size_t n = n_theta_of(M);
    double p[n];
    for (std::size_t k = 0; k < n; ++k) p[k] = theta[k] * std::exp(eta[k]);
    single_dose<M>(p, dose, bioavailability, times, out);
  }

  // The one-compartment oral predictions with their eta-derivatives, one time at a time.
  Oral1Jets jets(std::span<const double> theta, std::span<const double> eta, double dose) const
    requires(M == CompartmentModel::Oral1)
  {
    return Oral1Jets(dose, bioavailability, theta[0] * std::exp(eta[0]), theta[1] * std::exp(eta[1]),
                     theta[2] * std::exp(eta[2]));
  }
};

// Individual parameters through the random-effect transforms.
template <CompartmentModel M>
struct TransformModel {
  double bioavailability = 1.0;
  std::vector<RandomEffectTransform> transforms;

  void predict(std::span<const double> theta, std::span<const double> eta, double dose, std::span<const double> times,
               std::span<double> out) const {
    constexpr std::size_t n = n_theta_of(M);
    double p[n];
    for (std::size_t k = 0; k < n; ++k) p[k] = transforms[k].apply(theta[k], eta[k]);
    single_dose<M>(p, dose, bioavailability, times, out);
  }
};

// Per-subject regimens: the dose entry is the subject index.
template <CompartmentModel M>
struct RegimenModel {
  const std::vector<dosing::DosingRegimen>* regimens = nullptr;

  void predict(std::span<const double> theta, std::span<const double> eta, double dose, std::span<const double> times,
               std::span<double> out) const {
    constexpr std::size_t n = n_theta_of(M);
    double p[n];
    for (std::size_t k = 0; k < n; ++k) p[k] = theta[k] * std::exp(eta[k]);
    const dosing::DosingRegimen& r = (*regimens)[static_cast<std::size_t>(dose)];
    // One dose at time zero by the model's own route, observed from then on, is the single-dose
    // model: the same closed form, so that the two fits differ by no summation order.
    constexpr bool oral = M == CompartmentModel::Oral1 || M == CompartmentModel::Oral2 || M == CompartmentModel::Oral3;
    if (const auto& ev = r.events();
        ev.size() == 1 && ev[0].time == 0.0 &&
        ev[0].route.kind == (oral ? dosing::DoseRouteKind::Oral : dosing::DoseRouteKind::IvBolus) &&
        std::ranges::all_of(times, [](double t) { return t >= 0.0; })) {
      single_dose<M>(p, ev[0].amount, oral ? ev[0].route.value : 1.0, times, out);
      return;
    }
    if constexpr (M == CompartmentModel::Iv1 || M == CompartmentModel::Oral1) {
      const std::vector<double> c = r.predict_1cpt(times, p[0], p[1], M == CompartmentModel::Iv1 ? 1.0 : p[2]);
      for (std::size_t i = 0; i < times.size(); ++i) out[i] = c[i];
    } else {
      for (std::size_t i = 0; i < times.size(); ++i) {
        const double t = times[i];
        if constexpr (M == CompartmentModel::Iv2) {
          out[i] = r.conc_2cpt_iv(p[0], p[1], p[3], p[2], t);
        } else if constexpr (M == CompartmentModel::Oral2) {
          out[i] = r.conc_2cpt_oral(p[0], p[1], p[3], p[2], p[4], t);
        } else if constexpr (M == CompartmentModel::Iv3) {
          out[i] = r.conc_3cpt_iv(p[0], p[1], p[3], p[2], p[5], p[4], t);
        } else {
          out[i] = r.conc_3cpt_oral(p[0], p[1], p[3], p[2], p[5], p[4], p[6], t);
        }
      }
    }
  }
};

// One-compartment oral with occasion effects; the dose entry is the subject index.
struct IovModel {
  double bioavailability = 1.0;
  const std::vector<double>* doses = nullptr;
  const IovSpec* spec = nullptr;
  std::size_t n_occ = 1;

  void predict(std::span<const double> theta, std::span<const double> eta, double dose, std::span<const double> times,
               std::span<double> out) const {
    const std::size_t s = static_cast<std::size_t>(dose);
    const std::size_t m = spec->param_indices.size();
    const std::span<const double> starts = spec->occasion_start_times[s];
    for (std::size_t i = 0; i < times.size(); ++i) {
      const double t = times[i];
      const std::size_t o = occasion_index(starts, t, n_occ);
      double p[3] = {theta[0], theta[1], theta[2]};
      for (std::size_t k = 0; k < m; ++k) p[spec->param_indices[k]] *= std::exp(eta[3 + o * m + k]);
      out[i] = conc_1cpt_oral((*doses)[s], bioavailability, p[0] * std::exp(eta[0]), p[1] * std::exp(eta[1]),
                              p[2] * std::exp(eta[2]), t);
    }
  }
};

// One-compartment oral with estimated static covariate effects: theta holds CL, V and Ka, then
// one coefficient per effect; effects on one parameter multiply. The dose entry is the subject
// index.
struct CovariateModel {
  double bioavailability = 1.0;
  const std::vector<double>* doses = nullptr;
  const std::vector<EstimatedCovariate>* effects = nullptr;

  // The subject's typical CL, V and Ka with its covariates applied.
  std::array<double, 3> typical(std::span<const double> theta, std::size_t s) const {
    std::array<double, 3> p{theta[0], theta[1], theta[2]};
    for (std::size_t k = 0; k < effects->size(); ++k) {
      const EstimatedCovariate& e = (*effects)[k];
      p[e.param_idx] *= effect_factor(e.shape, e.values[s], e.reference, theta[3 + k]);
    }
    return p;
  }

  void predict(std::span<const double> theta, std::span<const double> eta, double dose, std::span<const double> times,
               std::span<double> out) const {
    const std::size_t s = static_cast<std::size_t>(dose);
    const std::array<double, 3> t = typical(theta, s);
    const double p[3] = {t[0] * std::exp(eta[0]), t[1] * std::exp(eta[1]), t[2] * std::exp(eta[2])};
    single_dose<CompartmentModel::Oral1>(p, (*doses)[s], bioavailability, times, out);
  }

  // The covariates scale the typical values only, so the eta-derivatives are the plain model's.
  Oral1Jets jets(std::span<const double> theta, std::span<const double> eta, double dose) const {
    const std::size_t s = static_cast<std::size_t>(dose);
    const std::array<double, 3> t = typical(theta, s);
    return Oral1Jets((*doses)[s], bioavailability, t[0] * std::exp(eta[0]), t[1] * std::exp(eta[1]),
                     t[2] * std::exp(eta[2]));
  }
};

// One-compartment oral with time-varying covariates; the dose entry is the subject index.
struct TimeVaryingModel {
  double bioavailability = 1.0;
  const std::vector<double>* doses = nullptr;
  const std::vector<TimeVaryingCovariateSpec>* covariates = nullptr;

  void predict(std::span<const double> theta, std::span<const double> eta, double dose, std::span<const double> times,
               std::span<double> out) const {
    const std::size_t s = static_cast<std::size_t>(dose);
    for (std::size_t i = 0; i < times.size(); ++i) {
      const std::vector<double> p = apply_all_time_varying_covariates(theta, *covariates, s, times[i]);
      out[i] = conc_1cpt_oral((*doses)[s], bioavailability, p[0] * std::exp(eta[0]), p[1] * std::exp(eta[1]),
                              p[2] * std::exp(eta[2]), times[i]);
    }
  }
};

}  // namespace tl_inference::foce
