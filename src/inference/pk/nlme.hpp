// Population one-compartment oral model as one flat likelihood: population values, the
// random-effect standard deviations and every subject's random effects are all parameters.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/traits.hpp"
#include "inference/pk/error_model.hpp"

namespace tl_inference::pk {

// A view over a parameter slice; the eta slices borrow from it.
struct NlmeParams {
  // The first six vector entries in this order; unpack admits only positive, finite values.
  double cl_pop, v_pop, ka_pop, omega_cl, omega_v, omega_ka;
  std::span<const double> eta_cl, eta_v, eta_ka;
};

// Holds checked data and settings; parameters arrive as arguments to const methods, so one
// instance can be evaluated at many points.
class OneCompartmentOralPkNlmeModel {
 public:
  static tl_core::Result<OneCompartmentOralPkNlmeModel> with_error_model(std::vector<double> times,
                                                                         std::vector<double> y,
                                                                         std::vector<std::uint64_t> subject_idx,
                                                                         std::uint64_t n_subjects, double dose,
                                                                         double bioavailability, ErrorModel error_model,
                                                                         std::optional<double> lloq, LloqPolicy policy);

  // The spans in the result point into x, whose storage must outlive them.
  static tl_core::Result<NlmeParams> unpack(std::size_t n, std::span<const double> x);

  // Ten subjects give 6 + 3 * 10 = 36 parameters.
  std::size_t dim() const { return 6 + 3 * n_; }
  std::size_t n_subjects() const { return n_; }
  std::vector<std::string> parameter_names() const;
  std::vector<double> parameter_init() const;
  tl_core::Bounds parameter_bounds() const;
  tl_core::Result<double> nll(std::span<const double> x) const;
  // grad needs exactly dim() entries and is overwritten; when a check fails it is left untouched.
  tl_core::Status grad_nll(std::span<const double> x, std::span<double> grad) const;

 private:
  OneCompartmentOralPkNlmeModel() = default;

  // Entry i of times_, y_ and subject_ together describes one observation; the three lengths are
  // equal.
  std::vector<double> times_, y_;
  std::vector<std::uint64_t> subject_;
  // Number of subjects; every value in subject_ lies below it.
  std::size_t n_ = 0;
  double dose_ = 1.0;
  double f_ = 1.0;
  ObservationRule rule_;
};

// Makes a signature change that breaks the model concept fail at compile time here.
static_assert(tl_core::LogDensityModel<OneCompartmentOralPkNlmeModel>);

}  // namespace tl_inference::pk
