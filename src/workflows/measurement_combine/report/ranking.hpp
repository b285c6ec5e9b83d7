// The one ranking rule of the report pages: value descending in the total order of doubles,
// equal values by name in ascending byte order, stable; and the rank table by name, where a
// repeated name keeps its largest rank (so no record of a repeated top name reads rank 1).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tl_inference::measurement_combine {

struct RankedItem {
  std::string_view name;  // borrowed from the record being ranked
  double value = 0.0;
};

// The total-order key of a double: larger keys rank first. NaN with the sign bit clear sits
// above +inf, NaN with the sign bit set below -inf, +0.0 above -0.0.
std::int64_t total_order_key(double x);

// True when a ranks ahead of b (key descending, then names bytewise ascending).
bool ranks_before(const RankedItem& a, const RankedItem& b);

// The items in ranked order (identical items keep their input order).
std::vector<RankedItem> rank_items(std::vector<RankedItem> items);

// The names of a ranked list, copied.
std::vector<std::string> ranked_names(std::span<const RankedItem> ranked);

// Rank by name over a ranked list: position + 1, the last position for a repeated name.
class RankTable {
 public:
  explicit RankTable(std::span<const RankedItem> ranked);
  // 0 for a name not in the list (the builders only ask for names of the same list).
  std::uint64_t rank(std::string_view name) const;

 private:
  std::unordered_map<std::string_view, std::uint64_t> ranks_;
};

// The rank table of records ranked by value(record) under their `name` (borrowed, so the
// records must outlive the table).
template <class Record, class Value>
RankTable rank_records_by(std::span<const Record> records, Value value) {
  std::vector<RankedItem> items;
  items.reserve(records.size());
  for (const Record& r : records) items.push_back({r.name, value(r)});
  return RankTable(rank_items(std::move(items)));
}

}  // namespace tl_inference::measurement_combine
