// Toy-based CLs with the q̃μ statistic: the distributions of the statistic under the
// signal-plus-background and background-only hypotheses come from Poisson pseudo-
// experiments. Each ensemble runs on the pool; toys are seeded per index, so results do
// not depend on the number of threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "inference/asymptotics.hpp"

namespace tl_inference::toybased {

// The outcome of one toy: its statistic and whether both of its fits converged.
struct ToyStat {
  double q = 0.0;
  bool converged = true;
};
using ToyOutcome = tl_core::Result<ToyStat>;

// Expected-set mode: every finite statistic, in toy order.
struct ToyEnsemble {
  std::vector<double> q_values;
  std::size_t n_error = 0;
  std::size_t n_nonconverged = 0;
};

// Counting mode. Partial counts combine by field-wise addition.
struct ToyCounts {
  std::size_t n_ge = 0;
  std::size_t n_valid = 0;
  std::size_t n_error = 0;
  std::size_t n_nonconverged = 0;

  ToyCounts& operator+=(const ToyCounts& o) {
    n_ge += o.n_ge;
    n_valid += o.n_valid;
    n_error += o.n_error;
    n_nonconverged += o.n_nonconverged;
    return *this;
  }
};

struct HypotestToysResult {
  double mu_test = 0.0;
  double cls = 0.0;
  double clsb = 0.0;
  double clb = 0.0;
  double q_obs = 0.0;
  double mu_hat = 0.0;
  std::uint64_t n_toys_b = 0;
  std::uint64_t n_toys_sb = 0;
  std::uint64_t n_error_b = 0;
  std::uint64_t n_error_sb = 0;
  std::uint64_t n_nonconverged_b = 0;
  std::uint64_t n_nonconverged_sb = 0;
  std::optional<asymptotics::Band> expected;
};

// Adds one toy outcome to an ensemble or to counts (q ≥ q_obs counts, ties included).
void collect(ToyEnsemble& e, const ToyOutcome& outcome);
void count(ToyCounts& c, const ToyOutcome& outcome, double q_obs);

// (1 + number of entries ≥ x) / (n + 1) for an ascending slice; 0 when it is empty.
double tail_prob_sorted(std::span<const double> sorted, double x);
// Linear interpolation at p·(n − 1); p ≤ 0 gives the first entry, p ≥ 1 the last, an empty
// slice NaN.
double quantile_sorted(std::span<const double> sorted, double p);

// CLs+b, CLb, CLs and the expected band of the expected-set mode from the two ensembles
// (both non-empty); fills those fields of `out`.
void expected_set_result(const ToyEnsemble& b_only, const ToyEnsemble& sb, double q_obs, HypotestToysResult& out);
// CLs+b = (n_ge + 1) / (n_valid + 1) of each ensemble, and CLs.
void counting_result(const ToyCounts& b_only, const ToyCounts& sb, HypotestToysResult& out);

}  // namespace tl_inference::toybased
