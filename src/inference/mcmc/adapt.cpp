/*
 * Estimates variances and covariances from warm-up draws, lays out the warm-up windows and drives
 * both step-size and metric adaptation. Each update first advances the dual averaging, then,
 * inside a slow window, feeds the draw to the running estimators. At the window's end these become
 * a new metric and are cleared. The caller must pass iterations in order, since window progress is
 * tracked by a single index that only moves forward.
 */
#include "inference/mcmc/adapt.hpp"

#include <algorithm>

#include "support/linalg.hpp"

namespace tl_inference::adapt {

void WelfordVariance::update(std::span<const double> x) {
  ++count;
  const double c = static_cast<double>(count);
  const std::size_t n = std::min(x.size(), mean.size());
  for (std::size_t i = 0; i < n; ++i) {
    const double delta = x[i] - mean[i];
    mean[i] += delta / c;
    // Uses the deviation from the old mean times that from the new one, which keeps the sum of
    // squares exact without storing draws. For 1 then 3 the mean goes from 1 to 2 and m2 becomes 2
    // * 1 = 2, a variance of 2.
    m2[i] += delta * (x[i] - mean[i]);
  }
}

std::vector<double> WelfordVariance::variance() const {
  std::vector<double> v(mean.size(), 1.0);
  if (count < 2) return v;
  const double denom = static_cast<double>(count - 1);
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = std::fmax(m2[i] / denom, 1e-10);
  return v;
}

void WelfordVariance::reset() {
  std::fill(mean.begin(), mean.end(), 0.0);
  std::fill(m2.begin(), m2.end(), 0.0);
  count = 0;
}

void WelfordCovariance::update(std::span<const double> x) {
  ++count;
  const double c = static_cast<double>(count);
  const std::size_t n = dim;
  if (x.size() < n) return;
  std::vector<double>& delta_old = delta_old_;
  delta_old.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    // The old deviations are saved for all coordinates first, because the products below need them
    // together with the fully updated mean.
    delta_old[i] = x[i] - mean[i];
    mean[i] += delta_old[i] / c;
  }
  for (std::size_t r = 0; r < n; ++r) {
    double* row = m2.data() + r * n;
    const double dr = delta_old[r];
    for (std::size_t col = 0; col < n; ++col) row[col] += dr * (x[col] - mean[col]);
  }
}

std::optional<std::vector<double>> WelfordCovariance::covariance() const {
  if (count < 2) return std::nullopt;
  const double denom = static_cast<double>(count - 1);
  std::vector<double> c(m2.size());
  for (std::size_t i = 0; i < c.size(); ++i) c[i] = m2[i] / denom;
  return c;
}

void WelfordCovariance::reset() {
  std::fill(mean.begin(), mean.end(), 0.0);
  std::fill(m2.begin(), m2.end(), 0.0);
  count = 0;
}

std::vector<std::pair<std::uint64_t, std::uint64_t>> warmup_windows(std::uint64_t n) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> w;
  if (n < 50) {
    w.emplace_back(0, n);
    return w;
  }
  // Both buffers take a fifth of a short warm-up and are capped for longer ones. For n = 1000 the
  // windows are [0, 75), [75, 100), [100, 150), [150, 250), [250, 450), [450, 950) and [950,
  // 1000).
  const std::uint64_t init = std::min<std::uint64_t>(n / 5, 75);
  const std::uint64_t term = std::min<std::uint64_t>(n / 5, 50);
  const std::uint64_t slow = n >= init + term ? n - init - term : 0;
  const std::uint64_t slow_end = init + slow;
  w.emplace_back(0, init);
  if (slow > 0) {
    std::uint64_t width = std::min<std::uint64_t>(std::max<std::uint64_t>(slow, 1), 25);
    std::uint64_t start = init;
    for (;;) {
      // The window is the last when the next one (twice as wide) would reach slow_end, i.e.
      // 3·width >= slow_end - start, written so that no sum can wrap for huge n.
      if (width > (slow_end - start - 1) / 3) {
        w.emplace_back(start, slow_end);
        break;
      }
      w.emplace_back(start, start + width);
      start += width;
      width = 2 * width;
    }
  }
  w.emplace_back(slow_end, n);
  return w;
}

std::optional<std::vector<double>> regularized_cholesky(std::span<const double> cov, std::size_t n,
                                                        std::uint64_t count) {
  const double c = static_cast<double>(count);
  const double r = c / (c + 5.0);
  Eigen::MatrixXd a(n, n);
  // Shrinks towards a small multiple of the identity, more strongly with few samples: count 20
  // gives r = 0.8 and adds 0.0002 to the diagonal.
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) a(i, j) = r * cov[i * n + j] + (i == j ? 1e-3 * (1.0 - r) : 0.0);
  auto l = tl_support::linalg::cholesky_lower(a);
  if (!l) return std::nullopt;
  std::vector<double> out(n * n, 0.0);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j <= i; ++j) out[i * n + j] = (*l)(i, j);
  return out;
}

// The metric stays the unit diagonal until the first slow window ends. Covariance is tracked only
// when the metric kind resolves to dense for this dimension, as it needs dim * dim storage.
WindowedAdaptation::WindowedAdaptation(std::size_t dim, std::uint64_t n_warmup, MetricKind metric_kind,
                                       double target_accept_, double init_step_size)
    : variance(dim),
      windows(warmup_windows(n_warmup)),
      metric(Metric::unit_diagonal(dim)),
      target_accept(target_accept_),
      log_step_size(std::log(init_step_size)),
      log_step_size_bar(std::log(init_step_size)),
      mu(std::log(10.0 * init_step_size)) {
  if (hmc::metric_kind_is_dense(metric_kind, dim)) covariance.emplace(dim);
}

void WindowedAdaptation::restart(double step_size) {
  log_step_size = std::log(step_size);
  log_step_size_bar = log_step_size;
  h_bar = 0.0;
  // The averaging is pulled towards ten times the given step, which favours trying larger steps
  // early on.
  mu = std::log(10.0 * step_size);
  adapt_iteration = 0;
}

bool WindowedAdaptation::update(std::uint64_t iteration, std::span<const double> position, double accept_prob) {
  adapt_iteration += 1;
  const double m = static_cast<double>(adapt_iteration);
  const double eta = 1.0 / (m + t0);
  // Running average of the acceptance shortfall. Acceptance above target makes it negative, which
  // raises the step size on the next line; t0 damps the first iterations.
  h_bar = (1.0 - eta) * h_bar + eta * (target_accept - accept_prob);
  log_step_size = mu - (std::sqrt(m) / gamma) * h_bar;
  const double w = std::pow(m, -kappa);
  // The weight is 1 at the first iteration, so the starting value is replaced entirely; later
  // weights shrink and smooth out the noise of single iterations.
  log_step_size_bar = w * log_step_size + (1.0 - w) * log_step_size_bar;

  if (window_index >= windows.size()) return false;
  const auto [start, end] = windows[window_index];
  (void)start;
  // The first and last windows tune the step size only. A warm-up below 50 iterations has one
  // window, so its metric never changes.
  if (window_index == 0 || window_index + 1 == windows.size()) {
    if (iteration + 1 >= end) window_index += 1;
    return false;
  }
  variance.update(position);
  if (covariance) covariance->update(position);
  if (iteration + 1 < end) return false;

  const std::vector<double> var = variance.variance();
  const double k = static_cast<double>(variance.count);
  const double r = k / (k + 5.0);
  std::vector<double> d(var.size());
  for (std::size_t i = 0; i < d.size(); ++i) d[i] = r * var[i] + 1e-3 * (1.0 - r);
  metric = Metric::diagonal(std::move(d));

  // A dense metric needs at least two draws per dimension, e.g. 20 for dim 10. With fewer, or if
  // the factorisation fails, the diagonal metric set above stays.
  if (covariance && covariance->count >= 2 * covariance->dim) {
    if (auto c = covariance->covariance()) {
      const std::size_t n = covariance->dim;
      if (auto l = regularized_cholesky(*c, n, covariance->count)) metric = Metric::dense(std::move(*l), n);
    }
  }
  // Cleared so that the next window's estimate does not include draws made under the earlier
  // metric.
  variance.reset();
  if (covariance) covariance->reset();
  window_index += 1;
  // The step size is still the one tuned for the old metric; restart is left to the caller.
  return true;
}

}  // namespace tl_inference::adapt
