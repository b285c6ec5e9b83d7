// Average bioequivalence of a Test and a Reference formulation by the two one-sided tests
// (TOST) on log-scale observations, for 2x2 and 3x3 crossovers and parallel groups.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace tl_inference::bioequivalence {

// One row per observation; all five vectors have the same length.
struct BeData {
  std::vector<std::uint64_t> subject;
  std::vector<std::uint64_t> sequence;   // carried; only its length is checked
  std::vector<std::uint64_t> period;     // carried; only its length is checked
  std::vector<std::uint64_t> treatment;  // 0 = Reference, 1 = Test
  std::vector<double> log_value;
};

enum class BeDesign : unsigned char { Crossover2x2 = 0, Crossover3x3 = 1, Parallel = 2 };

// "2x2", "3x3" or "parallel", matched exactly.
std::optional<BeDesign> parse_design(std::string_view s);

struct BeConfig {
  double alpha = 0.05;  // one-sided level of each test
  double lower = 0.8;   // acceptance limits on the ratio scale
  double upper = 1.25;
  BeDesign design = BeDesign::Crossover2x2;
};

enum class BeConclusion : unsigned char { Bioequivalent = 0, NotBioequivalent = 1, Inconclusive = 2 };

std::string_view conclusion_name(BeConclusion c);

struct BeResult {
  double geometric_mean_ratio = 0.0;
  double ci_lower = 0.0;
  double ci_upper = 0.0;
  double pe_log = 0.0;
  double se_log = 0.0;
  double df = 0.0;
  double t_lower = 0.0;
  double t_upper = 0.0;
  double p_lower = 0.0;
  double p_upper = 0.0;
  BeConclusion conclusion = BeConclusion::Inconclusive;
};

// Validates, estimates the Test - Reference difference for the configured design and runs
// the TOST step.
tl_core::Result<BeResult> average_be(const BeData& data, const BeConfig& config);

// TOST from a point estimate, its standard error and degrees of freedom; reads alpha and the
// limits of `config`, which the caller has checked.
tl_core::Result<BeResult> tost_from_pe_se(const BeConfig& config, double pe, double se, double df);

}  // namespace tl_inference::bioequivalence
