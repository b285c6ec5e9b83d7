/*
 * Two independent checks read the same trace, which holds one row per entry and one column per
 * component. One compares the last two rows; the other scores an early window against a late one,
 * with mean and variance of both taken by a shared helper.
 */
#include "inference/population/saem_diagnostics.hpp"

#include <algorithm>
#include <cmath>

namespace tl_inference::saem {

std::vector<double> relative_change(const std::vector<std::vector<double>>& trace, std::size_t n_theta) {
  std::vector<double> out(n_theta, 0.0);
  if (trace.size() < 2) return out;
  const std::vector<double>& a = trace[trace.size() - 2];
  const std::vector<double>& b = trace.back();
  // The bounds on a and b stop the loop at a short row; components it lacks stay 0.
  for (std::size_t j = 0; j < n_theta && j < a.size() && j < b.size(); ++j) {
    const double d = std::fabs(b[j] - a[j]);
    out[j] = std::fabs(a[j]) > 1e-30 ? d / std::fabs(a[j]) : d;
  }
  return out;
}

namespace {

struct Moments {
  double mean = 0.0;
  double var = 0.0;
};

// count must be at least 1, since the mean divides by it.
Moments window(const std::vector<std::vector<double>>& trace, std::size_t begin, std::size_t count, std::size_t j) {
  Moments m;
  for (std::size_t i = begin; i < begin + count; ++i) m.mean += trace[i][j];
  m.mean /= static_cast<double>(count);
  if (count > 1) {
    for (std::size_t i = begin; i < begin + count; ++i) {
      const double d = trace[i][j] - m.mean;
      m.var += d * d;
    }
    m.var /= static_cast<double>(count - 1);
  }
  return m;
}

}  // namespace

std::optional<std::vector<double>> geweke_scores(const std::vector<std::vector<double>>& trace) {
  const std::size_t n = trace.size();
  if (n < 20) return std::nullopt;
  const std::size_t n_a = std::max<std::size_t>(n / 10, 1), n_b = std::max<std::size_t>(n / 2, 1);
  const std::size_t p = trace.front().size();
  std::vector<double> z(p, 0.0);
  for (std::size_t j = 0; j < p; ++j) {
    // With n = 25, A is rows 0 to 1 and B rows 13 to 24, so the windows never overlap.
    const Moments a = window(trace, 0, n_a, j), b = window(trace, n - n_b, n_b, j);
    const double d = std::sqrt(a.var / static_cast<double>(n_a) + b.var / static_cast<double>(n_b));
    z[j] = d < 1e-30 ? 0.0 : (a.mean - b.mean) / d;
  }
  return z;
}

}  // namespace tl_inference::saem
