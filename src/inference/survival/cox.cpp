#include "inference/survival/cox.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/checks.hpp"
#include "support/numeric.hpp"
#include "support/row_blocks.hpp"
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

// Every row has p values, all finite; the first offending row (in k order) is refused. A ragged
// row (its values not held) is refused even where its length happens to be p.
template <class Index>
Status check_rows(const tl_core::RowMajorView& x, std::size_t n, std::size_t p, Index index) {
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t i = index(k);
    const std::size_t len = x.row_len(i);
    if (len != p || len != x.cols()) {
      return tl_core::validation_error("X must be rectangular: row " + std::to_string(k) + " has len " +
                                       std::to_string(len) + ", expected " + std::to_string(p));
    }
    if (!all_finite(std::span<const double>(x.row(i), p))) {
      return tl_core::non_finite_error("X must contain only finite values");
    }
  }
  return {};
}

}  // namespace

Result<CoxPhModel> CoxPhModel::create(std::span<const double> times, std::span<const std::uint8_t> events,
                                      tl_core::RowMajorView x, CoxTies ties) {
  TL_TRY_VOID(check_right_censored(times, events.size()));
  const std::size_t n = times.size();
  if (x.rows() == 0 || x.cols() == 0) return tl_core::validation_error("X must have at least 1 feature column");
  const std::size_t p = x.cols();
  if (x.rows() != n) {
    return tl_core::validation_error("X must have n rows: expected " + std::to_string(n) + ", got " +
                                     std::to_string(x.rows()));
  }
  if (std::none_of(events.begin(), events.end(), [](std::uint8_t e) { return e != 0; })) {
    return tl_core::validation_error("need at least one event");
  }
  TL_TRY_VOID(check_rows(x, n, p, [](std::size_t k) { return k; }));
  return assemble(
      n, p, [&](std::size_t k) { return times[k]; }, [&](std::size_t k) { return events[k]; },
      [&](std::size_t k) { return x.row(k); }, ties);
}

Result<CoxPhModel> CoxPhModel::create(std::span<const double> times, std::span<const std::uint8_t> events,
                                      tl_core::RowMajorView x, std::span<const std::size_t> rows, CoxTies ties) {
  // The arrays rows index into, then the rows themselves in the order of create's checks.
  if (events.size() != times.size()) {
    return tl_core::validation_error("times/events length mismatch: " + std::to_string(times.size()) + " vs " +
                                     std::to_string(events.size()));
  }
  if (x.rows() != times.size()) {
    return tl_core::validation_error("X must have n rows: expected " + std::to_string(times.size()) + ", got " +
                                     std::to_string(x.rows()));
  }
  if (std::any_of(rows.begin(), rows.end(), [&](std::size_t i) { return i >= times.size(); })) {
    return tl_core::validation_error("row index out of range");
  }
  if (rows.empty()) return tl_core::validation_error("times must be non-empty");
  for (std::size_t i : rows) {
    TL_TRY_VOID(tl_core::check_nonnegative_finite({}, "times", times[i]));
  }
  const std::size_t n = rows.size();
  const std::size_t p = x.row_len(rows.front());
  if (p == 0) return tl_core::validation_error("X must have at least 1 feature column");
  if (std::none_of(rows.begin(), rows.end(), [&](std::size_t i) { return events[i] != 0; })) {
    return tl_core::validation_error("need at least one event");
  }
  TL_TRY_VOID(check_rows(x, n, p, [&](std::size_t k) { return rows[k]; }));
  return assemble(
      n, p, [&](std::size_t k) { return times[rows[k]]; }, [&](std::size_t k) { return events[rows[k]]; },
      [&](std::size_t k) { return x.row(rows[k]); }, ties);
}

template <class Time, class Event, class Row>
CoxPhModel CoxPhModel::assemble(std::size_t n, std::size_t p, Time time, Event event, Row row, CoxTies ties) {
  // Column means, each summed over the rows in order (row-major: one pass over the input).
  std::vector<double> mean(p, 0.0);
  for (std::size_t k = 0; k < n; ++k) {
    const double* r = row(k);
    for (std::size_t j = 0; j < p; ++j) mean[j] += r[j];
  }
  for (double& mu : mean) mu /= static_cast<double>(n);

  // Descending time by the total order: ascending by the complemented key, stable (a radix sort
  // while row numbers fit its 32-bit payload).
  // The groups of equal times are found from the sorted keys, read in sequence: the times need
  // not be gathered in sorted order.
  std::vector<std::size_t> order(n);
  std::vector<std::size_t> group_starts;
  double previous_time = 0.0;
  auto next_sorted = [&](std::size_t k, std::uint64_t complemented_key, std::size_t row) {
    order[k] = row;
    const double t = from_total_order_key(~complemented_key);
    if (k == 0 || t != previous_time) group_starts.push_back(k);
    previous_time = t;
  };
  if (n <= std::numeric_limits<std::uint32_t>::max()) {
    std::vector<KeyedRow> keyed(n), scratch;
    for (std::size_t k = 0; k < n; ++k) keyed[k] = {~total_order_key(time(k)), static_cast<std::uint32_t>(k)};
    radix_sort(keyed, scratch);
    for (std::size_t k = 0; k < n; ++k) next_sorted(k, keyed[k].key, keyed[k].payload);
  } else {
    struct Item {
      std::uint64_t key;
      std::size_t row;
    };
    std::vector<Item> items(n);
    for (std::size_t k = 0; k < n; ++k) items[k] = {~total_order_key(time(k)), k};
    tl_support::sort::stable_sort(std::span<Item>(items), [](const Item& a, const Item& b) { return a.key < b.key; });
    for (std::size_t k = 0; k < n; ++k) next_sorted(k, items[k].key, items[k].row);
  }

  CoxPhModel m;
  m.n_obs_ = n;
  m.n_covariates_ = p;
  m.ties_ = ties;
  m.sorted_events_.resize(n);
  m.sorted_x_.resize(n * p);
  m.group_starts_ = std::move(group_starts);
  // The rows are gathered in time order, far apart in memory: a large design in fixed blocks of
  // rows on the pool (the sums of squares of the blocks added in block order), each block
  // fetching a few rows ahead.
  std::vector<double> squares(p, 0.0);
  const double events = tl_support::pool::sum_row_blocks(n, tl_support::pool::row_blocks(n, p), squares,
                                                         [&](std::size_t lo, std::size_t hi, std::span<double> sq) {
                                                           std::fill(sq.begin(), sq.end(), 0.0);
                                                           double count = 0.0;
                                                           for (std::size_t k = lo; k < hi; ++k) {
                                                             const std::size_t i = order[k];
                                                             if (k + 8 < hi) __builtin_prefetch(row(order[k + 8]));
                                                             m.sorted_events_[k] = event(i) != 0 ? 1 : 0;
                                                             const double* src = row(i);
                                                             double* dst = m.sorted_x_.data() + k * p;
                                                             for (std::size_t j = 0; j < p; ++j) {
                                                               dst[j] = src[j] - mean[j];
                                                               sq[j] += dst[j] * dst[j];
                                                             }
                                                             count += m.sorted_events_[k];
                                                           }
                                                           return count;
                                                         });
  m.n_events_ = static_cast<std::size_t>(events);
  m.widths_ = tl_support::column_widths(m.sorted_x_, n, p, std::move(squares));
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
  TL_TRY_VOID(tl_core::check_length({}, "params", params.size(), n_covariates_, tl_core::LengthText::Bare));
  TL_TRY_VOID(tl_core::check_finite({}, "params", params, tl_core::FiniteText::MustBe));
  double value = 0.0;
  evaluate(params, &value, {});
  return value;
}

Status CoxPhModel::grad_nll(std::span<const double> params, std::span<double> grad) const {
  TL_TRY_VOID(tl_core::check_gradient_length({}, grad.size(), n_covariates_));
  TL_TRY_VOID(tl_core::check_length({}, "params", params.size(), n_covariates_, tl_core::LengthText::Bare));
  TL_TRY_VOID(tl_core::check_finite({}, "params", params, tl_core::FiniteText::MustBe));
  evaluate(params, nullptr, grad);
  return {};
}

Result<double> CoxPhModel::nll_grad(std::span<const double> params, std::span<double> grad) const {
  TL_TRY_VOID(tl_core::check_gradient_length({}, grad.size(), n_covariates_));
  TL_TRY_VOID(tl_core::check_length({}, "params", params.size(), n_covariates_, tl_core::LengthText::Bare));
  TL_TRY_VOID(tl_core::check_finite({}, "params", params, tl_core::FiniteText::MustBe));
  double value = 0.0;
  evaluate(params, &value, grad);
  return value;
}

// The value: for each group (largest time first) S0 gains the group's weights; a group with d
// events adds η_D - d·ln S0 (Breslow) or η_D - Σ_k ln max(S0 - w_D·k/d, 1e-300) (Efron) to the
// log partial likelihood, with S0 floored at 1e-300 in the gradient under both methods.
//
// The gradient Σ_g [x_D - Σ_k q_k·(S1 - (k/d)·Σ_D w·x)] is regrouped by rows: with c_g = Σ_k q_k
// and e_g = Σ_k q_k·k/d, row i of group h enters as v_i·x_i with
//   v_i = [event]·(1 + e_h·w_i) - w_i·Σ_{g ≥ h} c_g,
// so the pass over the groups carries scalars only and the covariates are read twice (η and
// Xᵀv) instead of once per row into p running sums.
void CoxPhModel::evaluate(std::span<const double> params, double* value, std::span<double> grad) const {
  const std::size_t p = n_covariates_;
  const std::size_t n = n_obs_;
  const std::size_t n_groups = group_starts_.size();
  const bool want_grad = !grad.empty();
  std::span<double> scratch = gradient_scratch(2 * n + (want_grad ? n + 2 * n_groups : 0));
  double* __restrict eta = scratch.data();
  double* __restrict weight = eta + n;
  double* __restrict v = want_grad ? weight + n : nullptr;
  double* __restrict c = want_grad ? v + n : nullptr;
  double* __restrict e = want_grad ? c + n_groups : nullptr;
  const std::uint8_t* __restrict event = sorted_events_.data();
  linear_predictors(params, 0, n, eta, weight);

  double s0 = 0.0;
  CompensatedSum ll;
  for (std::size_t g = 0; g < n_groups; ++g) {
    const std::size_t begin = group_starts_[g];
    const std::size_t end = g + 1 < n_groups ? group_starts_[g + 1] : n;
    std::size_t d = 0;
    double eta_d = 0.0;
    double w_d = 0.0;
    for (std::size_t i = begin; i < end; ++i) {
      const double w = weight[i];
      s0 += w;
      if (event[i] == 0) continue;
      ++d;
      eta_d += eta[i];
      w_d += w;
    }
    double cg = 0.0;
    double eg = 0.0;
    if (d != 0) {
      const double dd = static_cast<double>(d);
      if (value != nullptr) ll.add(eta_d);
      if (ties_ == CoxTies::Breslow) {
        if (value != nullptr) ll.add(-(std::log(s0) * dd));
        cg = dd / floored(s0);
      } else {
        for (std::size_t k = 0; k < d; ++k) {
          const double f = static_cast<double>(k) / dd;
          const double den = floored(s0 - w_d * f);
          if (value != nullptr) ll.add(-std::log(den));
          const double q = 1.0 / den;
          cg += q;
          eg += q * f;
        }
      }
    }
    if (want_grad) {
      c[g] = cg;
      e[g] = eg;
    }
  }
  if (value != nullptr) *value = -ll.value();
  if (!want_grad) return;

  double tail = 0.0;
  for (std::size_t g = n_groups; g-- > 0;) {
    const std::size_t begin = group_starts_[g];
    const std::size_t end = g + 1 < n_groups ? group_starts_[g + 1] : n;
    tail += c[g];
    for (std::size_t i = begin; i < end; ++i) {
      const double w = weight[i];
      v[i] = (event[i] != 0 ? 1.0 + e[g] * w : 0.0) - w * tail;
    }
  }
  // grad = -Xᵀv, four rows per update of the p sums. One pass on the calling thread: the pass
  // over the groups is serial anyway, and splitting this one over the pool gained little and
  // lost much whenever a worker was descheduled.
  double* __restrict out = grad.data();
  std::fill(out, out + p, 0.0);
  const double* __restrict xs = sorted_x_.data();
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const double* r0 = xs + i * p;
    const double* r1 = r0 + p;
    const double* r2 = r1 + p;
    const double* r3 = r2 + p;
    const double v0 = v[i], v1 = v[i + 1], v2 = v[i + 2], v3 = v[i + 3];
    for (std::size_t j = 0; j < p; ++j) out[j] += (v0 * r0[j] + v1 * r1[j]) + (v2 * r2[j] + v3 * r3[j]);
  }
  for (; i < n; ++i) {
    const double* r = xs + i * p;
    for (std::size_t j = 0; j < p; ++j) out[j] += v[i] * r[j];
  }
  for (std::size_t j = 0; j < p; ++j) out[j] = -out[j];
}

}  // namespace tl_inference::survival
