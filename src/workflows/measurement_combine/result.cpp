/*
 * Holds the out-of-line parts of the combination result: its JSON writer and reader, an array
 * reader for std::vector<bool>, and two factories for diagnostic blocks. The closed_form factory
 * builds on the unsupported one.
 */
#include "workflows/measurement_combine/result.hpp"

#include <utility>

#include "support/json_write.hpp"
#include "workflows/measurement_combine/spec.hpp"

namespace tl_support::json_read {

// Replaces the old content of v, and an empty array gives an empty vector. On failure v may hold
// the elements read so far, so a caller must not use it after false.
bool json_read_value(Parser& p, std::vector<bool>& v) {
  if (!p.begin_array()) return false;
  v.clear();
  for (;;) {
    const Next nx = p.next_element();
    if (nx == Next::Fail) return false;
    if (nx == Next::End) return true;
    // Reads into a local because a packed vector<bool> element cannot bind to bool&.
    bool b = false;
    if (!p.read_bool(b)) return false;
    v.push_back(b);
  }
}

}  // namespace tl_support::json_read

namespace tl_inference::measurement_combine {

BartlettDiagnostics BartlettDiagnostics::unsupported(std::string reason) {
  BartlettDiagnostics b;
  b.supported = false;
  b.method = std::string(kBartlettMethodUnsupported);
  b.unsupported_reason = std::move(reason);
  return b;
}

// The number of deltas sets the number of systematics: three deltas give n_systematics 3, scales
// {1, 1, 1} and norms {0, 0, 0}.
ResearchDiagnostics ResearchDiagnostics::closed_form(std::uint64_t n_measurements,
                                                     std::vector<double> corr_regularization_deltas) {
  ResearchDiagnostics d;
  d.input_schema_version = std::string(kSpecSchemaVersion);
  d.n_measurements = n_measurements;
  d.n_systematics = corr_regularization_deltas.size();
  d.requested_error_on_error = false;
  d.supports_error_on_error = true;
  d.profiled_variance_scales.assign(corr_regularization_deltas.size(), 1.0);
  d.theta_l2_norms.assign(corr_regularization_deltas.size(), 0.0);
  // Must follow the size() calls above, since a moved-from vector no longer has a dependable size.
  d.corr_regularization_deltas = std::move(corr_regularization_deltas);
  d.perturbative_validity = PerturbativeValidityDiagnostics{};
  d.bartlett = BartlettDiagnostics::unsupported(std::string(kBartlettClosedFormReason));
  return d;
}

std::string MeasurementCombinationResult::to_json_pretty() const {
  return tl_support::json_write::to_string(*this, tl_support::json_write::JsonStyle::pretty);
}

tl_core::Result<MeasurementCombinationResult> read_result_json(std::string_view text) {
  return tl_core::json_result(tl_support::json_read::from_str<MeasurementCombinationResult>(text));
}

}  // namespace tl_inference::measurement_combine
