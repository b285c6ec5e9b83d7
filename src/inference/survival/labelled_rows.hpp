// Right-censored rows with integer labels, sorted by time once for the estimators that read
// the same rows several ways: all rows in time order (the log-rank test, the pooled curve) and
// each label's rows in time order (a curve per label, a test per pair of labels).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "inference/survival/common.hpp"

namespace tl_inference::survival {

struct LabelledRows {
  std::vector<std::int64_t> labels;   // distinct, ascending
  std::vector<std::uint64_t> counts;  // rows per label
  // Every row by ascending time (ties in input order); payload (label index << 1) | event.
  std::vector<KeyedRow> by_time;
  // With by_label requested: label 0's rows, then label 1's, ..., each part in by_time's order;
  // part g is [label_begin[g], label_begin[g + 1]).
  std::vector<KeyedRow> by_label;
  std::vector<std::size_t> label_begin;

  std::span<const KeyedRow> rows_of(std::size_t g) const {
    return std::span<const KeyedRow>(by_label).subspan(label_begin[g], label_begin[g + 1] - label_begin[g]);
  }
};

// The checks of right-censored rows, then "groups length ({}) != times length ({})".
Result<LabelledRows> label_rows(std::span<const double> times, std::span<const std::uint8_t> events,
                                std::span<const std::int64_t> groups, bool by_label);

// The rows of labels a < b (of rows made with by_label) by ascending time, payload
// (0 for a, 1 for b) << 1 | event.
std::vector<KeyedRow> pair_rows(const LabelledRows& rows, std::size_t a, std::size_t b);

}  // namespace tl_inference::survival
