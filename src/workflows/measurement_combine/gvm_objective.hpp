// Negative log-likelihood of the gamma-variance (error-on-error) combination over
// (mu, components of each uncertain systematic, log variance scale of each), with a
// one-point cache for the optimizer's paired value and gradient requests. Each systematic's
// penalty is measured from its value at the centre and unit scale, so that the constant
// 1/(4 eps^2) it would carry cannot swamp the data term when eps is small.
#pragma once

#include <cstddef>
#include <mutex>
#include <span>
#include <vector>

#include <Eigen/Dense>

#include "core/error.hpp"
#include "inference/optimizer/optimizer.hpp"
#include "workflows/measurement_combine/last_point_cache.hpp"
#include "workflows/measurement_combine/prepared.hpp"

namespace tl_inference::measurement_combine {

// The per-systematic nuisance state of a fit, in measurement space.
struct ProfiledGvmState {
  std::vector<Eigen::VectorXd> thetas;
  std::vector<double> variance_scales;
  std::vector<double> theta_l2_norms;
};

// A gamma-variance objective whose log scales are far stiffer than its other parameters (the
// curvature along ln v_s grows like 1/(4 eps_s^2)): its fits, profile fits included, search
// them in units of min(2 eps_s, 1).
class GvmSearchScales {
 public:
  virtual ~GvmSearchScales() = default;
  virtual std::vector<double> search_scales() const = 0;
};

class MeasurementCombineObjective final : public tl_inference::optimizer::ObjectiveFunction, public GvmSearchScales {
 public:
  explicit MeasurementCombineObjective(const PreparedSpec& prepared);

  std::vector<double> search_scales() const override;

  // Writes the gradient into grad (length n_params) and returns the value.
  tl_core::Result<double> compute_value_and_gradient(std::span<const double> x, std::span<double> grad) const;

  tl_core::Result<double> eval(std::span<const double> x) const override;
  tl_core::Status gradient(std::span<const double> x, std::span<double> grad) const override;
  tl_inference::optimizer::ValueAndGradient value_and_gradient(std::span<const double> x,
                                                               std::span<double> grad) const override;

  // Number of full computations so far (cache misses).
  std::size_t n_computations() const;
  // Components centre of systematic s: the factor's pseudo-inverse applied to aux_mean * 1.
  const Eigen::VectorXd& centre(std::size_t s) const { return centres_[s]; }
  // The part of aux_mean * 1 outside the span of systematic s's correlation (zero at full
  // rank): the components cannot move it, so it stays a fixed shift per unit magnitude.
  const Eigen::VectorXd& fixed_offset(std::size_t s) const { return offsets_[s]; }

 private:
  tl_core::Result<double> cached(std::span<const double> x, std::span<double> grad, bool want_grad) const;

  const PreparedSpec& prepared_;
  std::vector<Eigen::VectorXd> centres_;
  std::vector<Eigen::VectorXd> offsets_;
  Eigen::VectorXd fixed_shift_;  // sum over s of magnitudes_s .* offset_s
  // Every loading side by side, with zero columns at mu and the log scales, column by column
  // (n_pad rows) and transposed (p_pad rows), and the fixed precision (n_pad rows), the rows
  // padded with zeros to whole blocks of eight: the shift of all components, the precision
  // product and the gradient each in one pass (empty when the copies would be large).
  std::size_t n_pad_ = 0, p_pad_ = 0;
  std::vector<double> loading_by_column_, loading_by_row_, precision_;
  ThreadScratch scratch_;
  LastPointCache cache_;
};

// The smallest value of systematic s's penalty over its components and scale; the fit's
// chi-square is measured against the sum of these (the saturated model).
double gvm_penalty_floor(std::size_t k, double eps);

}  // namespace tl_inference::measurement_combine
