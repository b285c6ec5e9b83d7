/*
 * Predicts one subject's concentration under six compartment models and the residual spread around
 * a prediction. PreparedConc does the work that does not depend on time in its constructor, and
 * its call operator only evaluates the stored form; conc_model prepares and evaluates in one go,
 * so many times for one subject are cheaper through a kept PreparedConc. The constructor reads
 * theta and eta without checking their lengths, so callers validate first.
 */
#include "workflows/pharmacometrics/conc_model.hpp"

#include <cmath>
#include <string>

#include "core/checks.hpp"

namespace tl_inference::vpc {

namespace {

// These three tables are indexed by the enumerator's value and kind_from_string casts a position
// back, so their order must follow PkModelKind.
constexpr std::array<std::size_t, 6> kCounts = {3, 2, 4, 5, 6, 7};
constexpr std::array<std::string_view, 6> kNames = {"OneCptOral", "OneCptIv",   "TwoCptIv",
                                                    "TwoCptOral", "ThreeCptIv", "ThreeCptOral"};
constexpr std::array<std::string_view, 6> kStrings = {"1cpt_oral", "1cpt_iv", "2cpt_iv",
                                                      "2cpt_oral", "3cpt_iv", "3cpt_oral"};

// NaN compares false, so it takes the floor too.
double floor_at(double x, double lo) { return x > lo ? x : lo; }

}  // namespace

std::size_t theta_count(PkModelKind kind) { return kCounts[static_cast<std::size_t>(kind)]; }

std::string_view kind_name(PkModelKind kind) { return kNames[static_cast<std::size_t>(kind)]; }

std::optional<PkModelKind> kind_from_string(std::string_view model) {
  for (std::size_t i = 0; i < kStrings.size(); ++i) {
    if (model == kStrings[i]) return static_cast<PkModelKind>(i);
  }
  return std::nullopt;
}

tl_core::Status check_theta(PkModelKind kind, std::span<const double> theta) {
  if (theta.size() != theta_count(kind)) {
    return tl_core::validation_error("theta must have " + std::to_string(theta_count(kind)) + " elements for model " +
                                     std::string(kind_name(kind)));
  }
  return {};
}

tl_core::Status check_subject_count(std::size_t n_subjects) {
  if (n_subjects > kMaxSubjects) {
    return tl_core::validation_error("n_subjects " + std::to_string(n_subjects) + " exceeds the limit of " +
                                     std::to_string(kMaxSubjects));
  }
  return {};
}

tl_core::Status check_finite_observations(std::span<const double> times, std::span<const double> y) {
  TL_TRY_VOID(tl_core::check_finite({}, "times", times));
  return tl_core::check_finite({}, "y", y);
}

tl_core::Status check_subject_range(std::span<const std::uint64_t> subject_idx, std::size_t n_subjects) {
  for (std::size_t i = 0; i < subject_idx.size(); ++i) {
    if (subject_idx[i] >= n_subjects) {
      return tl_core::validation_error("subject_idx[" + std::to_string(i) + "] = " + std::to_string(subject_idx[i]) +
                                       " is out of range for n_subjects " + std::to_string(n_subjects));
    }
  }
  return {};
}

PreparedConc::PreparedConc(PkModelKind kind, std::span<const double> theta, std::span<const double> eta, double dose,
                           double f)
    : kind_(kind) {
  std::array<double, kMaxTheta> p{};
  const std::size_t n = theta_count(kind);
  // The exponential keeps each parameter's sign: theta 10 with eta 0.2 gives about 12.21, and eta
  // 0 gives theta itself.
  for (std::size_t k = 0; k < n; ++k) p[k] = theta[k] * std::exp(eta[k]);
  switch (kind) {
    case PkModelKind::OneCptIv:
      scale_ = dose / p[1];
      ke_ = p[0] / p[1];
      break;
    case PkModelKind::OneCptOral:
      ke_ = p[0] / p[1];
      scale_ = dose * f / p[1];
      ka_ = p[2];
      break;
    case PkModelKind::TwoCptIv:  // theta order CL, V1, Q, V2
      // The call takes V2 before Q, the reverse of theta, hence p[3] ahead of p[2].
      sum_ = pk::prepare_2cpt_iv(dose, p[0], p[1], p[3], p[2]);
      break;
    case PkModelKind::TwoCptOral:
      sum_ = pk::prepare_2cpt_oral(dose, f, p[0], p[1], p[3], p[2], p[4]);
      break;
    case PkModelKind::ThreeCptIv:  // CL, V1, Q2, V2, Q3, V3
      sum_ = pk::prepare_3cpt_iv(dose, p[1], pk::three_cpt_rates(p[0], p[1], p[2], p[3], p[4], p[5]));
      break;
    case PkModelKind::ThreeCptOral:
      // The dose is multiplied by f here, whereas the two-compartment oral call passes f
      // separately.
      oral3_ =
          pk::prepare_3cpt_oral(dose * f, 1.0, p[1], p[6], pk::three_cpt_rates(p[0], p[1], p[2], p[3], p[4], p[5]));
      break;
  }
}

double PreparedConc::operator()(double t) const {
  switch (kind_) {
    case PkModelKind::OneCptIv:
      return scale_ * std::exp(-ke_ * t);
    case PkModelKind::OneCptOral: {
      const double d = ka_ - ke_;
      // g is (1 - exp(-d t)) / d, whose limit is t as ka approaches ke; the branch avoids 0/0 and
      // expm1 keeps digits for small d. It also holds for ka below ke. With ka = 1, ke = 0.2 and t
      // = 2, g is about 0.998 and the result about 0.669 times scale_.
      const double g = std::fabs(d) < 1e-10 ? t : -std::expm1(-d * t) / d;
      return std::exp(-ke_ * t) * scale_ * ka_ * g;
    }
    case PkModelKind::TwoCptIv:
    case PkModelKind::TwoCptOral:
    case PkModelKind::ThreeCptIv:
      return sum_(t);
    case PkModelKind::ThreeCptOral:
      return oral3_(t);
  }
  return 0.0;
}

double conc_model(PkModelKind kind, std::span<const double> theta, std::span<const double> eta, double dose, double f,
                  double t) {
  return PreparedConc(kind, theta, eta, dose, f)(t);
}

double residual_variance(const pk::ErrorModel& em, double f) {
  switch (em.kind) {
    case pk::ErrorModelKind::Additive:
      return em.a * em.a;
    case pk::ErrorModelKind::Proportional:
      return (em.a * f) * (em.a * f);
    case pk::ErrorModelKind::Combined:
      return em.a * em.a + (em.b * f) * (em.b * f);
    case pk::ErrorModelKind::Exponential:
      // Variance of a log-normal error with log-scale SD a; expm1 stays accurate for small a. For
      // a = 0.3 and f = 10 it gives about 9.42.
      return f * f * std::expm1(em.a * em.a);
    case pk::ErrorModelKind::Power: {
      const double s = em.a * std::pow(f, em.b);
      return s * s;
    }
  }
  // Reached for a kind outside the enumerators; residual_sd turns this NaN into its floor.
  return NAN;
}

double residual_sd(const pk::ErrorModel& em, double pred) {
  // The inner floor keeps zero and negative predictions out of the power model's pow; the outer
  // one keeps the divisor of weighted residuals above zero. A proportional a = 0.1 at pred = 0
  // yields 1e-31, raised to 1e-30.
  return floor_at(std::sqrt(residual_variance(em, floor_at(pred, 1e-30))), 1e-30);
}

}  // namespace tl_inference::vpc
