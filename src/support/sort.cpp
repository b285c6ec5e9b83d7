#include "support/sort.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>

namespace tl_support::sort {

namespace {

// Stable LSD radix sort for inputs without NaN and without both signed zeros: there `<` is a
// strict weak order whose equal keys are bit-identical, so its stable order is unique and the
// radix sort reproduces the merge sort exactly, without the merge sort's unpredictable branches.
// Keys are the IEEE bits mapped to unsigned integers of the same order.
inline std::uint64_t radix_key(double x) {
  const auto u = std::bit_cast<std::uint64_t>(x);
  return (u >> 63) != 0 ? ~u : u | (std::uint64_t{1} << 63);
}

constexpr std::size_t kRadixFrom = 64;  // below this the merge sort is as fast

bool radix_applies(std::span<const double> keys) {
  if (keys.size() < kRadixFrom) return false;
  bool neg_zero = false, pos_zero = false;
  for (double x : keys) {
    if (std::isnan(x)) return false;
    if (x == 0.0) (std::signbit(x) ? neg_zero : pos_zero) = true;
  }
  return !(neg_zero && pos_zero);
}

using Counts = std::array<std::array<std::size_t, 256>, 8>;

Counts digit_counts(std::span<const double> keys) {
  Counts counts{};
  for (double x : keys) {
    const std::uint64_t k = radix_key(x);
    for (int d = 0; d < 8; ++d) ++counts[d][(k >> (8 * d)) & 0xff];
  }
  return counts;
}

// One stable counting pass per byte; a byte equal in every key is skipped. key_of(item) gives
// the radix key of an item; the result ends in items.
template <class T, class KeyOf>
void radix_passes(std::span<T> items, std::vector<T>& scratch, const Counts& counts, KeyOf key_of) {
  const std::size_t n = items.size();
  scratch.resize(n);
  T* src = items.data();
  T* dst = scratch.data();
  for (int d = 0; d < 8; ++d) {
    const auto& c = counts[d];
    if (std::find(c.begin(), c.end(), n) != c.end()) continue;
    std::array<std::size_t, 256> pos;
    std::size_t sum = 0;
    for (int b = 0; b < 256; ++b) {
      pos[b] = sum;
      sum += c[b];
    }
    for (std::size_t i = 0; i < n; ++i) dst[pos[(key_of(src[i]) >> (8 * d)) & 0xff]++] = src[i];
    std::swap(src, dst);
  }
  if (src != items.data()) std::copy(src, src + n, items.data());
}

}  // namespace

void sort_doubles(std::span<double> values, std::vector<double>& scratch) {
  if (radix_applies(values)) {
    radix_passes(values, scratch, digit_counts(values), radix_key);
    return;
  }
  stable_sort(values, [](double a, double b) { return a < b; }, scratch);
}

void sort_doubles(std::span<double> values) {
  std::vector<double> scratch;
  sort_doubles(values, scratch);
}

void argsort(std::span<const double> keys, std::vector<std::size_t>& out, std::vector<std::size_t>& scratch) {
  out.resize(keys.size());
  std::iota(out.begin(), out.end(), std::size_t{0});
  if (radix_applies(keys)) {
    radix_passes(std::span<std::size_t>(out), scratch, digit_counts(keys),
                 [keys](std::size_t i) { return radix_key(keys[i]); });
    return;
  }
  stable_sort(std::span<std::size_t>(out), [keys](std::size_t a, std::size_t b) { return keys[a] < keys[b]; }, scratch);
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
