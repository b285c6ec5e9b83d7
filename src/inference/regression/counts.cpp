/*
 * Validates and packs count data, then derives coefficient starts from it. The design is built
 * first because the lengths of y and the offset are checked against its row count, and a failure
 * returns before a CountData exists.
 */
#include "inference/regression/counts.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "core/checks.hpp"

namespace tl_inference::regression {

Result<CountData> CountData::create(tl_core::RowMajorView x, std::vector<std::uint64_t> y, bool include_intercept,
                                    std::optional<std::vector<double>> offset) {
  auto dx = DenseX::from_rows(x);
  if (!dx) return tl_core::fail(std::move(dx).error());
  TL_TRY_VOID(validate_xy_dims(dx->n, dx->p, dx->values().size(), y.size()));
  if (offset) {
    if (offset->size() != dx->n) {
      return tl_core::validation_error("offset has wrong length: expected n=" + std::to_string(dx->n) + ", got " +
                                       std::to_string(offset->size()));
    }
    TL_TRY_VOID(tl_core::check_finite({}, "offset", *offset));
  }
  CountData c;
  c.x = std::move(*dx);
  c.y = std::move(y);
  c.offset = std::move(offset);
  c.include_intercept = include_intercept;
  return c;
}

double CountData::mean_count() const noexcept {
  double s = 0.0;
  for (std::uint64_t v : y) s += static_cast<double>(v);
  // The divisor is at least 1, so an empty y gives 0 instead of 0/0.
  return s / static_cast<double>(std::max<std::size_t>(y.size(), 1));
}

std::vector<double> CountData::coefficient_init() const {
  std::vector<double> init(n_coef(), 0.0);
  const double m = mean_count();
  // A zero mean leaves the intercept at 0, since ln 0 is not finite; counts {1, 2, 6} have mean 3
  // and start it at ln 3 ≈ 1.0986.
  if (include_intercept && std::isfinite(m) && m > 0.0) init[0] = std::log(std::max(m, 1e-12));
  return init;
}

}  // namespace tl_inference::regression
