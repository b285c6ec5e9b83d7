// Pharmacodynamic models: direct Emax and sigmoid Emax effects, and the indirect-response
// (turnover) model driven by an interpolated concentration profile.
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "inference/ode/options.hpp"
#include "inference/pk/error_model.hpp"

namespace tl_inference::pd {

using pk::ErrorModel;

class EmaxModel {
 public:
  static tl_core::Result<EmaxModel> create(double e0, double emax, double ec50);
  double predict(double c) const;
  tl_core::Result<double> nll(std::span<const double> conc, std::span<const double> obs, const ErrorModel& em) const;

 private:
  double e0_ = 0.0, emax_ = 0.0, ec50_ = 1.0;
};

class SigmoidEmaxModel {
 public:
  static tl_core::Result<SigmoidEmaxModel> create(double e0, double emax, double ec50, double gamma);
  double predict(double c) const { return predict_with(c, std::pow(ec50_, gamma_)); }
  // ec50^gamma computed once by the caller.
  double predict_with(double c, double ec50_pow) const;
  double ec50_pow() const { return std::pow(ec50_, gamma_); }
  tl_core::Result<double> nll(std::span<const double> conc, std::span<const double> obs, const ErrorModel& em) const;

 private:
  double e0_ = 0.0, emax_ = 0.0, ec50_ = 1.0, gamma_ = 1.0;
};

enum class IdrType : std::uint8_t { InhibitProduction, InhibitLoss, StimulateProduction, StimulateLoss };

// "inhibit_production" / "type1" / "type_i", and so on ('-' read as '_', ASCII case-insensitive).
tl_core::Result<IdrType> parse_idr_type(std::string_view text);

// A concentration profile, linear between its points and constant outside them.
struct PkPdLink {
  std::vector<double> times, conc;
  static PkPdLink from_pairs(std::span<const std::pair<double, double>> profile);
  double concentration_at(double t) const;
};

class IndirectResponseModel {
 public:
  static tl_core::Result<IndirectResponseModel> create(IdrType type, double kin, double kout, double max_effect,
                                                       double c50);

  // dR/dt at concentration c (clamped at 0; NaN counts as 0).
  double rate(double c, double r) const;
  double baseline() const { return kin_ / kout_; }

  // Responses at the output times (each read off the solution at that time).
  tl_core::Result<std::vector<double>> simulate(std::span<const std::pair<double, double>> profile,
                                                std::span<const double> output_times, std::optional<double> r0,
                                                std::optional<ode_adaptive::OdeOptions> options = std::nullopt) const;
  tl_core::Result<double> nll(std::span<const std::pair<double, double>> profile, std::span<const double> obs_times,
                              std::span<const double> obs_values, const ErrorModel& em, std::optional<double> r0) const;

 private:
  IdrType type_ = IdrType::InhibitProduction;
  double kin_ = 1.0, kout_ = 1.0, max_effect_ = 1.0, c50_ = 1.0;
};

}  // namespace tl_inference::pd
