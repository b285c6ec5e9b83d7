// Dose events by route and one subject's regimen: central-compartment concentrations by
// superposition of the single-dose closed forms (bolus, first-order oral, zero-order infusion).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "core/error.hpp"

namespace tl_inference::dosing {

enum class DoseRouteKind : std::uint8_t { IvBolus, Oral, Infusion };

// `value` is the oral bioavailability or the infusion duration (unused for a bolus).
struct DoseRoute {
  DoseRouteKind kind = DoseRouteKind::IvBolus;
  double value = 0.0;

  static DoseRoute iv_bolus() { return {DoseRouteKind::IvBolus, 0.0}; }
  static DoseRoute oral(double bioavailability) { return {DoseRouteKind::Oral, bioavailability}; }
  static DoseRoute infusion(double duration) { return {DoseRouteKind::Infusion, duration}; }
};

struct DoseEvent {
  double time = 0.0;
  double amount = 0.0;
  DoseRoute route;
};

class DosingRegimen {
 public:
  static tl_core::Result<DosingRegimen> from_events(std::vector<DoseEvent> events);

  const std::vector<DoseEvent>& events() const { return events_; }

  std::vector<double> predict_1cpt(std::span<const double> times, double cl, double v, double ka) const;
  double conc_2cpt_iv(double cl, double v1, double v2, double q, double t) const;
  double conc_2cpt_oral(double cl, double v1, double v2, double q, double ka, double t) const;
  double conc_3cpt_iv(double cl, double v1, double v2, double q2, double v3, double q3, double t) const;
  double conc_3cpt_oral(double cl, double v1, double v2, double q2, double v3, double q3, double ka, double t) const;

 private:
  DosingRegimen() = default;
  std::vector<DoseEvent> events_;
};

// Roots of x^3 + a2 x^2 + a1 x + a0 for the regimens: three real roots descending, or the one
// real root r as (r, 0.99 r, 0.98 r).
std::array<double, 3> solve_cubic_eigenvalues(double a2, double a1, double a0);

}  // namespace tl_inference::dosing
