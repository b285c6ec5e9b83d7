// Sums over long vectors in four interleaved partial sums: a single running sum is bound by
// the latency of each addition, four independent ones are not. The rounding differs from a
// plain left-to-right sum only in the last bits (and is usually smaller).
#pragma once

#include <array>
#include <cstddef>
#include <span>

namespace tl_inference::variance_reduction::sums {

// Σ f(i) for i in [0, n).
template <class F>
double lane_sum(std::size_t n, F&& f) {
  double a0 = 0.0, a1 = 0.0, a2 = 0.0, a3 = 0.0;
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    a0 += f(i);
    a1 += f(i + 1);
    a2 += f(i + 2);
    a3 += f(i + 3);
  }
  for (; i < n; ++i) a0 += f(i);
  return (a0 + a1) + (a2 + a3);
}

// K sums at once: f(i) returns the K terms of element i.
template <std::size_t K, class F>
std::array<double, K> lane_sums(std::size_t n, F&& f) {
  std::array<std::array<double, K>, 4> acc{};
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    for (std::size_t l = 0; l < 4; ++l) {
      const std::array<double, K> t = f(i + l);
      for (std::size_t k = 0; k < K; ++k) acc[l][k] += t[k];
    }
  }
  for (; i < n; ++i) {
    const std::array<double, K> t = f(i);
    for (std::size_t k = 0; k < K; ++k) acc[0][k] += t[k];
  }
  std::array<double, K> out{};
  for (std::size_t k = 0; k < K; ++k) out[k] = (acc[0][k] + acc[1][k]) + (acc[2][k] + acc[3][k]);
  return out;
}

}  // namespace tl_inference::variance_reduction::sums
