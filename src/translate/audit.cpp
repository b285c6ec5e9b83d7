/*
 * Summarises a model document and renders the summary as JSON. audit_workspace_json asks
 * detect_format which kind of text it has, runs the matching audit and stores the report in a
 * variant; audit_artifact_to_json later picks the renderer by the variant's index. HS3 is refused,
 * while unrecognised text takes the same path as a pyhf workspace, so broken JSON ends in a parse
 * error from there.
 */
#include "translate/audit.hpp"

#include <cmath>
#include <utility>

#include "support/json_read.hpp"
#include "translate/detect.hpp"
#include "translate/simplified/schema.hpp"

namespace tl_translate::audit {

namespace {

using json = nlohmann::json;

// NaN and infinities have no JSON number form, so they are turned into null explicitly.
json float_value(double x) { return std::isfinite(x) ? json(x) : json(nullptr); }

// Cannot fail, unlike simplified_json, because it only copies fields. The order of the assignments
// does not show in the output, since nlohmann::json keeps object keys sorted.
json pyhf_json(const pyhf::audit::WorkspaceAuditReport& r) {
  json o = json::object();
  json measurements = json::array();
  for (const auto& m : r.measurements) {
    // Each inner brace pair starts with a string, which makes the library build an object here and
    // not an array of arrays.
    measurements.push_back(json{{"name", m.name}, {"poi", m.poi}, {"n_fixed_params", m.n_fixed_params}});
  }
  json modifiers = json::object();
  for (const auto& [type, count] : r.modifier_types_used) modifiers[type] = count;
  o["measurements"] = std::move(measurements);
  o["modifier_types_used"] = std::move(modifiers);
  o["unsupported_features"] = r.unsupported_features;
  o["channel_count"] = r.channel_count;
  o["total_bins"] = r.total_bins;
  o["total_samples"] = r.total_samples;
  o["total_modifiers"] = r.total_modifiers;
  o["parameter_count_estimate"] = r.parameter_count_estimate;
  return o;
}

tl_core::Result<json> simplified_json(const simplified::audit::SimplifiedLikelihoodAudit& a) {
  json o = json::object();
  o["schema_version"] = a.schema_version;
  o["input_schema_version"] = a.input_schema_version;
  o["experiment"] = a.experiment;
  o["analysis_id"] = a.analysis_id;
  o["source_format"] = a.source_format;
  o["poi_name"] = a.poi_name;
  o["channel_names"] = a.channel_names;
  o["channel_count"] = a.channel_count;
  o["total_bins"] = a.total_bins;
  o["has_signal"] = a.has_signal;
  o["uncertainty_model_kind"] = a.uncertainty_model_kind;
  o["reduced_nuisance_count"] = a.reduced_nuisance_count;
  o["parameter_count_estimate"] = a.parameter_count_estimate;
  o["total_observed_yield"] = float_value(a.total_observed_yield);
  o["total_background_yield"] = float_value(a.total_background_yield);
  // Null stands both for a missing signal yield and for one that is not finite; has_signal is
  // written separately.
  o["total_signal_yield"] = a.total_signal_yield ? float_value(*a.total_signal_yield) : json(nullptr);
  o["input_has_factorization_diagnostics"] = a.input_has_factorization_diagnostics;
  o["input_has_fidelity_diagnostics"] = a.input_has_fidelity_diagnostics;
  // The only step that can fail; its error is returned and the partly filled object is dropped.
  TL_TRY_VOID(pyhf::audit::write_diagnostics_field(o, "diagnostics", a.diagnostics));
  return o;
}

}  // namespace

// The text is parsed again here even when detection has already parsed it, because detection hands
// back only the format.
tl_core::Result<WorkspaceAuditArtifact> audit_workspace_json(std::string_view text) {
  switch (detect::detect_format(text)) {
    case detect::WorkspaceFormat::Hs3:
      return tl_core::fail(tl_core::Error::not_implemented(
          "workspace audit supports pyhf or simplified-likelihood JSON; HS3 is not supported"));
    case detect::WorkspaceFormat::SimplifiedLikelihood: {
      auto doc = simplified::schema::parse_simplified_likelihood(text);
      // The parser's own error is passed on unchanged, whereas the generic parse below wraps its
      // message in a JSON error.
      if (!doc) return tl_core::fail(std::move(doc).error());
      auto report = TL_TRY(simplified::audit::audit_simplified_likelihood(*doc));
      return WorkspaceAuditArtifact(std::make_unique<simplified::audit::SimplifiedLikelihoodAudit>(std::move(report)));
    }
    // Both leave the switch for the generic parse. Valid JSON of an unknown shape is therefore
    // audited as a workspace and not rejected here.
    case detect::WorkspaceFormat::Pyhf:
    case detect::WorkspaceFormat::Unrecognized:
      break;
  }
  auto value = tl_support::json_read::parse_generic(text);
  if (!value) return tl_core::fail(tl_core::Error::json(value.error().text()));
  return WorkspaceAuditArtifact(
      std::make_unique<pyhf::audit::WorkspaceAuditReport>(pyhf::audit::workspace_audit(*value)));
}

tl_core::Result<json> audit_artifact_to_json(const WorkspaceAuditArtifact& artifact) {
  // Index 0 is the pyhf report and 1 the simplified one, so reordering the variant's alternatives
  // would break this. The held pointer must not be null, as in an artifact that was moved from.
  if (artifact.index() == 0) return pyhf_json(*std::get<0>(artifact));
  return simplified_json(*std::get<1>(artifact));
}

}  // namespace tl_translate::audit
