// What the regression models share: the validated dense design matrix, the dimension check
// of a design matrix against its response, and the coefficient-vector convention (intercept
// first when present, then one coefficient per column, named "beta1", "beta2", ...).
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/checks.hpp"
#include "core/error.hpp"
#include "core/matrix.hpp"
#include "support/numeric.hpp"
#include "support/row_blocks.hpp"

namespace tl_inference::regression {

using tl_core::Result;
using tl_core::Status;

// Row-major n×p matrix: entry (i, j) at values()[i*p + j]. After from_rows: n >= 1, p >= 1,
// every value finite.
//
// The values never change after from_rows, so the copies of a model share them: such a copy
// is as independent of its original as a deep one, and copying a model for a fit or a batch
// of fits costs no pass over its n·p values.
struct DenseX {
  std::shared_ptr<const std::vector<double>> data = std::make_shared<const std::vector<double>>();
  std::size_t n = 0;
  std::size_t p = 0;
  // The width of each column (tl_support::column_widths, p values), found while the values are
  // copied.
  std::shared_ptr<const std::vector<double>> widths = std::make_shared<const std::vector<double>>();

  // Copies the values, checking them in the same pass. A ragged row is reported after the
  // values of the rows before it, as when each row is checked in full before the next one.
  static Result<DenseX> from_rows(tl_core::RowMajorView x);
  // The same checks after the caller's own emptiness checks: rows > 0, cols > 0.
  static Result<DenseX> from_nonempty_rows(tl_core::RowMajorView x);
  // As from_nonempty_rows, with a column of ones put before column 0.
  static Result<DenseX> from_nonempty_rows_with_ones(tl_core::RowMajorView x);

  std::span<const double> values() const noexcept { return *data; }
  const double* row(std::size_t i) const noexcept { return data->data() + i * p; }
};

// The widths the fits search the coefficients in: 1 for an intercept kept apart from the
// design (`intercept`), then the width of each column, so that a unit step moves each term of
// the linear predictor by about one whatever the units of the column. Without them the search,
// its convergence test and the differenced curvature would all be set for columns of unit size.
std::vector<double> coefficient_scales(const DenseX& x, bool intercept);

// The checks of DenseX::from_rows, for a model that keeps the values in another layout.
Status check_design(const tl_core::RowMajorView& x);

// Checks, in order: n > 0, p > 0, values_len == n*p, y_len == n.
Status validate_xy_dims(std::size_t n, std::size_t p, std::size_t values_len, std::size_t y_len);

// "intercept" (when included) then "beta1" ... "beta{p}".
std::vector<std::string> coefficient_names(std::size_t p, bool include_intercept);

using tl_support::all_finite;

// η_i = d·c₀ + Σ_j x_ij·c_{d+j} for the coefficient block c.
inline double linear_predictor(const DenseX& x, std::size_t i, std::span<const double> c, bool intercept) noexcept {
  const double* r = x.row(i);
  const std::size_t d = intercept ? 1 : 0;
  double eta = intercept ? c[0] : 0.0;
  for (std::size_t j = 0; j < x.p; ++j) eta += r[j] * c[d + j];
  return eta;
}

// Large designs are summed in fixed blocks of rows on the pool (see support/row_blocks.hpp).
using tl_support::pool::kParallelMinEntries;
using tl_support::pool::kRowBlock;
using tl_support::pool::row_blocks;
using tl_support::pool::sum_row_blocks;

}  // namespace tl_inference::regression
