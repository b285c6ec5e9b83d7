// The CSV reader and the combination-input builder from tables. Input: up to four texts split by
// "%%" lines (measurements, statistical covariance, systematics, correlations; the last two
// absent when not given). The reader must end in records or a fault with an in-range position;
// the builder must end in a valid combination input whose text reads back, or a Validation error.
#include <optional>
#include <string>

#include "common.hpp"
#include "support/csv.hpp"
#include "workflows/measurement_combine/tables.hpp"

namespace mc = tl_inference::measurement_combine;
namespace csv = tl_support::csv;

namespace {

void read_all(std::string_view text, char delim) {
  csv::Reader reader(text, delim);
  csv::Record rec;
  std::size_t last_byte = 0;
  for (std::size_t k = 0;; ++k) {
    const csv::Next nx = reader.next(rec);
    if (nx == csv::Next::End) return;
    tl_fuzz::check(rec.pos.record == k, "record index out of order");
    tl_fuzz::check(rec.pos.byte < text.size() && (k == 0 || rec.pos.byte > last_byte), "record byte out of range");
    last_byte = rec.pos.byte;
    if (nx == csv::Next::Fail) {
      tl_fuzz::check(reader.error().starts_with("CSV error: record "), "reader fault text", reader.error());
      return;
    }
    for (std::string_view f : rec.fields) (void)csv::parse_f64(f);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parts = tl_fuzz::split(data, size, 4);
  read_all(parts[0], ',');
  read_all(parts[0], '\t');
  const std::string_view stat = parts.size() > 1 ? parts[1] : std::string_view{};
  std::optional<std::string_view> systematics, correlations;
  if (parts.size() > 2) systematics = parts[2];
  if (parts.size() > 3) correlations = parts[3];
  const auto spec =
      mc::build_measurement_combination_spec_from_tables(" mu ", parts[0], stat, systematics, correlations);
  if (!spec) {
    tl_fuzz::check(spec.error().kind() == tl_core::ErrorKind::Validation, "builder error of another kind");
    return 0;
  }
  tl_fuzz::check(spec->validate().has_value(), "built combination input does not validate");
  const std::string text = spec->to_json_pretty();
  const auto back = mc::read_spec_json(text);
  tl_fuzz::check(back.has_value() && *back == *spec, "built combination input does not read back", text);
  return 0;
}
