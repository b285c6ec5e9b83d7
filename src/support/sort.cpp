#include "support/sort.hpp"

#include <cmath>
#include <limits>
#include <numeric>

namespace tl_support::sort {

void sort_doubles(std::span<double> values, std::vector<double>& scratch) {
  stable_sort(values, [](double a, double b) { return a < b; }, scratch);
}

void sort_doubles(std::span<double> values) {
  std::vector<double> scratch;
  sort_doubles(values, scratch);
}

void argsort(std::span<const double> keys, std::vector<std::size_t>& out, std::vector<std::size_t>& scratch) {
  out.resize(keys.size());
  std::iota(out.begin(), out.end(), std::size_t{0});
  stable_sort(std::span<std::size_t>(out), [keys](std::size_t a, std::size_t b) { return keys[a] < keys[b]; },
              scratch);
}

std::vector<std::size_t> argsort(std::span<const double> keys) {
  std::vector<std::size_t> out, scratch;
  argsort(keys, out, scratch);
  return out;
}

double quantile_sorted(std::span<const double> sorted, double p) {
  if (sorted.empty() || !(p >= 0.0 && p <= 1.0)) return std::numeric_limits<double>::quiet_NaN();
  const double h = static_cast<double>(sorted.size() - 1) * p;
  const double lo = std::floor(h);
  const double hi = std::ceil(h);
  const auto i = static_cast<std::size_t>(lo);
  if (lo == hi) return sorted[i];
  const double f = h - lo;
  return (1.0 - f) * sorted[i] + f * sorted[static_cast<std::size_t>(hi)];
}

}  // namespace tl_support::sort
