/*
 * Lists the distinct segment labels and copies out the rows of chosen segments, keeping times,
 * events and labels aligned by position.
 */
#include "workflows/churn/segments.hpp"

#include <algorithm>
#include <unordered_set>

namespace tl_inference::churn {

std::vector<std::int64_t> distinct_labels(std::span<const std::int64_t> groups) {
  std::unordered_set<std::int64_t> seen;
  std::vector<std::int64_t> labels;
  for (std::int64_t g : groups)
    if (seen.insert(g).second) labels.push_back(g);
  std::sort(labels.begin(), labels.end());
  return labels;
}

SegmentRows gather_segments(std::span<const double> times, std::span<const std::uint8_t> events,
                            std::span<const std::int64_t> groups, std::int64_t a, std::int64_t b) {
  SegmentRows out;
  // The loop runs over groups, so times and events must be at least as long.
  for (std::size_t i = 0; i < groups.size(); ++i) {
    // With a equal to b both tests agree and one segment is gathered.
    if (groups[i] != a && groups[i] != b) continue;
    out.times.push_back(times[i]);
    out.events.push_back(events[i]);
    out.groups.push_back(groups[i]);
  }
  return out;
}

}  // namespace tl_inference::churn
