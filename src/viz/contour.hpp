// Two-parameter likelihood scan: the grid of 2ΔNLL values, the best fit and the contour lines.
// `grid_points` is the one defaulted field: absent (or left off the array form) it is empty,
// null is refused.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/json_read.hpp"

namespace tl_viz::contour {

// The x and y arrays are parallel: vertex i of the line is (x[i], y[i]). The type itself does not
// force them to the same length.
struct ContourLine {
  std::string cl_label;
  // For two parameters in the asymptotic limit, a 68.3% region has its edge at about 2.30 and a
  // 95% region at about 5.99.
  double threshold = 0.0;  // 2ΔNLL level of the line
  std::vector<double> x;
  std::vector<double> y;

  bool operator==(const ContourLine&) const = default;
};

constexpr auto json_record(tl_support::json_read::tag<ContourLine>) {
  using namespace tl_support::json_read;
  return whole_arrays(record("ContourLine", field("cl_label", &ContourLine::cl_label),
                             field("threshold", &ContourLine::threshold), field("x", &ContourLine::x),
                             field("y", &ContourLine::y)));
}

// One scanned point with its fit status, so a value from a fit that did not converge can still be
// told apart.
struct ContourGridPoint {
  double x = 0.0;
  double y = 0.0;
  double twice_delta_nll = 0.0;
  bool converged = false;

  // Doubles are compared exactly, so a point holding a NaN is unequal even to its own copy.
  bool operator==(const ContourGridPoint&) const = default;
};

constexpr auto json_record(tl_support::json_read::tag<ContourGridPoint>) {
  using namespace tl_support::json_read;
  return whole_arrays(record("ContourGridPoint", field("x", &ContourGridPoint::x), field("y", &ContourGridPoint::y),
                             field("twice_delta_nll", &ContourGridPoint::twice_delta_nll),
                             field("converged", &ContourGridPoint::converged)));
}

struct ContourArtifact {
  std::string x_label;
  std::string y_label;
  double x_hat = 0.0;
  double y_hat = 0.0;
  double nll_min = 0.0;
  std::vector<double> x_values;
  std::vector<double> y_values;
  // Rows are separate vectors, so the type does not guarantee a rectangular grid.
  std::vector<std::vector<double>> twice_delta_nll_grid;  // one inner array per grid row
  std::vector<ContourLine> contours;
  // Being a plain vector and not an optional, it cannot show whether the field was absent or given
  // as an empty array.
  std::vector<ContourGridPoint> grid_points;

  bool operator==(const ContourArtifact&) const = default;
};

// The defaulted field stands last, so leaving it off the array form does not shift the position of
// another field.
constexpr auto json_record(tl_support::json_read::tag<ContourArtifact>) {
  using namespace tl_support::json_read;
  return whole_arrays(record(
      "ContourArtifact", field("x_label", &ContourArtifact::x_label), field("y_label", &ContourArtifact::y_label),
      field("x_hat", &ContourArtifact::x_hat), field("y_hat", &ContourArtifact::y_hat),
      field("nll_min", &ContourArtifact::nll_min), field("x_values", &ContourArtifact::x_values),
      field("y_values", &ContourArtifact::y_values),
      field("twice_delta_nll_grid", &ContourArtifact::twice_delta_nll_grid),
      field("contours", &ContourArtifact::contours), field("grid_points", &ContourArtifact::grid_points, defaulted)));
}

}  // namespace tl_viz::contour
