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
  std::size_t index = 0;  // the record's position in its list (RecordRanks)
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

// Ranks by record position for several rankings of one list of records, each record named by
// its `name`. The names are grouped once for all rankings: a repeated name takes the largest
// rank its records hold in a ranking, as in RankTable, without a lookup by name per ranking.
class RecordRanks {
 public:
  template <class Record>
  explicit RecordRanks(std::span<const Record> records) {
    std::unordered_map<std::string_view, std::size_t> first;
    first.reserve(records.size());
    first_.reserve(records.size());
    bool repeated = false;
    for (std::size_t i = 0; i < records.size(); ++i) {
      const auto [it, inserted] = first.try_emplace(records[i].name, i);
      repeated = repeated || !inserted;
      first_.push_back(it->second);
    }
    if (!repeated) first_.clear();
  }

  // The rank of each record (by position) under value(record).
  template <class Record, class Value>
  std::vector<std::uint64_t> rank_by(std::span<const Record> records, Value value) const {
    std::vector<RankedItem> items;
    items.reserve(records.size());
    for (std::size_t i = 0; i < records.size(); ++i) items.push_back({records[i].name, value(records[i]), i});
    return of(rank_items(std::move(items)));
  }

  // The rank of each record from items ranked with their record positions.
  std::vector<std::uint64_t> of(std::span<const RankedItem> ranked) const;

 private:
  // Position of the first record of each record's name; empty when every name is distinct.
  std::vector<std::size_t> first_;
};

}  // namespace tl_inference::measurement_combine
