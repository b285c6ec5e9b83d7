// Convergence diagnostics of a multi-chain sampler run (rank-normalised split R-hat, bulk
// and tail effective sample size, E-BFMI, divergence and tree-depth rates) and the quality
// gates that judge them. Nothing here fails: degenerate inputs give NaN, 0 or infinities.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "inference/mcmc/chain.hpp"

namespace tl_inference::diagnostics {

using Chains = std::vector<std::vector<double>>;

struct DiagnosticsResult {
  std::vector<double> r_hat;     // per parameter; NaN where undefined
  std::vector<double> ess_bulk;  // per parameter; 0 where undefined
  std::vector<double> ess_tail;  // per parameter; 0 where undefined
  std::vector<double> ebfmi;     // per chain; NaN where undefined
  // Divergent draws, apart from those of reversibility_stop_rate, per draw.
  double divergence_rate = 0.0;
  double max_treedepth_rate = 0.0;
  // Divergent draws whose trajectory ended at a leaf that was not reversible (WALNUTS): the
  // price of an exact per-leaf step size, not a sign of a step too large for the posterior.
  double reversibility_stop_rate = 0.0;
};

// Replaces every value by the normal quantile of its average rank over all chains.
Chains rank_normalize(const Chains& chains);
// Split R-hat of the chains as given (NaN with a chain of 3 values or fewer).
double r_hat(const Chains& chains);
// Effective sample size of the chains as given (0 with a chain of fewer than 4 values).
double ess_bulk(const Chains& chains);
// Energy Bayesian fraction of missing information of one chain's energies.
double ebfmi(std::span<const double> energies);

// Per parameter in parallel on the pool; `columns` are the result's draws by parameter.
DiagnosticsResult compute_diagnostics(const chain::SamplerResult& result);
DiagnosticsResult compute_diagnostics(const chain::SamplerResult& result, const chain::DrawColumns& columns);

enum class QualityStatus : std::uint8_t { Ok, Warn, Fail };
const char* to_string(QualityStatus status);

struct QualityGateConfig {
  std::uint64_t min_chains = 2;
  std::uint64_t min_samples_per_chain = 50;
  double divergence_rate_warn = 0.05;
  double divergence_rate_fail = 0.2;
  double max_treedepth_rate_warn = 0.05;
  double max_treedepth_rate_fail = 0.2;
  double r_hat_warn = 1.2;
  double r_hat_fail = 1.5;
  double ess_fraction_warn = 0.05;  // of total draws
  double ess_fraction_fail = 0.01;
  double ebfmi_warn = 0.3;
  double ebfmi_fail = 0.2;

  static QualityGateConfig standard() { return {}; }
  // MAMS runs: E-BFMI is not a meaningful failure there.
  static QualityGateConfig mams() {
    QualityGateConfig c;
    c.ebfmi_warn = 0.03;
    c.ebfmi_fail = 0.0;
    return c;
  }
};

struct QualitySummary {
  std::vector<std::string> warnings;
  std::vector<std::string> failures;
  std::uint64_t total_draws = 0;
  double max_r_hat = 0.0;
  double min_ess_bulk = 0.0;
  double min_ess_tail = 0.0;
  double min_ebfmi = 0.0;
  bool enabled = false;
  QualityStatus status = QualityStatus::Ok;
};

// n_chains and n_samples are the requested run size, not counts taken from the draws.
QualitySummary quality_summary(const DiagnosticsResult& diagnostics, std::uint64_t n_chains, std::uint64_t n_samples,
                               const QualityGateConfig& config);

}  // namespace tl_inference::diagnostics
