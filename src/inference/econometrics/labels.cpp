/*
 * Renumbers arbitrary 64-bit labels as consecutive group indices in one pass, through a lookup
 * table or a hash map depending on the largest label.
 */
#include "inference/econometrics/labels.hpp"

#include <algorithm>
#include <limits>
#include <unordered_map>

namespace tl_inference::econometrics::detail {

// Labels 7, 3, 7 give the indices 0, 1, 0 and n_distinct = 2; both branches number alike.
DenseLabels dense_labels(std::span<const std::uint64_t> labels) {
  DenseLabels out;
  out.index.resize(labels.size());
  if (labels.empty()) return out;
  const std::uint64_t largest = *std::max_element(labels.begin(), labels.end());
  // The bound keeps the table proportional to the input: 10 labels use it up to a largest value of
  // 1043.
  if (largest < 2 * static_cast<std::uint64_t>(labels.size()) + 1024) {
    // Small labels (the usual 0 … G−1 or 1 … G): a direct table instead of hashing.
    constexpr std::uint64_t kUnseen = std::numeric_limits<std::uint64_t>::max();
    std::vector<std::uint64_t> table(static_cast<std::size_t>(largest) + 1, kUnseen);
    for (std::size_t i = 0; i < labels.size(); ++i) {
      std::uint64_t& slot = table[static_cast<std::size_t>(labels[i])];
      if (slot == kUnseen) slot = out.n_distinct++;
      out.index[i] = slot;
    }
    return out;
  }
  std::unordered_map<std::uint64_t, std::uint64_t> seen;
  seen.reserve(labels.size() / 8 + 16);
  for (std::size_t i = 0; i < labels.size(); ++i) {
    // A known label keeps its stored index; only a fresh one takes the current count.
    auto [it, fresh] = seen.try_emplace(labels[i], out.n_distinct);
    if (fresh) ++out.n_distinct;
    out.index[i] = it->second;
  }
  return out;
}

}  // namespace tl_inference::econometrics::detail
