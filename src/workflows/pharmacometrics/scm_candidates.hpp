// The candidates of a covariate search from per-observation covariate columns: each subject
// takes the value at its first observation, the reference is the median over subjects, and
// every covariate gives one candidate per named parameter (at most CL, V, Ka).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "workflows/pharmacometrics/scm_records.hpp"

namespace tl_inference::scm {

struct CovariateColumn {
  std::string name;
  std::span<const double> values;  // one per observation
  ScmRelationship relationship = ScmRelationship::Power;
};

// Median with values that do not compare (NaN) counting as equal; 0 for no values.
double median(std::span<const double> values);

// Candidates covariate by covariate, within a covariate by parameter position. Observations
// whose subject index is n_subjects or more are passed over; every column must hold at least
// as many values as subject_idx has entries.
std::vector<CovariateCandidate> build_candidates(std::span<const CovariateColumn> covariates,
                                                 std::span<const std::uint64_t> subject_idx, std::size_t n_subjects,
                                                 std::span<const std::string> param_names);

}  // namespace tl_inference::scm
