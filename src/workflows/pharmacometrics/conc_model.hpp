// The structural models of the PK diagnostics (goodness of fit, VPC, NPDE): one dose at time 0,
// individual parameters theta_k exp(eta_k), and the residual variance rule they all apply.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "core/error.hpp"
#include "inference/pk/closed_form.hpp"
#include "inference/pk/error_model.hpp"

namespace tl_inference::vpc {

enum class PkModelKind : std::uint8_t { OneCptOral, OneCptIv, TwoCptIv, TwoCptOral, ThreeCptIv, ThreeCptOral };

inline constexpr std::size_t kMaxTheta = 7;

// 3, 2, 4, 5, 6, 7 in the order of the enumerators.
std::size_t theta_count(PkModelKind kind);
// The enumerator name ("OneCptOral"), used in messages.
std::string_view kind_name(PkModelKind kind);
// "1cpt_oral", "1cpt_iv", "2cpt_iv", "2cpt_oral", "3cpt_iv", "3cpt_oral" matched exactly (the
// caller lower-cases).
std::optional<PkModelKind> kind_from_string(std::string_view model);

// "theta must have {} elements for model {}".
tl_core::Status check_theta(PkModelKind kind, std::span<const double> theta);
// Largest number of subjects the diagnostics and the covariate search accept: their per-subject
// tables (doses, random effects, covariate values) are sized by it.
inline constexpr std::size_t kMaxSubjects = std::size_t{1} << 28;
// "n_subjects {} exceeds the limit of {}".
tl_core::Status check_subject_count(std::size_t n_subjects);

// "subject_idx[{}] = {} is out of range for n_subjects {}" for the first index >= n_subjects.
tl_core::Status check_subject_range(std::span<const std::uint64_t> subject_idx, std::size_t n_subjects);

// "times must contain only finite values", then the same for y.
tl_core::Status check_finite_observations(std::span<const double> times, std::span<const double> y);

// The concentration of one subject at any time after its dose, prepared once from theta, eta,
// the dose and the bioavailability (oral kinds absorb dose F; IV kinds ignore F).
class PreparedConc {
 public:
  PreparedConc(PkModelKind kind, std::span<const double> theta, std::span<const double> eta, double dose, double f);
  double operator()(double t) const;

 private:
  PkModelKind kind_;
  // One compartment: (scale, ke, ka) with scale D/V (IV) or D F / V (oral).
  double scale_ = 0.0, ke_ = 0.0, ka_ = 0.0;
  pk::ExpSum<double, 3> sum_;  // two compartments and the IV three-compartment form
  pk::Oral3<double> oral3_;    // oral three compartments
};

// One prediction: theta holds exactly the kind's count, eta at least that many entries.
double conc_model(PkModelKind kind, std::span<const double> theta, std::span<const double> eta, double dose, double f,
                  double t);

// V(f) at the floored prediction f: additive p1^2, proportional (p1 f)^2, combined
// p1^2 + (p2 f)^2, exponential f^2 expm1(p1^2), power (p1 f^p2)^2.
double residual_variance(const pk::ErrorModel& em, double f);
// max(sqrt(V(max(pred, 1e-30))), 1e-30), a NaN at either step giving 1e-30.
double residual_sd(const pk::ErrorModel& em, double pred);

}  // namespace tl_inference::vpc
