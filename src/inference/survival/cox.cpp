#include "inference/survival/cox.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "support/sort.hpp"

namespace tl_inference::survival {

namespace {

constexpr double kEtaClamp = 700.0;
constexpr double kFloor = 1e-300;

// max(x, 1e-300) with NaN counted as below the floor.
inline double floored(double x) noexcept { return x >= kFloor ? x : kFloor; }

// Scratch of the gradient: one block per thread, so an evaluation allocates nothing once the
// thread has seen this many coefficients.
std::span<double> gradient_scratch(std::size_t n) {
  thread_local std::vector<double> scratch;
  if (scratch.size() < n) scratch.resize(n);
  return std::span<double>(scratch).first(n);
}

}  // namespace

Result<CoxPhModel> CoxPhModel::create(std::span<const double> times, std::span<const std::uint8_t> events,
                                      const std::vector<std::vector<double>>& x, CoxTies ties) {
  TL_TRY_VOID(check_right_censored(times, events.size()));
  const std::size_t n = times.size();
  if (x.empty() || x.front().empty()) return tl_core::validation_error("X must have at least 1 feature column");
  const std::size_t p = x.front().size();
  if (x.size() != n) {
    return tl_core::validation_error("X must have n rows: expected " + std::to_string(n) + ", got " +
                                     std::to_string(x.size()));
  }
  if (std::none_of(events.begin(), events.end(), [](std::uint8_t e) { return e != 0; })) {
    return tl_core::validation_error("need at least one event");
  }
  for (std::size_t i = 0; i < n; ++i) {
    const std::vector<double>& row = x[i];
    if (row.size() != p) {
      return tl_core::validation_error("X must be rectangular: row " + std::to_string(i) + " has len " +
                                       std::to_string(row.size()) + ", expected " + std::to_string(p));
    }
    if (!all_finite(row)) return tl_core::validation_error("X must contain only finite values");
  }
  // Every row has p values now, so the block's size is that of the input.
  std::vector<double> flat;
  flat.reserve(n * p);
  for (const std::vector<double>& row : x) flat.insert(flat.end(), row.begin(), row.end());
  for (std::size_t j = 0; j < p; ++j) {
    double sum = 0.0;
    for (std::size_t i = 0; i < n; ++i) sum += flat[i * p + j];
    const double mean = sum / static_cast<double>(n);
    for (std::size_t i = 0; i < n; ++i) flat[i * p + j] -= mean;
  }

  // Descending time by the total order: ascending by the complemented key, stable.
  struct Item {
    std::uint64_t key;
    std::size_t row;
  };
  std::vector<Item> items(n);
  for (std::size_t i = 0; i < n; ++i) items[i] = {~total_order_key(times[i]), i};
  tl_support::sort::stable_sort(std::span<Item>(items), [](const Item& a, const Item& b) { return a.key < b.key; });

  CoxPhModel m;
  m.n_obs_ = n;
  m.n_covariates_ = p;
  m.ties_ = ties;
  m.sorted_events_.resize(n);
  m.sorted_x_.resize(n * p);
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t i = items[k].row;
    m.sorted_events_[k] = events[i] != 0 ? 1 : 0;
    std::copy_n(flat.begin() + static_cast<std::ptrdiff_t>(i * p), p,
                m.sorted_x_.begin() + static_cast<std::ptrdiff_t>(k * p));
    if (k == 0 || times[i] != times[items[k - 1].row]) m.group_starts_.push_back(k);
    m.n_events_ += m.sorted_events_[k];
  }
  return m;
}

std::vector<std::string> CoxPhModel::parameter_names() const {
  std::vector<std::string> names;
  names.reserve(n_covariates_);
  for (std::size_t j = 1; j <= n_covariates_; ++j) names.push_back("beta" + std::to_string(j));
  return names;
}

tl_core::Bounds CoxPhModel::parameter_bounds() const {
  const double inf = std::numeric_limits<double>::infinity();
  return tl_core::Bounds(n_covariates_, {-inf, inf});
}

// η_i = Σ_j x_ij·β_j (columns in order, from -0.0) and w_i = exp(clamp(η_i, ±700)) for the
// sorted rows [begin, end). Four rows at a time: their sums are independent chains, each
// still added in column order.
void CoxPhModel::linear_predictors(std::span<const double> params, std::size_t begin, std::size_t end,
                                   double* __restrict eta, double* __restrict weight) const {
  const std::size_t p = n_covariates_;
  const double* __restrict b = params.data();
  std::size_t i = begin;
  for (; i + 4 <= end; i += 4) {
    const double* r0 = sorted_x_.data() + i * p;
    const double* r1 = r0 + p;
    const double* r2 = r1 + p;
    const double* r3 = r2 + p;
    double e0 = -0.0, e1 = -0.0, e2 = -0.0, e3 = -0.0;
    for (std::size_t j = 0; j < p; ++j) {
      e0 += r0[j] * b[j];
      e1 += r1[j] * b[j];
      e2 += r2[j] * b[j];
      e3 += r3[j] * b[j];
    }
    eta[i] = e0;
    eta[i + 1] = e1;
    eta[i + 2] = e2;
    eta[i + 3] = e3;
  }
  for (; i < end; ++i) {
    const double* r = sorted_x_.data() + i * p;
    double e = -0.0;
    for (std::size_t j = 0; j < p; ++j) e += r[j] * b[j];
    eta[i] = e;
  }
  for (i = begin; i < end; ++i) weight[i] = std::exp(std::clamp(eta[i], -kEtaClamp, kEtaClamp));
}

Result<double> CoxPhModel::nll(std::span<const double> params) const {
  TL_TRY_VOID(check_params(params, n_covariates_));
  if (!all_finite(params)) return tl_core::validation_error("params must be finite");
  double value = 0.0;
  evaluate(params, &value, {});
  return value;
}

Status CoxPhModel::grad_nll(std::span<const double> params, std::span<double> grad) const {
  TL_TRY_VOID(check_grad_buffer(grad, n_covariates_));
  TL_TRY_VOID(check_params(params, n_covariates_));
  if (!all_finite(params)) return tl_core::validation_error("params must be finite");
  evaluate(params, nullptr, grad);
  return {};
}

Result<double> CoxPhModel::nll_grad(std::span<const double> params, std::span<double> grad) const {
  TL_TRY_VOID(check_grad_buffer(grad, n_covariates_));
  TL_TRY_VOID(check_params(params, n_covariates_));
  if (!all_finite(params)) return tl_core::validation_error("params must be finite");
  double value = 0.0;
  evaluate(params, &value, grad);
  return value;
}

// The value: for each group (largest time first) S0 gains the group's weights; a group with d
// events adds η_D - d·ln S0 (Breslow) or η_D - Σ_k ln max(S0 - w_D·k/d, 1e-300) (Efron) to the
// log partial likelihood. The gradient carries S1 = Σ w·x alongside and floors S0 at 1e-300
// under both methods.
void CoxPhModel::evaluate(std::span<const double> params, double* value, std::span<double> grad) const {
  const std::size_t p = n_covariates_;
  const std::size_t n = n_obs_;
  const std::size_t n_groups = group_starts_.size();
  const bool want_grad = !grad.empty();
  std::span<double> scratch = gradient_scratch(2 * n + (want_grad ? 4 * p : 0));
  std::span<double> eta = scratch.subspan(0, n);
  std::span<double> weight = scratch.subspan(n, n);
  std::span<double> s1, s_x, s_w, acc;
  if (want_grad) {
    s1 = scratch.subspan(2 * n, p);
    s_x = scratch.subspan(2 * n + p, p);
    s_w = scratch.subspan(2 * n + 2 * p, p);
    acc = scratch.subspan(2 * n + 3 * p, p);
    std::fill(s1.begin(), s1.end(), 0.0);
    std::fill(grad.begin(), grad.end(), 0.0);
  }
  double s0 = 0.0;
  CompensatedSum ll;
  for (std::size_t g = 0; g < n_groups; ++g) {
    const std::size_t begin = group_starts_[g];
    const std::size_t end = g + 1 < n_groups ? group_starts_[g + 1] : n;
    std::size_t d = 0;
    double eta_d = 0.0;
    double w_d = 0.0;
    linear_predictors(params, begin, end, eta.data(), weight.data());
    for (std::size_t i = begin; i < end; ++i) {
      const double* row = sorted_x_.data() + i * p;
      const double w = weight[i];
      s0 += w;
      if (want_grad)
        for (std::size_t j = 0; j < p; ++j) s1[j] += w * row[j];
      if (sorted_events_[i] == 0) continue;
      if (want_grad) {
        if (d == 0) {
          std::fill(s_x.begin(), s_x.end(), 0.0);
          std::fill(s_w.begin(), s_w.end(), 0.0);
        }
        for (std::size_t j = 0; j < p; ++j) {
          s_x[j] += row[j];
          s_w[j] += w * row[j];
        }
      }
      ++d;
      eta_d += eta[i];
      w_d += w;
    }
    if (d == 0) continue;
    const double dd = static_cast<double>(d);
    if (value != nullptr) {
      ll.add(eta_d);
      if (ties_ == CoxTies::Breslow) {
        ll.add(-(std::log(s0) * dd));
      } else {
        for (std::size_t k = 0; k < d; ++k) ll.add(-std::log(floored(s0 - w_d * (static_cast<double>(k) / dd))));
      }
    }
    if (!want_grad) continue;
    if (ties_ == CoxTies::Breslow) {
      const double q = 1.0 / floored(s0);
      for (std::size_t j = 0; j < p; ++j) grad[j] += s_x[j] - q * (s1[j] * dd);
    } else {
      std::fill(acc.begin(), acc.end(), 0.0);
      for (std::size_t k = 0; k < d; ++k) {
        const double f = static_cast<double>(k) / dd;
        const double q = 1.0 / floored(s0 - w_d * f);
        for (std::size_t j = 0; j < p; ++j) acc[j] += q * (s1[j] - f * s_w[j]);
      }
      for (std::size_t j = 0; j < p; ++j) grad[j] += s_x[j] - acc[j];
    }
  }
  if (value != nullptr) *value = -ll.value();
  for (double& gj : grad) gj = -gj;
}

}  // namespace tl_inference::survival
