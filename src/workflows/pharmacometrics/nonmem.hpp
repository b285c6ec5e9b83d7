// NONMEM-format event tables (comma-separated, columns named by a header line) and the
// observation vectors the population estimators take.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace tl_inference::nonmem {

struct NonmemRecord {
  std::string id;  // trimmed ID cell as written ("1" and "01" are different subjects)
  double time = 0.0;
  double dv = 0.0;
  double amt = 0.0;
  double rate = 0.0;
  std::uint8_t evid = 0;
  std::uint8_t mdv = 0;
  std::uint8_t cmt = 1;
};

struct ObservationData {
  std::vector<double> times;
  std::vector<double> dv;
  std::vector<std::size_t> subject_idx;
};

struct NonmemDataset {
  // Grouped by subject in order of first appearance, each subject's rows in time order.
  std::vector<NonmemRecord> records;
  std::vector<std::string> subject_ids;  // order of first appearance
  std::map<std::string, std::size_t, std::less<>> subject_index;

  static tl_core::Result<NonmemDataset> from_csv(std::string_view text);

  // Rows with EVID 0 and MDV 0, in stored order.
  ObservationData observation_data() const;
};

// The subjects and observation vectors of a CSV text: the same as from_csv followed by
// observation_data, without building the records.
struct NonmemObservations {
  std::vector<std::string> subject_ids;
  ObservationData obs;
};
tl_core::Result<NonmemObservations> observations_from_csv(std::string_view text);

// Decimal floating-point text with an optional sign; inf, infinity and nan in any case.
std::optional<double> parse_f64(std::string_view s);
// Unsigned decimal integer 0..255 with an optional leading '+'.
std::optional<std::uint8_t> parse_u8(std::string_view s);

}  // namespace tl_inference::nonmem
