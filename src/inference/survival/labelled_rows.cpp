/*
 * Turns raw label values into dense indices 0..k-1 in ascending label order and packs each index
 * with the event flag into one 32-bit payload beside a sortable time key. label_rows sorts those
 * rows once by time and, on request, redistributes them per label without sorting again. pair_rows
 * then merges two of these per-label runs in linear time, so testing many pairs reuses the one
 * sort.
 */
#include "inference/survival/labelled_rows.hpp"

#include <algorithm>
#include <string>
#include <unordered_map>

namespace tl_inference::survival {

Result<LabelledRows> label_rows(std::span<const double> times, std::span<const std::uint8_t> events,
                                std::span<const std::int64_t> groups, bool by_label) {
  TL_TRY_VOID(check_right_censored(times, events.size()));
  const std::size_t n = times.size();
  if (groups.size() != n) {
    return tl_core::validation_error("groups length (" + std::to_string(groups.size()) + ") != times length (" +
                                     std::to_string(n) + ")");
  }
  LabelledRows out;
  // Distinct labels in ascending order and each row's label index: a dense table when the
  // labels span a short range, a hash map otherwise.
  const auto [lo_it, hi_it] = std::minmax_element(groups.begin(), groups.end());
  const std::int64_t lo = *lo_it;
  // The unsigned subtraction stays exact even for labels at both ends of the int64 range, where a
  // signed difference would overflow.
  const std::uint64_t span = static_cast<std::uint64_t>(*hi_it) - static_cast<std::uint64_t>(lo);
  std::vector<std::uint32_t> row_group(n);
  if (span < (std::uint64_t{1} << 16)) {
    std::vector<std::uint32_t> slot(static_cast<std::size_t>(span) + 1, 0);
    for (std::int64_t g : groups) slot[static_cast<std::uint64_t>(g) - static_cast<std::uint64_t>(lo)] = 1;
    // Replaces each presence mark with the label's rank. Labels 5, 9, 5 give marks {1,0,0,0,1},
    // which become ranks 0 and 1 at offsets 0 and 4, with labels {5, 9}.
    for (std::size_t v = 0; v < slot.size(); ++v) {
      if (slot[v] == 0) continue;
      slot[v] = static_cast<std::uint32_t>(out.labels.size());
      out.labels.push_back(static_cast<std::int64_t>(static_cast<std::uint64_t>(lo) + v));
    }
    for (std::size_t i = 0; i < n; ++i)
      row_group[i] = slot[static_cast<std::uint64_t>(groups[i]) - static_cast<std::uint64_t>(lo)];
  } else {
    std::unordered_map<std::int64_t, std::uint32_t> index;
    for (std::int64_t g : groups) index.emplace(g, 0);
    // The label index shares the payload with the event flag.
    if (index.size() > (std::size_t{1} << 31)) return tl_core::validation_error("too many groups");
    out.labels.reserve(index.size());
    for (const auto& kv : index) out.labels.push_back(kv.first);
    std::sort(out.labels.begin(), out.labels.end());
    // Hash iteration has no useful order, so ranks are assigned only after the sort.
    for (std::size_t g = 0; g < out.labels.size(); ++g) index[out.labels[g]] = static_cast<std::uint32_t>(g);
    for (std::size_t i = 0; i < n; ++i) row_group[i] = index.find(groups[i])->second;
  }
  const std::size_t k = out.labels.size();
  out.counts.assign(k, 0);
  out.by_time.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    ++out.counts[row_group[i]];
    // Label index 3 with an event packs to 7, without one to 6.
    out.by_time[i] = {nonnegative_time_key(times[i]), (row_group[i] << 1) | (events[i] != 0 ? 1u : 0u)};
  }
  std::vector<KeyedRow> scratch;
  radix_sort(out.by_time, scratch);
  if (!by_label) return out;
  // A stable counting sort by label keeps each label's rows in time order.
  out.label_begin.assign(k + 1, 0);
  for (std::size_t g = 0; g < k; ++g) out.label_begin[g + 1] = out.label_begin[g] + out.counts[g];
  out.by_label.resize(n);
  // Write cursors are a copy, so label_begin still marks where each part starts.
  std::vector<std::size_t> next(out.label_begin.begin(), out.label_begin.end() - 1);
  for (const KeyedRow& r : out.by_time) out.by_label[next[r.payload >> 1]++] = r;
  return out;
}

std::vector<KeyedRow> pair_rows(const LabelledRows& rows, std::size_t a, std::size_t b) {
  const std::span<const KeyedRow> ra = rows.rows_of(a);
  const std::span<const KeyedRow> rb = rows.rows_of(b);
  std::vector<KeyedRow> out(ra.size() + rb.size());
  std::size_t i = 0, j = 0, o = 0;
  while (i < ra.size() && j < rb.size()) {
    // Strict comparison puts a's rows first on equal times. Braced initialisers evaluate left to
    // right, so the key is read before the index advances.
    if (rb[j].key < ra[i].key)
      out[o++] = {rb[j].key, 2u | (rb[j++].payload & 1u)};
    else
      out[o++] = {ra[i].key, ra[i++].payload & 1u};
  }
  for (; i < ra.size(); ++i) out[o++] = {ra[i].key, ra[i].payload & 1u};
  for (; j < rb.size(); ++j) out[o++] = {rb[j].key, 2u | (rb[j].payload & 1u)};
  return out;
}

}  // namespace tl_inference::survival
