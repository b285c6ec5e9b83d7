#include "inference/regression/regression.hpp"

#include <cmath>
#include <utility>

namespace tl_inference::regression {

Result<DenseX> DenseX::from_rows(std::vector<std::vector<double>> rows) {
  if (rows.empty() || rows.front().empty()) return tl_core::validation_error("X must be non-empty (n>0, p>0)");
  return from_nonempty_rows(std::move(rows));
}

Result<DenseX> DenseX::from_nonempty_rows(std::vector<std::vector<double>> rows) {
  DenseX x;
  x.n = rows.size();
  x.p = rows.front().size();
  std::vector<double> values;
  values.reserve(x.n * x.p);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& row = rows[i];
    if (row.size() != x.p) {
      return tl_core::validation_error("X must be rectangular: row " + std::to_string(i) + " has len " +
                                       std::to_string(row.size()) + ", expected " + std::to_string(x.p));
    }
    for (double v : row) {
      if (!std::isfinite(v)) return tl_core::non_finite_error("X must contain only finite values");
      values.push_back(v);
    }
    // Release each row as soon as it is copied so peak memory stays near one matrix.
    std::vector<double>().swap(rows[i]);
  }
  x.data = std::make_shared<const std::vector<double>>(std::move(values));
  return x;
}

Status validate_xy_dims(std::size_t n, std::size_t p, std::size_t values_len, std::size_t y_len) {
  if (n == 0) return tl_core::validation_error("X/y must be non-empty");
  if (p == 0) return tl_core::validation_error("X must have at least 1 feature column");
  std::size_t np = 0;
  if (__builtin_mul_overflow(n, p, &np) || values_len != np) {
    return tl_core::validation_error("X has wrong length: expected n*p=" + std::to_string(n * p) + ", got " +
                                     std::to_string(values_len));
  }
  if (y_len != n) {
    return tl_core::validation_error("y has wrong length: expected n=" + std::to_string(n) + ", got " +
                                     std::to_string(y_len));
  }
  return {};
}

std::vector<std::string> coefficient_names(std::size_t p, bool include_intercept) {
  std::vector<std::string> names;
  names.reserve(p + 1);
  if (include_intercept) names.emplace_back("intercept");
  for (std::size_t j = 0; j < p; ++j) names.push_back("beta" + std::to_string(j + 1));
  return names;
}

}  // namespace tl_inference::regression
