/*
 * Turns a row-major view into the dense design matrix shared by the regression models, and
 * supplies the checks, scales and names that go with it. The DenseX factories all end in
 * dense_copy, which refuses ragged input, then copies, tests and squares the values in one pass.
 * The sums of squares go to column_widths, so coefficient_scales can later read the widths without
 * touching the data again. Failures come back as error results.
 */
#include "inference/regression/regression.hpp"

#include <cmath>
#include <utility>

namespace tl_inference::regression {

Result<DenseX> DenseX::from_rows(tl_core::RowMajorView x) {
  if (x.rows() == 0 || x.cols() == 0) return tl_core::validation_error("X must be non-empty (n>0, p>0)");
  return from_nonempty_rows(x);
}

namespace {

// Needs a non-empty ragged list, since it takes the front entry. A non-finite value wins over the
// shape error. Adding lead to both lengths makes the message count a prepended column of ones: a
// row of 2 against 3 columns with lead 1 reads len 3, expected 4.
Status refuse_ragged(const tl_core::RowMajorView& x, std::size_t lead) {
  if (!all_finite(x.values())) return tl_core::non_finite_error("X must contain only finite values");
  const tl_core::RaggedRow& r = x.ragged().front();
  return tl_core::validation_error("X must be rectangular: row " + std::to_string(r.row) + " has len " +
                                   std::to_string(r.len + lead) + ", expected " + std::to_string(x.cols() + lead));
}

// Copies n rows of p values to rows of `lead` ones followed by the p values, adding the
// squares of each column into squares[lead + j], and reports whether all were finite: one
// pass over the source.
bool copy_finite(const tl_core::RowMajorView& x, std::size_t lead, double* out, double* squares) noexcept {
  const std::size_t n = x.rows();
  const std::size_t p = x.cols();
  bool finite = true;
  double* const sq = squares + lead;
  for (std::size_t i = 0; i < n; ++i) {
    const double* r = x.row(i);
    double* o = out + i * (p + lead);
    for (std::size_t l = 0; l < lead; ++l) o[l] = 1.0;
    o += lead;
    for (std::size_t j = 0; j < p; ++j) {
      o[j] = r[j];
      sq[j] += r[j] * r[j];
      // There is no early exit: a NaN or infinity also spoils the sum of squares, but dense_copy
      // drops both buffers when the result is false.
      finite &= std::isfinite(r[j]);
    }
  }
  for (std::size_t l = 0; l < lead; ++l) squares[l] = static_cast<double>(n);
  return finite;
}

Result<DenseX> dense_copy(tl_core::RowMajorView x, std::size_t lead) {
  // Must precede the copy, which reads x.cols() values from each row.
  if (!x.ragged().empty()) return tl_core::fail(refuse_ragged(x, lead).error());
  DenseX d;
  d.n = x.rows();
  d.p = x.cols() + lead;
  std::vector<double> values(d.n * d.p);
  std::vector<double> squares(d.p, 0.0);
  if (!copy_finite(x, lead, values.data(), squares.data())) {
    return tl_core::non_finite_error("X must contain only finite values");
  }
  // Reads values, so it has to run before they are moved into d.data.
  d.widths =
      std::make_shared<const std::vector<double>>(tl_support::column_widths(values, d.n, d.p, std::move(squares)));
  d.data = std::make_shared<const std::vector<double>>(std::move(values));
  return d;
}

}  // namespace

Status check_design(const tl_core::RowMajorView& x) {
  if (x.rows() == 0 || x.cols() == 0) return tl_core::validation_error("X must be non-empty (n>0, p>0)");
  if (!x.ragged().empty()) return refuse_ragged(x, 0);
  if (!all_finite(x.values())) return tl_core::non_finite_error("X must contain only finite values");
  return {};
}

Result<DenseX> DenseX::from_nonempty_rows(tl_core::RowMajorView x) { return dense_copy(x, 0); }

Result<DenseX> DenseX::from_nonempty_rows_with_ones(tl_core::RowMajorView x) { return dense_copy(x, 1); }

Status validate_xy_dims(std::size_t n, std::size_t p, std::size_t values_len, std::size_t y_len) {
  if (n == 0) return tl_core::validation_error("X/y must be non-empty");
  if (p == 0) return tl_core::validation_error("X must have at least 1 feature column");
  std::size_t np = 0;
  // A wrapped product could match by chance: with a 64-bit size_t, n = 2^63 and p = 2 wrap to 0,
  // the length of an empty X.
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

std::vector<double> coefficient_scales(const DenseX& x, bool intercept) {
  std::vector<double> out;
  out.reserve(x.p + 1);
  if (intercept) out.push_back(1.0);
  const std::vector<double>& widths = *x.widths;
  // A default-constructed DenseX has an empty widths vector; columns without a width fall back to
  // 1.
  for (std::size_t j = 0; j < x.p; ++j) out.push_back(j < widths.size() ? widths[j] : 1.0);
  return out;
}

std::vector<std::string> coefficient_names(std::size_t p, bool include_intercept) {
  std::vector<std::string> names;
  names.reserve(p + 1);
  if (include_intercept) names.emplace_back("intercept");
  for (std::size_t j = 0; j < p; ++j) names.push_back("beta" + std::to_string(j + 1));
  return names;
}

}  // namespace tl_inference::regression
