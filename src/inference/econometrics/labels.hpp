// Internal helper of the econometric estimators: dense group indices from labels.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tl_inference::econometrics::detail {

struct DenseLabels {
  std::vector<std::uint64_t> index;  // 0, 1, 2, … in order of first appearance
  std::uint64_t n_distinct = 0;
};

DenseLabels dense_labels(std::span<const std::uint64_t> labels);

}  // namespace tl_inference::econometrics::detail
