// Internal helpers of the econometric estimators: dense group indices from labels, and
// length checks of row-major blocks whose n·k product must not wrap around.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace tl_inference::econometrics::detail {

struct DenseLabels {
  std::vector<std::uint64_t> index;  // 0, 1, 2, … in order of first appearance
  std::uint64_t n_distinct = 0;
};

DenseLabels dense_labels(std::span<const std::uint64_t> labels);

// True when `len` equals n·k exactly (an overflowing product never does).
bool is_product(std::size_t len, std::size_t n, std::uint64_t k);

// n·k in decimal, exact for any two 64-bit counts.
std::string product_text(std::size_t n, std::uint64_t k);

}  // namespace tl_inference::econometrics::detail
