/*
 * Validates a document and condenses it into one flat record. For a covariance it runs the real
 * factorisation to learn how many nuisance parameters result, reusing the decomposition that
 * validation stored in total; for a basis it counts the given components. The remaining fields are
 * copies, sizes and sums, filled in only after those steps have succeeded.
 */
#include "translate/simplified/audit.hpp"

#include <unordered_set>
#include <variant>

#include "translate/simplified/factorize.hpp"
#include "translate/simplified/validate.hpp"

namespace tl_translate::simplified::audit {

namespace {

double sum(const std::vector<double>& v) {
  double s = 0.0;
  for (double x : v) s += x;
  return s;
}

}  // namespace

tl_core::Result<SimplifiedLikelihoodAudit> audit_simplified_likelihood(
    const schema::SimplifiedLikelihoodWorkspace& doc) {
  validate::SymmetricEigen total;
  TL_TRY_VOID(validate::validate_simplified_likelihood(doc, total));
  SimplifiedLikelihoodAudit out;
  std::unordered_set<std::string> seen;
  for (const auto& bin : doc.bins) {
    // Keeps names in order of first appearance, each once: bins in channels A, B, A give {A, B}.
    // channel_count is taken from this list later.
    if (seen.insert(bin.channel).second) out.channel_names.push_back(bin.channel);
  }
  if (std::holds_alternative<schema::Covariance>(doc.uncertainty_model)) {
    // The rebuild of the covariance stays switched on here, because the residual is part of the
    // reported diagnostics.
    auto f = TL_TRY(factorize::factorize_validated_covariance(doc, &total));
    out.reduced_nuisance_count = f.components.size();
    out.diagnostics.factorization = std::move(f.diagnostics);
    out.uncertainty_model_kind = "covariance";
  } else {
    out.reduced_nuisance_count = std::get<schema::Basis>(doc.uncertainty_model).components.size();
    if (doc.diagnostics) out.diagnostics.factorization = doc.diagnostics->factorization;
    out.uncertainty_model_kind = "basis";
  }
  if (doc.diagnostics) out.diagnostics.fidelity = doc.diagnostics->fidelity;

  out.schema_version = std::string(kAuditSchemaVersion);
  out.input_schema_version = doc.schema_version;
  out.experiment = doc.metadata.experiment;
  out.analysis_id = doc.metadata.analysis_id;
  out.source_format = doc.metadata.source_format;
  out.poi_name = doc.poi.name;
  out.channel_count = out.channel_names.size();
  out.total_bins = doc.bins.size();
  out.has_signal = doc.signal_nominal.has_value();
  // One parameter per nuisance component plus the parameter of interest, so 3 components give 4.
  out.parameter_count_estimate = out.reduced_nuisance_count + 1;
  out.total_observed_yield = sum(doc.observed);
  out.total_background_yield = sum(doc.background_nominal);
  // Stays unset without a signal, which keeps "no signal" distinct from a signal that sums to
  // zero.
  if (doc.signal_nominal) out.total_signal_yield = sum(*doc.signal_nominal);
  // These flags describe the input: for a covariance, out.diagnostics.factorization is filled even
  // when this one is false.
  out.input_has_factorization_diagnostics = doc.diagnostics && doc.diagnostics->factorization;
  out.input_has_fidelity_diagnostics = doc.diagnostics && doc.diagnostics->fidelity;
  return out;
}

}  // namespace tl_translate::simplified::audit
