// Records of the simplified-likelihood document (yields of every bin, a parameter of interest
// and a background covariance or basis) and its reader.
//
// Reading checks form only: JSON types, required keys, the tag of the uncertainty model and
// repeated keys. Every rule about values belongs to validate.hpp.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "support/json_read.hpp"

namespace tl_translate::simplified::schema {

// The reader stores whatever string the document holds; validate_all compares it with this text
// exactly, so a document of another version parses and is then refused by validation.
inline constexpr std::string_view kSchemaVersion = "talvoris_simplified_likelihood_v0";

// How the covariance was factorised into a basis.
struct SimplifiedFactorizationDiagnostics {
  std::string method;
  std::uint64_t original_rank = 0;
  std::uint64_t retained_rank = 0;
  // A share of 1, not a percentage: 0.99 passes validate_diagnostics, 99 does not.
  double explained_variance_fraction = 0.0;
  double frobenius_residual = 0.0;
  // This count and the three doubles after it may be missing from the JSON. They then keep 0, so a
  // 0 here does not tell whether the key was written.
  std::uint64_t clipped_negative_eigenvalues = 0;
  double max_clipped_negative_eigenvalue_magnitude = 0.0;
  double input_trace = 0.0;
  double retained_trace = 0.0;
  // Unlike input_trace, a missing value stays distinct from 0 here, and the finite and
  // non-negative check applies only when a value is present.
  std::optional<double> stat_covariance_trace;
  std::optional<double> shared_systematic_trace;
};

// How closely the reduced description reproduces the full model.
struct SimplifiedFidelityDiagnostics {
  // The record leaves these optional, but a derived_from_workspace document must carry the eight
  // members from here to upper_limit_ratio_smoke.
  std::optional<std::uint64_t> nuisance_count_full;
  std::optional<std::uint64_t> nuisance_count_reduced;
  // In a derived document this must equal bins.size(): with 12 bins, 11 is refused.
  std::optional<std::uint64_t> bins_count;
  std::optional<double> relative_background_cov_residual;
  std::optional<double> max_abs_expected_delta_at_nominal;
  std::optional<double> max_abs_expected_delta_random_draws;
  std::optional<double> qmu_delta_smoke;
  // Must be strictly positive when present, whereas the deltas and the residual around it may be
  // 0.
  std::optional<double> upper_limit_ratio_smoke;
  // This and max_rel_yield_delta stay optional even in a derived document.
  std::optional<double> max_abs_yield_delta;
  std::optional<double> max_rel_yield_delta;
};

// Which part is needed depends on the document: a derived one needs fidelity, and factorization as
// well when its uncertainty model is a Basis. In other documents both may be absent, but values
// that are present are still checked.
struct SimplifiedDiagnostics {
  std::optional<SimplifiedFactorizationDiagnostics> factorization;
  std::optional<SimplifiedFidelityDiagnostics> fidelity;
};

struct SimplifiedLikelihoodMetadata {
  std::string experiment;
  std::string analysis_id;
  // One of "basis", "covariance" or "derived_from_workspace". The last one switches on
  // validate_derived, which makes derivation and most of the fidelity block mandatory.
  std::string source_format;
  std::string reference;
  std::optional<std::string> description;
};

struct SimplifiedLikelihoodPoi {
  std::string name;
  double init = 0.0;
  // Lower end first, then upper end. Equal ends are accepted, so [1, 1] passes and [2, 1] does
  // not.
  std::array<double, 2> bounds{};
};

// A bin is matched by its position, not by its name: entry i of the bins list belongs to entry i
// of observed, background_nominal, signal_nominal and hi/lo, and to row and column i of a
// covariance.
struct SimplifiedLikelihoodBin {
  std::string channel;
  std::string name;
};

// One background variation: absolute yields at +1 and -1 standard deviation.
struct SimplifiedBasisComponent {
  std::string name;
  // Holds the shifted yield itself, not the shift: for a nominal yield of 100 that rises by 5, the
  // entry is 105. Validation therefore refuses negative entries, and wants one entry per bin here
  // and in lo.
  std::vector<double> hi;
  std::vector<double> lo;
};

struct Covariance {
  // One inner vector per row, n rows of n entries for n bins. Nested vectors can be ragged, so the
  // shape must be checked before the matrix is indexed by column.
  std::vector<std::vector<double>> total_covariance;
  // The part of total_covariance to be taken out as statistical. What remains, total minus stat,
  // must itself pass as a covariance: a total of 4 with a stat of 1 leaves 3, while a stat of 5
  // leaves -1 and is refused.
  std::optional<std::vector<std::vector<double>>> stat_covariance;
};

struct Basis {
  // May be empty: validation then has no component to check and accepts the model.
  std::vector<SimplifiedBasisComponent> components;
};

// Tagged by the member "kind": "covariance" or "basis".
using SimplifiedUncertaintyModel = std::variant<Covariance, Basis>;

// Provenance of a derived document. Its contents are validated only when source_format is
// "derived_from_workspace"; under the other formats it is read for form and not examined further.
struct SimplifiedLikelihoodDerivation {
  std::string source_workspace_format;
  std::optional<std::string> source_workspace_schema_version;
  std::optional<std::string> fit_result_schema_version;
  std::vector<std::string> selected_channels;
  // Absent is accepted, but a list that is present must have at least one entry, and no entry may
  // be blank.
  std::optional<std::vector<std::string>> selected_bins;
  std::string basis_method;
  // Must lie in (0, 1], with no rounding allowance above 1.
  double explained_variance_target = 0.0;
  std::string constraint_covariance_source;
  std::string jacobian_method;
  bool split_stat_covariance = false;
};

// The number of bins sets the size of all per-bin data below. Reading does not compare the
// lengths, so code that indexes these vectors by bin needs a document that has passed validation.
struct SimplifiedLikelihoodWorkspace {
  std::string schema_version;
  SimplifiedLikelihoodMetadata metadata;
  SimplifiedLikelihoodPoi poi;
  std::vector<SimplifiedLikelihoodBin> bins;
  std::vector<double> observed;
  std::vector<double> background_nominal;
  std::optional<std::vector<double>> signal_nominal;
  // A default-constructed workspace holds an empty Covariance, the first alternative of the
  // variant. The reader's tag index runs the other way (0 is basis), so it must not be used as the
  // variant's index().
  SimplifiedUncertaintyModel uncertainty_model;
  std::optional<SimplifiedLikelihoodDerivation> derivation;
  std::optional<SimplifiedDiagnostics> diagnostics;
};

// Reads one document from the whole text (only whitespace may follow it). The error (kind
// Json) carries the reader's message, ending in " at line L column C".
tl_core::Result<SimplifiedLikelihoodWorkspace> parse_simplified_likelihood(std::string_view text);

// ---- field tables ----------------------------------------------------------------------

namespace jr = tl_support::json_read;

// Ties each JSON key to a member; a member added to the struct also needs an entry here to be
// filled. Plain members marked jr::optional may be left out of the JSON, while the std::optional
// members need no marker.
constexpr auto json_record(jr::tag<SimplifiedFactorizationDiagnostics>) {
  using F = SimplifiedFactorizationDiagnostics;
  return jr::record("SimplifiedFactorizationDiagnostics", jr::field("method", &F::method),
                    jr::field("original_rank", &F::original_rank), jr::field("retained_rank", &F::retained_rank),
                    jr::field("explained_variance_fraction", &F::explained_variance_fraction),
                    jr::field("frobenius_residual", &F::frobenius_residual),
                    jr::field("clipped_negative_eigenvalues", &F::clipped_negative_eigenvalues, jr::optional),
                    jr::field("max_clipped_negative_eigenvalue_magnitude",
                              &F::max_clipped_negative_eigenvalue_magnitude, jr::optional),
                    jr::field("input_trace", &F::input_trace, jr::optional),
                    jr::field("retained_trace", &F::retained_trace, jr::optional),
                    jr::field("stat_covariance_trace", &F::stat_covariance_trace),
                    jr::field("shared_systematic_trace", &F::shared_systematic_trace));
}
// None of these members has a fallback value, so a missing key leaves its optional empty.
// validate_optional_fidelity passes over empty ones; validate_required_derived_fidelity does not.
constexpr auto json_record(jr::tag<SimplifiedFidelityDiagnostics>) {
  using F = SimplifiedFidelityDiagnostics;
  return jr::record("SimplifiedFidelityDiagnostics", jr::field("nuisance_count_full", &F::nuisance_count_full),
                    jr::field("nuisance_count_reduced", &F::nuisance_count_reduced),
                    jr::field("bins_count", &F::bins_count),
                    jr::field("relative_background_cov_residual", &F::relative_background_cov_residual),
                    jr::field("max_abs_expected_delta_at_nominal", &F::max_abs_expected_delta_at_nominal),
                    jr::field("max_abs_expected_delta_random_draws", &F::max_abs_expected_delta_random_draws),
                    jr::field("qmu_delta_smoke", &F::qmu_delta_smoke),
                    jr::field("upper_limit_ratio_smoke", &F::upper_limit_ratio_smoke),
                    jr::field("max_abs_yield_delta", &F::max_abs_yield_delta),
                    jr::field("max_rel_yield_delta", &F::max_rel_yield_delta));
}
constexpr auto json_record(jr::tag<SimplifiedDiagnostics>) {
  return jr::record("SimplifiedDiagnostics", jr::field("factorization", &SimplifiedDiagnostics::factorization),
                    jr::field("fidelity", &SimplifiedDiagnostics::fidelity));
}
constexpr auto json_record(jr::tag<SimplifiedLikelihoodMetadata>) {
  using M = SimplifiedLikelihoodMetadata;
  return jr::record("SimplifiedLikelihoodMetadata", jr::field("experiment", &M::experiment),
                    jr::field("analysis_id", &M::analysis_id), jr::field("source_format", &M::source_format),
                    jr::field("reference", &M::reference), jr::field("description", &M::description));
}
constexpr auto json_record(jr::tag<SimplifiedLikelihoodPoi>) {
  using P = SimplifiedLikelihoodPoi;
  return jr::record("SimplifiedLikelihoodPoi", jr::field("name", &P::name), jr::field("init", &P::init),
                    jr::field("bounds", &P::bounds));
}
constexpr auto json_record(jr::tag<SimplifiedLikelihoodBin>) {
  return jr::record("SimplifiedLikelihoodBin", jr::field("channel", &SimplifiedLikelihoodBin::channel),
                    jr::field("name", &SimplifiedLikelihoodBin::name));
}
constexpr auto json_record(jr::tag<SimplifiedBasisComponent>) {
  using C = SimplifiedBasisComponent;
  return jr::record("SimplifiedBasisComponent", jr::field("name", &C::name), jr::field("hi", &C::hi),
                    jr::field("lo", &C::lo));
}
// Must stay usable in constant expressions, because read_named_field and read_kept hold the table
// as static constexpr and take its size as a template argument. The key "kind" is not listed, as
// the tagged reader consumes it before looking up fields.
constexpr auto json_record(jr::tag<Covariance>) {
  return jr::record("variant SimplifiedUncertaintyModel::Covariance",
                    jr::field("total_covariance", &Covariance::total_covariance),
                    jr::field("stat_covariance", &Covariance::stat_covariance));
}
// With components marked optional, an object holding just "kind": "basis" reads as a Basis with no
// components instead of failing in read_kept.
constexpr auto json_record(jr::tag<Basis>) {
  return jr::record("variant SimplifiedUncertaintyModel::Basis",
                    jr::field("components", &Basis::components, jr::optional));
}
// Only split_stat_covariance carries the marker here; without its key it stays false.
constexpr auto json_record(jr::tag<SimplifiedLikelihoodDerivation>) {
  using D = SimplifiedLikelihoodDerivation;
  return jr::record("SimplifiedLikelihoodDerivation", jr::field("source_workspace_format", &D::source_workspace_format),
                    jr::field("source_workspace_schema_version", &D::source_workspace_schema_version),
                    jr::field("fit_result_schema_version", &D::fit_result_schema_version),
                    jr::field("selected_channels", &D::selected_channels),
                    jr::field("selected_bins", &D::selected_bins), jr::field("basis_method", &D::basis_method),
                    jr::field("explained_variance_target", &D::explained_variance_target),
                    jr::field("constraint_covariance_source", &D::constraint_covariance_source),
                    jr::field("jacobian_method", &D::jacobian_method),
                    jr::field("split_stat_covariance", &D::split_stat_covariance, jr::optional));
}
// The uncertainty_model entry reaches the json_read_value overload declared below, since a variant
// has no field table of its own.
constexpr auto json_record(jr::tag<SimplifiedLikelihoodWorkspace>) {
  using W = SimplifiedLikelihoodWorkspace;
  return jr::record("SimplifiedLikelihoodWorkspace", jr::field("schema_version", &W::schema_version),
                    jr::field("metadata", &W::metadata), jr::field("poi", &W::poi), jr::field("bins", &W::bins),
                    jr::field("observed", &W::observed), jr::field("background_nominal", &W::background_nominal),
                    jr::field("signal_nominal", &W::signal_nominal),
                    jr::field("uncertainty_model", &W::uncertainty_model), jr::field("derivation", &W::derivation),
                    jr::field("diagnostics", &W::diagnostics));
}

// The internally tagged uncertainty model: "kind" may stand anywhere among the keys.
bool json_read_value(jr::Parser& p, SimplifiedUncertaintyModel& m);

}  // namespace tl_translate::simplified::schema
