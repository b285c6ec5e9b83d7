/*
 * Provides small densities with closed-form gradients: a standard normal, a funnel in centred and
 * non-centred form, and the mean of normal data with known sigma. Each model is obtained from a
 * create function that checks its input, and then offers names, bounds, a starting point, nll and
 * grad_nll over the same parameter order. Evaluations check the parameters first, and the
 * gradients also check the output length before writing to it. Normalising constants are included
 * only in the centred funnel, so nll values are not comparable between models.
 */
#include "inference/reference/reference.hpp"

#include <cmath>
#include <limits>

#include "core/checks.hpp"

namespace tl_inference::reference {

namespace {

// The log of the standard deviation of the funnel's first coordinate, whose variance is 9.
constexpr double kLn3 = 1.0986122886681098;
constexpr double kLn2Pi = 1.8378770664093453;
constexpr double kInf = std::numeric_limits<double>::infinity();

// Length first, then finiteness: "expected {dim} parameters, got {len}", "params must be finite".
Status check_params(std::span<const double> x, std::size_t dim) {
  TL_TRY_VOID(tl_core::check_parameter_count({}, x.size(), dim));
  return tl_core::check_finite({}, "params", x, tl_core::FiniteText::MustBe);
}

// Passes a dimension within [min_dim, kMaxDim] through unchanged. The caller supplies the text for
// the lower limit, so each model keeps its own wording.
Result<std::size_t> checked_dim(std::size_t dim, std::size_t min_dim, const char* below_min) {
  if (dim < min_dim) return tl_core::validation_error(below_min);
  if (dim > kMaxDim) return tl_core::validation_error("dim must be <= " + std::to_string(kMaxDim));
  return dim;
}

// Builds n names, with an optional special first one that does not use up an index. For n = 3,
// first "y", prefix "x[", suffix "]" and first_index 1 the result is y, x[1], x[2]; with a null
// first and first_index 0 the numbering starts at 0 straight away.
std::vector<std::string> indexed_names(std::size_t n, const char* first, const char* prefix, const char* suffix,
                                       std::size_t first_index) {
  std::vector<std::string> names;
  names.reserve(n);
  if (first != nullptr && n > 0) names.emplace_back(first);
  for (std::size_t i = names.size(); i < n; ++i) {
    // When a first name is present i starts at 1, and the subtraction brings the number back to
    // first_index.
    names.push_back(prefix + std::to_string(first_index + i - (first != nullptr ? 1 : 0)) + suffix);
  }
  return names;
}

tl_core::Bounds unbounded(std::size_t n) { return tl_core::Bounds(n, {-kInf, kInf}); }

}  // namespace

// ---- StdNormalModel -----------------------------------------------------------------------

Result<StdNormalModel> StdNormalModel::create(std::size_t dim) {
  // A rejected dimension returns from here as the error, before a model is constructed.
  return StdNormalModel(TL_TRY(checked_dim(dim, 1, "dim must be >= 1")));
}

std::vector<std::string> StdNormalModel::parameter_names() const { return indexed_names(dim_, nullptr, "x", "", 0); }
tl_core::Bounds StdNormalModel::parameter_bounds() const { return unbounded(dim_); }
std::vector<double> StdNormalModel::parameter_init() const { return std::vector<double>(dim_, 0.0); }

// Half the squared length of x, without the (d/2) ln 2π constant; the gradient is therefore x
// itself.
Result<double> StdNormalModel::nll(std::span<const double> x) const {
  TL_TRY_VOID(check_params(x, dim_));
  double s = 0.0;
  for (double v : x) s += v * v;
  return 0.5 * s;
}

Status StdNormalModel::grad_nll(std::span<const double> x, std::span<double> grad) const {
  TL_TRY_VOID(check_params(x, dim_));
  TL_TRY_VOID(tl_core::check_gradient_length({}, grad.size(), dim_));
  for (std::size_t i = 0; i < dim_; ++i) grad[i] = x[i];
  return {};
}

// ---- FunnelModel --------------------------------------------------------------------------

Result<FunnelModel> FunnelModel::create(std::size_t dim) {
  return FunnelModel(TL_TRY(checked_dim(dim, 2, "FunnelModel requires d >= 2")));
}

std::vector<std::string> FunnelModel::parameter_names() const { return indexed_names(dim_, "y", "x[", "]", 1); }
tl_core::Bounds FunnelModel::parameter_bounds() const { return unbounded(dim_); }
std::vector<double> FunnelModel::parameter_init() const { return std::vector<double>(dim_, 0.0); }

// The first coordinate y is Normal(0, 9) and the others are Normal(0, e^y) given y, so y sets the
// scale of the rest. The inputs must be finite, but exp(-y) can still overflow for a very negative
// y.
Result<double> FunnelModel::nll(std::span<const double> x) const {
  TL_TRY_VOID(check_params(x, dim_));
  const double y = x[0];
  double ss = 0.0;
  for (std::size_t i = 1; i < dim_; ++i) ss += x[i] * x[i];
  const double s = 0.5 * ss;
  // Each of the d - 1 scaled coordinates adds y/2, the log of its standard deviation e^(y/2). This
  // term depends on y and cannot be dropped as a constant.
  const double h = static_cast<double>(dim_ - 1) * 0.5;
  // The constants ln 3 + (d/2)·ln 2π are added as one term, so that the value at the
  // origin is exactly ln 3 + ln 2π for d = 2.
  const double c = kLn3 + 0.5 * static_cast<double>(dim_) * kLn2Pi;
  return (y * y * 0.5 / 9.0 + c) + (h * y + std::exp(-y) * s);
}

// Uses the same s and h as nll, so a change to one needs the matching change in the other.
Status FunnelModel::grad_nll(std::span<const double> x, std::span<double> grad) const {
  TL_TRY_VOID(check_params(x, dim_));
  TL_TRY_VOID(tl_core::check_gradient_length({}, grad.size(), dim_));
  const double y = x[0];
  const double e = std::exp(-y);
  double ss = 0.0;
  for (std::size_t i = 1; i < dim_; ++i) ss += x[i] * x[i];
  const double s = 0.5 * ss;
  const double h = static_cast<double>(dim_ - 1) * 0.5;
  // The three parts are the log scale, the prior on y and the pull of the squared coordinates. For
  // d = 3, y = 0 and both others 1, h = 1 and s = 1 give 1 + 0 - 1 = 0.
  grad[0] = h + y / 9.0 - e * s;
  for (std::size_t i = 1; i < dim_; ++i) grad[i] = e * x[i];
  return {};
}

// ---- FunnelNcpModel -----------------------------------------------------------------------

Result<FunnelNcpModel> FunnelNcpModel::create(std::size_t dim) {
  return FunnelNcpModel(TL_TRY(checked_dim(dim, 2, "FunnelNcpModel requires d >= 2")));
}

std::vector<std::string> FunnelNcpModel::parameter_names() const { return indexed_names(dim_, "v", "z[", "]", 1); }
tl_core::Bounds FunnelNcpModel::parameter_bounds() const { return unbounded(dim_); }
std::vector<double> FunnelNcpModel::parameter_init() const { return std::vector<double>(dim_, 0.0); }

// The coordinates are independent here: v has variance 9, hence v^2 / 18, and each z is standard
// normal. No exponential of v appears, which removes the changing scale that FunnelModel has.
Result<double> FunnelNcpModel::nll(std::span<const double> x) const {
  TL_TRY_VOID(check_params(x, dim_));
  const double v = x[0];
  double ss = 0.0;
  for (std::size_t i = 1; i < dim_; ++i) ss += x[i] * x[i];
  return v * v / 18.0 + 0.5 * ss;
}

Status FunnelNcpModel::grad_nll(std::span<const double> x, std::span<double> grad) const {
  TL_TRY_VOID(check_params(x, dim_));
  TL_TRY_VOID(tl_core::check_gradient_length({}, grad.size(), dim_));
  // The derivative of v^2 / 18 is v / 9; z plays no part in it.
  grad[0] = x[0] / 9.0;
  for (std::size_t i = 1; i < dim_; ++i) grad[i] = x[i];
  return {};
}

// ---- GaussianMeanModel --------------------------------------------------------------------

Result<GaussianMeanModel> GaussianMeanModel::create(std::vector<double> y, double sigma) {
  // Comes first because the mean below divides by the number of observations.
  if (y.empty()) return tl_core::validation_error("y must be non-empty");
  TL_TRY_VOID(tl_core::check_positive_finite({}, "sigma", sigma));
  TL_TRY_VOID(tl_core::check_finite({}, "y", y));
  double sum = 0.0;
  for (double v : y) sum += v;
  const double mean = sum / static_cast<double>(y.size());
  // The mean is already computed when y is moved into the model. Only the inverse variance is
  // passed on, not sigma itself.
  return GaussianMeanModel(std::move(y), 1.0 / (sigma * sigma), mean);
}

std::vector<std::string> GaussianMeanModel::parameter_names() const { return {"mu"}; }
tl_core::Bounds GaussianMeanModel::parameter_bounds() const { return unbounded(1); }
// The sample mean minimises nll, so the gradient at the starting point is zero up to rounding. For
// data 1, 2, 6 it is 3.
std::vector<double> GaussianMeanModel::parameter_init() const { return {y_mean_}; }

namespace {
// The length test must come first, since x[0] is read right after it.
Status check_mu(std::span<const double> x) {
  if (x.size() != 1) return tl_core::validation_error("expected 1 parameter");
  TL_TRY_VOID(tl_core::check_finite({}, "mu", x[0], tl_core::FiniteText::MustBe));
  return {};
}
}  // namespace

// Sums the squared residuals weighted by half the inverse variance. There is no prior on mu, and
// the constant that depends on sigma is left out, which does not affect the gradient.
Result<double> GaussianMeanModel::nll(std::span<const double> x) const {
  TL_TRY_VOID(check_mu(x));
  const double mu = x[0];
  double s = 0.0;
  for (double v : y_) {
    const double r = v - mu;
    s += inv_var_ * 0.5 * (r * r);
  }
  return s;
}

Status GaussianMeanModel::grad_nll(std::span<const double> x, std::span<double> grad) const {
  TL_TRY_VOID(check_mu(x));
  TL_TRY_VOID(tl_core::check_gradient_length({}, grad.size(), 1));
  const double mu = x[0];
  double g = 0.0;
  // The sign is mu - v, so data below mu push the gradient up. With sigma 1, data 1 and 3 and mu =
  // 4, the sum is 3 + 1 = 4.
  for (double v : y_) g += inv_var_ * (mu - v);
  grad[0] = g;
  return {};
}

}  // namespace tl_inference::reference
