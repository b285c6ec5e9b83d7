// What a model built from a simplified-likelihood document would contain, without building
// it: names, sizes, yield totals, the nuisance count of the conversion and the diagnostics.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "translate/simplified/schema.hpp"

namespace tl_translate::simplified::audit {

inline constexpr std::string_view kAuditSchemaVersion = "talvoris_simplified_likelihood_audit_v0";

struct SimplifiedLikelihoodAudit {
  std::string schema_version;
  std::string input_schema_version;
  std::string experiment;
  std::string analysis_id;
  std::string source_format;
  std::string poi_name;
  std::vector<std::string> channel_names;
  std::uint64_t channel_count = 0;
  std::uint64_t total_bins = 0;
  bool has_signal = false;
  std::string uncertainty_model_kind;
  std::uint64_t reduced_nuisance_count = 0;
  std::uint64_t parameter_count_estimate = 0;
  double total_observed_yield = 0.0;
  double total_background_yield = 0.0;
  std::optional<double> total_signal_yield;
  bool input_has_factorization_diagnostics = false;
  bool input_has_fidelity_diagnostics = false;
  schema::SimplifiedDiagnostics diagnostics;
};

tl_core::Result<SimplifiedLikelihoodAudit> audit_simplified_likelihood(
    const schema::SimplifiedLikelihoodWorkspace& doc);

}  // namespace tl_translate::simplified::audit
