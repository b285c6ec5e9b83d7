// Summary of a HistFactory JSON workspace read as a plain JSON value: counts, modifier
// types, measurements and findings about what the model builder does not support. It never
// fails: missing or mistyped members count as absent.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "translate/simplified/schema.hpp"

namespace tl_translate::pyhf::audit {

struct MeasurementInfo {
  std::string name;
  std::string poi;
  std::uint64_t n_fixed_params = 0;
};

struct WorkspaceAuditReport {
  std::vector<MeasurementInfo> measurements;
  std::map<std::string, std::uint64_t> modifier_types_used;
  std::vector<std::string> unsupported_features;  // in the order found, without repeats
  std::uint64_t channel_count = 0;
  std::uint64_t total_bins = 0;  // over channels, the bins of each channel's first sample
  std::uint64_t total_samples = 0;
  std::uint64_t total_modifiers = 0;
  std::uint64_t parameter_count_estimate = 0;  // distinct modifier names
};

WorkspaceAuditReport workspace_audit(const nlohmann::json& doc);

// Writes `diagnostics` into the JSON object `object` under `member` (replacing a member of
// that name) as {"factorization": ..., "fidelity": ...}: every field is present, an absent
// record or field is null, and so is a float that is not finite. Fails only when `object`
// is not a JSON object.
tl_core::Status write_diagnostics_field(nlohmann::json& object, std::string_view member,
                                        const simplified::schema::SimplifiedDiagnostics& diagnostics);

}  // namespace tl_translate::pyhf::audit
