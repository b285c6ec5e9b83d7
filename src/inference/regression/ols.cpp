/*
 * Fits least-squares coefficients by letting LinearRegressionModel accept or reject the data,
 * summing XtX and Xty row by row from the model's copy, and solving the small square system by LU
 * with partial pivoting.
 */
#include "inference/regression/ols.hpp"

#include <Eigen/Core>
#include <Eigen/LU>
#include <utility>

#include "inference/regression/linear.hpp"

namespace tl_inference::regression {

tl_core::Result<std::vector<double>> ols_fit(tl_core::RowMajorView x, std::vector<double> y, bool include_intercept) {
  auto model = LinearRegressionModel::create(std::move(x), std::move(y), include_intercept);
  if (!model) return tl_core::fail(std::move(model).error());
  const DenseX& X = model->x();
  const std::vector<double>& yv = model->y();
  const std::size_t d = include_intercept ? 1 : 0;
  const auto k = static_cast<Eigen::Index>(X.p + d);
  Eigen::MatrixXd A = Eigen::MatrixXd::Zero(k, k);
  Eigen::VectorXd b = Eigen::VectorXd::Zero(k);
  Eigen::VectorXd z(k);
  for (std::size_t i = 0; i < X.n; ++i) {
    if (include_intercept) z[0] = 1.0;
    const double* row = X.row(i);
    for (std::size_t j = 0; j < X.p; ++j) z[static_cast<Eigen::Index>(d + j)] = row[j];
    b.noalias() += yv[i] * z;
    A.noalias() += z * z.transpose();
  }
  const Eigen::PartialPivLU<Eigen::MatrixXd> lu(A);
  // Eigen solves a singular system without complaint; an exactly zero pivot is the test.
  const auto diag = lu.matrixLU().diagonal();
  // Two rows whose single feature is 1, plus an intercept, give A = [[2, 2], [2, 2]]; elimination
  // leaves pivots 2 and 0, so the fit fails here instead of dividing by zero in the solve.
  for (Eigen::Index i = 0; i < k; ++i) {
    if (diag[i] == 0.0) return tl_core::computation_error("OLS solve failed (singular XtX)");
  }
  const Eigen::VectorXd beta = lu.solve(b);
  return std::vector<double>(beta.data(), beta.data() + k);
}

}  // namespace tl_inference::regression
