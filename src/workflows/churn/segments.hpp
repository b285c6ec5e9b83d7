// Segment labels shared by the churn reports: the distinct labels in ascending order, and the
// rows of one or two segments gathered in input order.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace tl_inference::churn {

// Distinct labels (collected in first-seen order, then sorted ascending).
std::vector<std::int64_t> distinct_labels(std::span<const std::int64_t> groups);

struct SegmentRows {
  std::vector<double> times;
  std::vector<std::uint8_t> events;
  std::vector<std::int64_t> groups;
};

// The rows whose label is a or b (a == b for one segment), in input order.
SegmentRows gather_segments(std::span<const double> times, std::span<const std::uint8_t> events,
                            std::span<const std::int64_t> groups, std::int64_t a, std::int64_t b);

}  // namespace tl_inference::churn
