// Parameter-free density from a knot table: a monotone cubic Hermite interpolant
// (Fritsch-Carlson slopes) normalised over the knot range, flat beyond the end knots.
#pragma once

#include <string>
#include <vector>

#include "inference/unbinned/pdf.hpp"

namespace tl_unbinned::pdf::spline {

// Returns one slope per entry of x. The limiting keeps the interpolant within the two knot values
// of an interval, which SplinePdf needs for a positive density.
std::vector<double> fritsch_carlson_slopes(std::span<const double> x, std::span<const double> y);
// Uses the shortest of the three lengths and returns 0 for fewer than two points.
double integrate_cubic_hermite(std::span<const double> x, std::span<const double> y, std::span<const double> m);

// Immutable once built: slopes, log_norm_ and the lookup fields all derive from the knots, so none
// may change alone.
class SplinePdf final : public UnbinnedPdf {
 public:
  // Needs at least two finite knots with strictly increasing x and positive y; otherwise returns
  // an error.
  static Result<SplinePdf> from_knots(std::string observable, std::vector<double> knots_x, std::vector<double> knots_y);

  const std::string& observable() const noexcept { return observable_; }
  const std::vector<double>& knots_x() const noexcept { return knots_x_; }
  const std::vector<double>& knots_y() const noexcept { return knots_y_; }
  const std::vector<double>& slopes() const noexcept { return slopes_; }
  // Log of the integral between the first and last knot; the flat continuation outside is not
  // counted.
  double log_norm() const noexcept { return log_norm_; }

  std::size_t n_params() const override { return 0; }
  std::span<const std::string> observables() const override { return {&observable_, 1}; }
  Status log_prob_batch(const EventStore& events, std::span<const double> params, std::span<double> out) const override;
  // out_grad must be empty, as there are no parameters.
  Status log_prob_grad_batch(const EventStore& events, std::span<const double> params, std::span<double> out_logp,
                             std::span<double> out_grad) const override;
  Result<EventStore> sample(std::span<const double> params, std::uint64_t n_events, std::span<const Bounds> support,
                            Rng& rng) const override;

 private:
  SplinePdf() = default;
  // Unnormalised density at x, never below kMinNormal inside the knot range or for NaN.
  double value(double x) const;
  std::string observable_;
  std::vector<double> knots_x_, knots_y_, slopes_;
  double log_norm_ = 0.0;
  // Interval lookup (see pdf/common.hpp): first edge, 1 / width when evenly spaced.
  double lookup_e0_ = 0.0;
  // Kept as plain fields, from which value() rebuilds the EdgeLookup on a call.
  double lookup_inv_width_ = 0.0;
  bool lookup_uniform_ = false;
};

}  // namespace tl_unbinned::pdf::spline
