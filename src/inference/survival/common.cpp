#include "inference/survival/common.hpp"

#include <cmath>
#include <string>

namespace tl_inference::survival {

Status check_right_censored(std::span<const double> times, std::size_t n_events) {
  if (times.empty()) return tl_core::validation_error("times must be non-empty");
  if (n_events != times.size()) {
    return tl_core::validation_error("times/events length mismatch: " + std::to_string(times.size()) + " vs " +
                                     std::to_string(n_events));
  }
  for (double t : times) {
    if (!std::isfinite(t) || t < 0.0) return tl_core::validation_error("times must be finite and >= 0");
  }
  return {};
}

Status check_params(std::span<const double> params, std::size_t dim) {
  if (params.size() != dim) return tl_core::validation_error("params length mismatch");
  return {};
}

Status check_grad_buffer(std::span<const double> grad, std::size_t dim) {
  if (grad.size() != dim) {
    return tl_core::validation_error("gradient buffer length " + std::to_string(grad.size()) + " != model.dim() " +
                                     std::to_string(dim));
  }
  return {};
}

bool all_finite(std::span<const double> v) noexcept {
  for (double x : v)
    if (!std::isfinite(x)) return false;
  return true;
}

void radix_sort(std::vector<KeyedRow>& rows, std::vector<KeyedRow>& scratch) {
  constexpr int kBits = 11;
  constexpr int kDigits = (64 + kBits - 1) / kBits;
  constexpr std::size_t kBuckets = std::size_t{1} << kBits;
  const std::size_t n = rows.size();
  if (n < 2) return;
  std::vector<std::size_t> counts(kDigits * kBuckets, 0);
  for (const KeyedRow& r : rows) {
    for (int d = 0; d < kDigits; ++d) ++counts[d * kBuckets + ((r.key >> (d * kBits)) & (kBuckets - 1))];
  }
  scratch.resize(n);
  for (int d = 0; d < kDigits; ++d) {
    std::size_t* c = counts.data() + d * kBuckets;
    if (c[(rows[0].key >> (d * kBits)) & (kBuckets - 1)] == n) continue;  // every row shares this digit
    std::size_t sum = 0;
    for (std::size_t b = 0; b < kBuckets; ++b) {
      const std::size_t v = c[b];
      c[b] = sum;
      sum += v;
    }
    for (const KeyedRow& r : rows) scratch[c[(r.key >> (d * kBits)) & (kBuckets - 1)]++] = r;
    rows.swap(scratch);
  }
}

}  // namespace tl_inference::survival
