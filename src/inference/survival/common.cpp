#include "inference/survival/common.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "core/checks.hpp"
#include "support/pool.hpp"

namespace tl_inference::survival {

Status check_right_censored(std::span<const double> times, std::size_t n_events) {
  if (times.empty()) return tl_core::validation_error("times must be non-empty");
  if (n_events != times.size()) {
    return tl_core::validation_error("times/events length mismatch: " + std::to_string(times.size()) + " vs " +
                                     std::to_string(n_events));
  }
  TL_TRY_VOID(tl_core::check_nonnegative_finite({}, "times", times));
  return {};
}

namespace {

constexpr int kBits = 11;
constexpr int kDigits = (64 + kBits - 1) / kBits;
constexpr std::size_t kBuckets = std::size_t{1} << kBits;
// Sorts of this many rows or more run each pass on the pool, over kChunks fixed ranges of rows
// (a stable sort has one result, however the work is split).
constexpr std::size_t kParallelSortRows = std::size_t{1} << 18;
constexpr std::size_t kChunks = 32;

inline std::size_t digit_of(std::uint64_t key, int d) { return (key >> (d * kBits)) & (kBuckets - 1); }

void radix_sort_serial(std::vector<KeyedRow>& rows, std::vector<KeyedRow>& scratch) {
  const std::size_t n = rows.size();
  std::vector<std::size_t> counts(kDigits * kBuckets, 0);
  for (const KeyedRow& r : rows) {
    for (int d = 0; d < kDigits; ++d) ++counts[d * kBuckets + digit_of(r.key, d)];
  }
  scratch.resize(n);
  for (int d = 0; d < kDigits; ++d) {
    std::size_t* c = counts.data() + d * kBuckets;
    if (c[digit_of(rows[0].key, d)] == n) continue;  // every row shares this digit
    std::size_t sum = 0;
    for (std::size_t b = 0; b < kBuckets; ++b) {
      const std::size_t v = c[b];
      c[b] = sum;
      sum += v;
    }
    for (const KeyedRow& r : rows) scratch[c[digit_of(r.key, d)]++] = r;
    rows.swap(scratch);
  }
}

// Each pass: every chunk counts its digits, the offsets follow bucket by bucket and chunk by
// chunk, and every chunk moves its rows (in order) to its own places.
void radix_sort_parallel(std::vector<KeyedRow>& rows, std::vector<KeyedRow>& scratch) {
  const std::size_t n = rows.size();
  const std::size_t per_chunk = (n + kChunks - 1) / kChunks;
  const auto chunk_begin = [&](std::size_t c) { return std::min(n, c * per_chunk); };
  // Which digits vary: the histogram of a digit does not depend on the rows' order.
  std::vector<std::size_t> all(kChunks * kDigits * kBuckets, 0);
  tl_support::pool::parallel_for_index(kChunks, [&](std::size_t c) {
    std::size_t* h = all.data() + c * kDigits * kBuckets;
    for (std::size_t i = chunk_begin(c); i < chunk_begin(c + 1); ++i)
      for (int d = 0; d < kDigits; ++d) ++h[d * kBuckets + digit_of(rows[i].key, d)];
  });
  scratch.resize(n);
  std::vector<std::size_t> offsets(kChunks * kBuckets);
  for (int d = 0; d < kDigits; ++d) {
    std::size_t shared = 0;
    for (std::size_t c = 0; c < kChunks; ++c) shared += all[(c * kDigits + d) * kBuckets + digit_of(rows[0].key, d)];
    if (shared == n) continue;  // every row shares this digit
    // The chunks' counts of this digit in the rows' current order.
    tl_support::pool::parallel_for_index(kChunks, [&](std::size_t c) {
      std::size_t* h = offsets.data() + c * kBuckets;
      std::fill(h, h + kBuckets, 0);
      for (std::size_t i = chunk_begin(c); i < chunk_begin(c + 1); ++i) ++h[digit_of(rows[i].key, d)];
    });
    std::size_t sum = 0;
    for (std::size_t b = 0; b < kBuckets; ++b) {
      for (std::size_t c = 0; c < kChunks; ++c) {
        const std::size_t v = offsets[c * kBuckets + b];
        offsets[c * kBuckets + b] = sum;
        sum += v;
      }
    }
    tl_support::pool::parallel_for_index(kChunks, [&](std::size_t c) {
      std::size_t* o = offsets.data() + c * kBuckets;
      for (std::size_t i = chunk_begin(c); i < chunk_begin(c + 1); ++i)
        scratch[o[digit_of(rows[i].key, d)]++] = rows[i];
    });
    rows.swap(scratch);
  }
}

}  // namespace

void radix_sort(std::vector<KeyedRow>& rows, std::vector<KeyedRow>& scratch) {
  if (rows.size() < 2) return;
  if (rows.size() < kParallelSortRows)
    radix_sort_serial(rows, scratch);
  else
    radix_sort_parallel(rows, scratch);
}

}  // namespace tl_inference::survival
