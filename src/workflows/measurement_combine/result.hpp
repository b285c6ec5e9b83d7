// The outcome of one combination and its nested records, with their JSON form in both
// directions. Every solver fills one; studies and reports embed it and read it back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "support/json_read.hpp"

namespace tl_inference::measurement_combine {

// The default schema_version of a new result. The reader does not compare it, so a caller that
// cares about the format has to check it.
inline constexpr std::string_view kResultSchemaVersion = "talvoris_measurement_combination_result_v0";
// The default stability of a result; code that produces research-grade output has to overwrite it.
inline constexpr std::string_view kStabilityStable = "stable";
// Scenario studies, campaigns and parity reports.
inline constexpr std::string_view kStabilityResearchGrade = "research-grade";

// Fixed texts of the closed form, used whenever no systematic is uncertain.
inline constexpr std::string_view kClosedFormGofMethod = "fixed_variance_gaussian";
inline constexpr std::string_view kClosedFormOptimizerMethod = "closed_form_blue";
inline constexpr std::string_view kClosedFormOptimizerMessage = "closed form";
// The text itself does not say that the diagnostics are missing. Use
// BartlettDiagnostics::supported, not the method string, to tell whether the numbers exist.
inline constexpr std::string_view kBartlettMethodUnsupported = "lawley_order_eps2";
inline constexpr std::string_view kBartlettMethodGeneral = "lawley_order_eps2_general";
inline constexpr std::string_view kBartlettClosedFormReason =
    "Bartlett diagnostics require at least one systematic with error_on_error > 0";

// Nothing in the type enforces lower <= upper or a level between 0 and 1. The zeros are starting
// values, not a meaningful interval.
struct ConfidenceInterval {
  double ci_level = 0.0;
  double lower = 0.0;
  double upper = 0.0;
  double sigma = 0.0;
  bool operator==(const ConfidenceInterval&) const = default;
};

// With df 0 there is no p-value, so p_value stays empty instead of taking a number that could be
// read as a very bad or a perfect fit.
struct GoodnessOfFit {
  double chi2 = 0.0;
  std::uint64_t df = 0;
  std::optional<double> p_value;  // absent without degrees of freedom
  std::string method;
  bool operator==(const GoodnessOfFit&) const = default;
};

// The parity report copies method from both sides into its rows, so this text is visible to
// readers of those pages.
struct OptimizerDiagnostics {
  std::string method;
  std::uint64_t n_iter = 0;
  std::uint64_t n_fev = 0;
  std::uint64_t n_gev = 0;
  std::string message;
  bool operator==(const OptimizerDiagnostics&) const = default;
};

// The three lists are parallel: index i refers to the same systematic in each. The type does not
// check their lengths, so they must be filled together.
struct PerturbativeValidityDiagnostics {
  // Stays 1.0 even when the lists are empty, as in a closed-form result, so a threshold alone does
  // not show that anything was tested.
  double threshold = 1.0;
  std::vector<std::string> systematic_names;
  std::vector<double> condition_values;
  // Elements are packed bits and cannot be bound to bool&, which is why this type needs the reader
  // declared further down.
  std::vector<bool> within_threshold;
  bool operator==(const PerturbativeValidityDiagnostics&) const = default;
};

// Check supported first. The numbers are optional so that a value which was not computed stays
// distinct from a computed 0.
struct BartlettDiagnostics {
  bool supported = false;
  std::string method;
  // Filled by unsupported(); empty in a default-constructed block, even though supported is false
  // there too.
  std::optional<std::string> unsupported_reason;
  std::vector<std::string> supported_systematics;
  std::optional<double> b_mu_theta;
  std::optional<double> b_tilde_theta;
  std::optional<double> b_mu;
  std::optional<double> b_q;
  std::optional<double> w_mu_scale;
  std::optional<double> q_scale;
  // May be empty, so a comparison of two results has to allow for a missing q*; the parity report
  // then carries an empty gap.
  std::optional<double> q_star;
  std::optional<double> p_value_star;
  std::optional<double> sigma_scale;
  std::optional<double> sigma_star;
  // Not an optional, unlike the numbers above: here an empty list stands for no estimates.
  std::vector<double> sigma2_unbiased_estimates;
  bool operator==(const BartlettDiagnostics&) const = default;

  // Not computed: method "lawley_order_eps2", the reason given, every number absent.
  static BartlettDiagnostics unsupported(std::string reason);
};

// Describes the input and what the solver did with it. The two solver names and the nested blocks
// can be left at their defaults, which for Bartlett means not supported.
struct ResearchDiagnostics {
  std::string input_schema_version;
  std::uint64_t n_measurements = 0;
  std::uint64_t n_systematics = 0;
  // Not the opposite of the next flag: a closed-form result has this one false and
  // supports_error_on_error true.
  bool requested_error_on_error = false;
  bool supports_error_on_error = true;
  std::optional<std::string> requested_solver;  // left out of the JSON when absent
  std::optional<std::string> effective_solver;  // left out of the JSON when absent
  // In a closed-form result this list and the two after it have n_systematics entries each, in the
  // same order. Keep the lengths equal when changing one of them.
  std::vector<double> corr_regularization_deltas;
  std::vector<double> profiled_variance_scales;
  std::vector<double> theta_l2_norms;
  PerturbativeValidityDiagnostics perturbative_validity;
  BartlettDiagnostics bartlett;
  bool operator==(const ResearchDiagnostics&) const = default;

  // The block of a closed-form result: no uncertain systematic, one variance scale 1 and one
  // nuisance norm 0 per systematic, empty validity lists and an unsupported Bartlett block.
  static ResearchDiagnostics closed_form(std::uint64_t n_measurements, std::vector<double> corr_regularization_deltas);
};

// Members are held by value, so a result owns its data and can outlive the input it came from.
// Apart from schema_version and stability, which start with usable texts, the defaults are only
// placeholders to be filled by a solver.
struct MeasurementCombinationResult {
  std::string schema_version{kResultSchemaVersion};
  std::string poi;
  double mu_hat = 0.0;
  ConfidenceInterval confidence_interval;
  GoodnessOfFit goodness_of_fit;
  // False until a solver sets it. Parity reports combine this flag over the baseline and the
  // scenarios, so forgetting it marks the whole comparison as not converged.
  bool converged = false;
  std::string stability{kStabilityStable};
  OptimizerDiagnostics optimizer;
  ResearchDiagnostics diagnostics;
  bool operator==(const MeasurementCombinationResult&) const = default;

  std::string to_json_pretty() const;
  // A full copy, the same as copy construction; later changes to the clone do not reach the
  // original.
  MeasurementCombinationResult clone() const { return *this; }
};

tl_core::Result<MeasurementCombinationResult> read_result_json(std::string_view text);

}  // namespace tl_inference::measurement_combine

// std::vector<bool> has no element references, so it gets its own reading rule (found by
// argument-dependent lookup through the parser's namespace).
namespace tl_support::json_read {
// A non-template overload is preferred to an equally good template, so this one takes over for
// vector<bool>. The declaration has to be visible wherever these records are read, which is why it
// stands in the header.
bool json_read_value(Parser& p, std::vector<bool>& v);
}

namespace tl_inference::measurement_combine {

// The overloads from here on map each record to its JSON keys, with the tag argument only
// selecting the type. Nested records come before the ones that contain them, ending with the whole
// result.
constexpr auto json_record(tl_support::json_read::tag<ConfidenceInterval>) {
  using namespace tl_support::json_read;
  using R = ConfidenceInterval;
  return record("ConfidenceInterval", field("ci_level", &R::ci_level), field("lower", &R::lower),
                field("upper", &R::upper), field("sigma", &R::sigma));
}

constexpr auto json_record(tl_support::json_read::tag<GoodnessOfFit>) {
  using namespace tl_support::json_read;
  using R = GoodnessOfFit;
  // p_value has no omit_empty, so its key is not marked to be left out when the value is absent.
  return record("GoodnessOfFit", field("chi2", &R::chi2), field("df", &R::df), field("p_value", &R::p_value),
                field("method", &R::method));
}

constexpr auto json_record(tl_support::json_read::tag<OptimizerDiagnostics>) {
  using namespace tl_support::json_read;
  using R = OptimizerDiagnostics;
  return record("OptimizerDiagnostics", field("method", &R::method), field("n_iter", &R::n_iter),
                field("n_fev", &R::n_fev), field("n_gev", &R::n_gev), field("message", &R::message));
}

constexpr auto json_record(tl_support::json_read::tag<PerturbativeValidityDiagnostics>) {
  using namespace tl_support::json_read;
  using R = PerturbativeValidityDiagnostics;
  return record("PerturbativeValidityDiagnostics", field("threshold", &R::threshold),
                field("systematic_names", &R::systematic_names), field("condition_values", &R::condition_values),
                field("within_threshold", &R::within_threshold));
}

constexpr auto json_record(tl_support::json_read::tag<BartlettDiagnostics>) {
  using namespace tl_support::json_read;
  using R = BartlettDiagnostics;
  // None of the optional numbers is marked omit_empty, in contrast to the solver names in
  // ResearchDiagnostics. Adding the marker would change the written document.
  return record("BartlettDiagnostics", field("supported", &R::supported), field("method", &R::method),
                field("unsupported_reason", &R::unsupported_reason),
                field("supported_systematics", &R::supported_systematics), field("b_mu_theta", &R::b_mu_theta),
                field("b_tilde_theta", &R::b_tilde_theta), field("b_mu", &R::b_mu), field("b_q", &R::b_q),
                field("w_mu_scale", &R::w_mu_scale), field("q_scale", &R::q_scale), field("q_star", &R::q_star),
                field("p_value_star", &R::p_value_star), field("sigma_scale", &R::sigma_scale),
                field("sigma_star", &R::sigma_star), field("sigma2_unbiased_estimates", &R::sigma2_unbiased_estimates));
}

constexpr auto json_record(tl_support::json_read::tag<ResearchDiagnostics>) {
  using namespace tl_support::json_read;
  using R = ResearchDiagnostics;
  // Only requested_solver and effective_solver carry omit_empty, so a result that never set them
  // has no such keys.
  return record("ResearchDiagnostics", field("input_schema_version", &R::input_schema_version),
                field("n_measurements", &R::n_measurements), field("n_systematics", &R::n_systematics),
                field("requested_error_on_error", &R::requested_error_on_error),
                field("supports_error_on_error", &R::supports_error_on_error),
                field("requested_solver", &R::requested_solver, omit_empty),
                field("effective_solver", &R::effective_solver, omit_empty),
                field("corr_regularization_deltas", &R::corr_regularization_deltas),
                field("profiled_variance_scales", &R::profiled_variance_scales),
                field("theta_l2_norms", &R::theta_l2_norms), field("perturbative_validity", &R::perturbative_validity),
                field("bartlett", &R::bartlett));
}

constexpr auto json_record(tl_support::json_read::tag<MeasurementCombinationResult>) {
  using namespace tl_support::json_read;
  using R = MeasurementCombinationResult;
  return record("MeasurementCombinationResult", field("schema_version", &R::schema_version), field("poi", &R::poi),
                field("mu_hat", &R::mu_hat), field("confidence_interval", &R::confidence_interval),
                field("goodness_of_fit", &R::goodness_of_fit), field("converged", &R::converged),
                field("stability", &R::stability), field("optimizer", &R::optimizer),
                field("diagnostics", &R::diagnostics));
}

}  // namespace tl_inference::measurement_combine
