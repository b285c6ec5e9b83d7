// Internal helpers of the econometric estimators: dense group indices from labels, and
// length checks of row-major blocks whose n·k product must not wrap around.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/error.hpp"

namespace tl_inference::econometrics::detail {

// "{name} must contain only finite values" when any value is NaN or infinite: data with a NaN
// in it gives NaN estimates, never an error of its own.
tl_core::Status check_finite(std::span<const double> values, std::string_view name);

struct DenseLabels {
  std::vector<std::uint64_t> index;  // 0, 1, 2, … in order of first appearance
  std::uint64_t n_distinct = 0;
};

DenseLabels dense_labels(std::span<const std::uint64_t> labels);

// True when `len` equals n·k exactly (an overflowing product never does).
bool is_product(std::size_t len, std::size_t n, std::uint64_t k);

// n·k in decimal, exact for any two 64-bit counts.
std::string product_text(std::size_t n, std::uint64_t k);

// The pattern with each "{}" replaced by the next argument (integers or strings).
template <class... Args>
std::string message(std::string_view pattern, const Args&... args) {
  std::string out;
  std::size_t from = 0;
  const auto next = [&](const auto& arg) {
    const std::size_t at = pattern.find("{}", from);
    out.append(pattern.substr(from, at - from));
    if constexpr (std::is_integral_v<std::decay_t<decltype(arg)>>) {
      out += std::to_string(arg);
    } else {
      out += arg;
    }
    from = at + 2;
  };
  (next(args), ...);
  out.append(pattern.substr(from));
  return out;
}

}  // namespace tl_inference::econometrics::detail
