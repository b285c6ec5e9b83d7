// Checks before a churn analysis is trusted: censoring overall and per segment, segments with
// few events, and (given treatment and covariates) propensity overlap and covariate balance.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/matrix.hpp"

namespace tl_inference::churn {

struct DiagnosticWarning {
  std::string category;  // "censoring", "sample_size", "overlap", "balance"
  std::string severity;  // "warning" or "critical"
  std::string message;
};

struct SegmentCensoring {
  std::int64_t group = 0;
  std::uint64_t n = 0;
  std::uint64_t n_events = 0;
  std::uint64_t n_censored = 0;
  double frac_censored = 0.0;
};

struct CovariateBalance {
  std::string name;
  double smd_raw = 0.0;
  double mean_treated = 0.0;
  double mean_control = 0.0;
};

struct PropensityOverlap {
  std::array<double, 7> quantiles{};  // min, 5 %, 25 %, 50 %, 75 %, 95 %, max
  double mean = 0.0;
  std::uint64_t n_trimmed_low = 0;
  std::uint64_t n_trimmed_high = 0;
  double trim = 0.0;
};

struct ChurnDiagnosticsReport {
  std::uint64_t n = 0;
  std::uint64_t n_events = 0;
  double overall_censoring_frac = 0.0;
  bool trust_gate_passed = true;  // no critical warning
  std::vector<SegmentCensoring> censoring_by_segment;
  std::vector<CovariateBalance> covariate_balance;
  std::optional<PropensityOverlap> propensity_overlap;
  std::vector<DiagnosticWarning> warnings;
};

// The propensity part runs only when treated and covariates both have one entry per customer
// and the first covariate row is not empty.
tl_core::Result<ChurnDiagnosticsReport> churn_diagnostics_report(
    std::span<const double> times, std::span<const std::uint8_t> events, std::span<const std::int64_t> groups,
    std::span<const std::uint8_t> treated, tl_core::RowMajorView covariates,
    const std::vector<std::string>& covariate_names, double trim);

}  // namespace tl_inference::churn
