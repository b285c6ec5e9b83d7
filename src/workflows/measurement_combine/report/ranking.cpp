/*
 * Orders named values by a single comparison and turns the sorted list into names or ranks. The
 * comparison works on integer keys, so NaN and signed zeros get a fixed place and the sort has a
 * consistent order.
 */
#include "workflows/measurement_combine/report/ranking.hpp"

#include <algorithm>
#include <bit>
#include <utility>

#include "support/sort.hpp"

namespace tl_inference::measurement_combine {

namespace {
// Short lists sort by insertion, longer ones by the stable merge sort; the order is the same.
constexpr std::size_t kInsertionLimit = 20;
}  // namespace

std::int64_t total_order_key(double x) {
  // The shifted sign gives a mask of 63 ones for negative values and zero otherwise. So +0.0 has
  // key 0 and -0.0 has key -1.
  const auto bits = std::bit_cast<std::int64_t>(x);
  // Negative values have their magnitude bits flipped so that they order below the positives.
  return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}

bool ranks_before(const RankedItem& a, const RankedItem& b) {
  const std::int64_t ka = total_order_key(a.value);
  const std::int64_t kb = total_order_key(b.value);
  if (ka != kb) return ka > kb;
  return a.name < b.name;
}

std::vector<RankedItem> rank_items(std::vector<RankedItem> items) {
  if (items.size() <= kInsertionLimit) {
    for (std::size_t i = 1; i < items.size(); ++i) {
      RankedItem x = items[i];
      std::size_t j = i;
      // Stops at an item that ranks equal, which keeps identical items in input order.
      for (; j > 0 && ranks_before(x, items[j - 1]); --j) items[j] = items[j - 1];
      items[j] = x;
    }
    return items;
  }
  tl_support::sort::stable_sort(std::span<RankedItem>(items), ranks_before);
  return items;
}

std::vector<std::string> ranked_names(std::span<const RankedItem> ranked) {
  std::vector<std::string> out;
  out.reserve(ranked.size());
  for (const RankedItem& it : ranked) out.emplace_back(it.name);
  return out;
}

RankTable::RankTable(std::span<const RankedItem> ranked) {
  ranks_.reserve(ranked.size());
  for (std::size_t i = 0; i < ranked.size(); ++i) ranks_.insert_or_assign(ranked[i].name, i + 1);
}

std::uint64_t RankTable::rank(std::string_view name) const {
  const auto it = ranks_.find(name);
  return it == ranks_.end() ? 0 : it->second;
}

// The indexes must cover each record position once. For names A, B, A ranked in that order, ranks
// are 1, 2, 3 and first_ is 0, 1, 0; both A records end with 3, giving 3, 2, 3.
std::vector<std::uint64_t> RecordRanks::of(std::span<const RankedItem> ranked) const {
  std::vector<std::uint64_t> ranks(ranked.size());
  for (std::size_t pos = 0; pos < ranked.size(); ++pos) ranks[ranked[pos].index] = pos + 1;
  if (first_.empty()) return ranks;
  std::vector<std::uint64_t> largest(ranks.size(), 0);
  for (std::size_t i = 0; i < ranks.size(); ++i) largest[first_[i]] = std::max(largest[first_[i]], ranks[i]);
  for (std::size_t i = 0; i < ranks.size(); ++i) ranks[i] = largest[first_[i]];
  return ranks;
}

}  // namespace tl_inference::measurement_combine
