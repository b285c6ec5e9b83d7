// Internal: the decision at a look as a pure function of the look and the cumulative data,
// cached within one simulating call. The flags always equal those of the full analysis
// (build_analysis_result / build_normal_normal_analysis_result) for the same state.
#pragma once

#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "workflows/bayes_design/design.hpp"

namespace tl_inference::bayes_design::detail {

inline constexpr int kGridPoints = 4096;
inline constexpr double kGridStep = 0x1.0p-12;
inline constexpr double kSqrt2 = 1.4142135623730951;

// Midpoint u_i = (i + 0.5) * 2^-12 of the probability grid.
constexpr double grid_u(int i) { return (static_cast<double>(i) + 0.5) * kGridStep; }

struct Flags {
  bool success = false;
  bool futility = false;
};

Flags decision_flags(double p, double success_threshold, double futility_threshold);
double beta_quantile(double a, double b, double q);
// The grid term at treatment quantile t: 0, 1 or I_{t - margin}(alpha_c, beta_c).
double beta_term(double alpha_c, double beta_c, double t, double margin);
double clamp_unit(double p);
double normal_probability_gt_margin(double mu_d, double sd_d, double margin);

Result<std::size_t> find_look_checked(const BetaBinomialDesignSpec& spec, const BetaBinomialObservedData& observed);
Result<std::size_t> find_look_checked(const NormalNormalDesignSpec& spec, const NormalNormalObservedData& observed);

// The treatment quantiles of one Beta posterior on the grid, computed when first asked for.
class BetaQuantileGrid {
 public:
  BetaQuantileGrid(double a, double b);
  double at(int i);

 private:
  double a_;
  double b_;
  std::vector<double> q_;
};

// Beta-binomial decisions keyed by (look, control successes, treatment successes). A state's
// probability is bracketed first from a few grid terms (the terms grow with the index, so the
// terms at two grid points bound every term between them): from the first and the last term,
// then by splitting the gap that leaves the bracket widest, where the terms change. The full 4096-term
// sum in index order is formed only when the bracket does not settle both flags.
class BetaBinomialDecider {
 public:
  // The design must have passed validation.
  explicit BetaBinomialDecider(const BetaBinomialDesignSpec& spec);
  Flags decide(std::size_t look, std::uint64_t s_c, std::uint64_t s_t);

 private:
  struct Table {
    std::uint64_t n_c = 0;
    std::uint64_t n_t = 0;
    std::vector<unsigned char> dense;  // (n_c + 1) * (n_t + 1) entries when small enough
    bool tried_dense = false;
    std::unordered_map<std::uint64_t, std::unordered_map<std::uint64_t, unsigned char>> sparse;
  };
  bool make_dense(Table& t);
  unsigned char* slot(std::size_t look, std::uint64_t s_c, std::uint64_t s_t);
  BetaQuantileGrid& grid(double a, double b);
  Flags compute(double ac, double bc, BetaQuantileGrid& tq);

  // Unknown terms strictly between two computed indices; `width` is what they add to the
  // bracket, (right - left - 1) * (term[right] - term[left]).
  struct Gap {
    int left;
    int right;
    double width;
  };

  const BetaBinomialDesignSpec& spec_;
  double margin_;
  double success_;
  double futility_;
  std::vector<Table> tables_;
  std::map<std::pair<double, double>, std::unique_ptr<BetaQuantileGrid>> grids_;
  std::uint64_t dense_bytes_ = 0;
  std::size_t sparse_decisions_ = 0;  // entries in the tables' maps
  // Scratch of compute, sized once: the terms formed so far (and their indices) and the gaps
  // between them.
  std::vector<double> term_;
  std::vector<unsigned char> have_;
  std::vector<int> computed_;
  std::vector<Gap> gaps_;
};

// Normal-normal decisions from the cumulative sample means, with the analysis's arithmetic in
// the same order (the posterior variances are fixed per look). A state the fast path cannot
// take (a non-finite mean, a NaN probability) goes through the full analysis, errors included.
class NormalNormalDecider {
 public:
  explicit NormalNormalDecider(const NormalNormalDesignSpec& spec);
  Result<Flags> decide(std::size_t look, double mean_c, double mean_t);
  // The same decision from the cumulative sums (means = sums / look sizes). z is affine in the
  // sums; a state whose z, so computed, clears both bands by far is settled without the
  // analysis's arithmetic.
  Result<Flags> decide_sums(std::size_t look, double sum_c, double sum_t) {
    const Affine& a = affine_[look];
    const double tc = a.per_c * sum_c;
    const double tt = a.per_t * sum_t;
    const double z = tt - tc + a.offset;
    const double slack = 1e-9 * (1.0 + std::fabs(tt) + std::fabs(tc) + std::fabs(a.offset));
    if (success_band_.usable && futility_band_.usable) {
      const int success = z - slack >= success_band_.hi ? 1 : (z + slack <= success_band_.lo ? 0 : -1);
      const int futility = z + slack <= futility_band_.lo ? 1 : (z - slack >= futility_band_.hi ? 0 : -1);
      if (success >= 0 && futility >= 0) return Flags{success == 1, futility == 1};
    }
    const LookConst& c = looks_[look];
    return decide(look, sum_c / c.n_c, sum_t / c.n_t);
  }

 private:
  struct LookConst {
    double n_c;
    double n_t;
    double v_c;
    double v_t;
    double sd_d;
  };
  // z = (mean difference - margin) / (sd * sqrt 2) at or beyond `hi` settles the flag one way,
  // at or below `lo` the other; in between (or when unusable) the probability is computed.
  struct Band {
    double lo = 0.0;
    double hi = 0.0;
    bool usable = false;
  };
  static Band band_for(double threshold, bool success);

  const NormalNormalDesignSpec& spec_;
  double margin_;
  double success_;
  double futility_;
  Band success_band_;
  Band futility_band_;
  double p0_c_;
  double k_c_;
  double p0_t_;
  double k_t_;
  struct Affine {
    double per_c = 0.0;  // NaN when the look's variances leave the fast path
    double per_t = 0.0;
    double offset = 0.0;
  };
  std::vector<LookConst> looks_;
  std::vector<Affine> affine_;
};

}  // namespace tl_inference::bayes_design::detail
