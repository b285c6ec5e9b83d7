#include "workflows/bayes_design/decide.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "support/special.hpp"

namespace tl_inference::bayes_design::detail {

namespace {

constexpr unsigned char kKnown = 1;
constexpr unsigned char kSuccess = 2;
constexpr unsigned char kFutility = 4;
// Looks up to this many states keep their decisions in dense arrays, made when first used and
// at most kDenseBudget bytes for all looks together; other looks use maps, which grow only with
// the states the draws reach.
constexpr std::uint64_t kDenseLimit = std::uint64_t{1} << 22;
constexpr std::uint64_t kDenseBudget = std::uint64_t{1} << 26;
// Decisions kept in the maps of all looks together (a few hundred bytes each with the map's
// nodes); beyond, the maps start afresh, so that a long run's memory stays bounded.
constexpr std::size_t kMaxSparseDecisions = std::size_t{1} << 21;
// Quantile grids kept at once (32 KiB each); beyond, the cache starts afresh.
constexpr std::size_t kMaxGrids = 2048;
// A bracket settles a flag only when it clears the threshold by this much, far beyond the
// rounding of the 4096-term sum and of the terms' monotonicity.
constexpr double kBracketSlack = 1e-9;
// The bracket starts from the first and the last term and grows by one term at a time up to
// kMaxBracketTerms terms; past that the full sum is formed.
constexpr int kMaxBracketTerms = 1024;

unsigned char pack(Flags f) {
  return static_cast<unsigned char>(kKnown | (f.success ? kSuccess : 0) | (f.futility ? kFutility : 0));
}
Flags unpack(unsigned char v) { return {(v & kSuccess) != 0, (v & kFutility) != 0}; }

}  // namespace

BetaQuantileGrid::BetaQuantileGrid(double a, double b)
    : a_(a), b_(b), q_(kGridPoints, std::numeric_limits<double>::quiet_NaN()) {}

double BetaQuantileGrid::at(int i) {
  double& q = q_[static_cast<std::size_t>(i)];
  if (std::isnan(q)) q = beta_quantile(a_, b_, grid_u(i));
  return q;
}

BetaBinomialDecider::BetaBinomialDecider(const BetaBinomialDesignSpec& spec)
    : spec_(spec),
      margin_(spec.decision_rules.success.treatment_effect_margin),
      success_(spec.decision_rules.success.posterior_probability_threshold),
      futility_(spec.decision_rules.futility.posterior_probability_threshold),
      tables_(spec.looks.size()),
      term_(kGridPoints),
      have_(kGridPoints) {
  computed_.reserve(kGridPoints);
  gaps_.reserve(kGridPoints);
  for (std::size_t k = 0; k < spec.looks.size(); ++k) {
    tables_[k].n_c = spec.looks[k].n_control;
    tables_[k].n_t = spec.looks[k].n_treatment;
  }
}

bool BetaBinomialDecider::make_dense(Table& t) {
  if (!t.dense.empty()) return true;
  if (t.tried_dense) return false;
  t.tried_dense = true;
  if (t.n_c >= kDenseLimit || t.n_t >= kDenseLimit) return false;
  const std::uint64_t n = (t.n_c + 1) * (t.n_t + 1);
  if (n > kDenseLimit || dense_bytes_ + n > kDenseBudget) return false;
  t.dense.assign(n, 0);
  dense_bytes_ += n;
  return true;
}

unsigned char* BetaBinomialDecider::slot(std::size_t look, std::uint64_t s_c, std::uint64_t s_t) {
  Table& t = tables_[look];
  if (make_dense(t)) return &t.dense[s_c * (t.n_t + 1) + s_t];
  if (const auto row = t.sparse.find(s_c); row != t.sparse.end()) {
    if (const auto it = row->second.find(s_t); it != row->second.end()) return &it->second;
  }
  if (sparse_decisions_ >= kMaxSparseDecisions) {
    for (Table& other : tables_) other.sparse.clear();
    sparse_decisions_ = 0;
  }
  ++sparse_decisions_;
  return &t.sparse[s_c][s_t];
}

BetaQuantileGrid& BetaBinomialDecider::grid(double a, double b) {
  if (grids_.size() >= kMaxGrids && !grids_.contains({a, b})) grids_.clear();
  auto& g = grids_[{a, b}];
  if (!g) g = std::make_unique<BetaQuantileGrid>(a, b);
  return *g;
}

Flags BetaBinomialDecider::compute(double ac, double bc, BetaQuantileGrid& tq) {
  const double m = margin_;
  if (m <= -1.0) return decision_flags(1.0, success_, futility_);
  if (m >= 1.0) return decision_flags(0.0, success_, futility_);
  for (const int i : computed_) have_[static_cast<std::size_t>(i)] = 0;
  computed_.clear();
  const auto term_at = [&](int i) {
    const auto k = static_cast<std::size_t>(i);
    if (!have_[k]) {
      term_[k] = beta_term(ac, bc, tq.at(i), m);
      have_[k] = 1;
      computed_.push_back(i);
    }
    return term_[k];
  };
  // Both flags from the bracket [lo, hi] (sums of terms; times the step, probabilities), or
  // none when either is still open.
  const auto settle = [&](double lo, double hi, Flags& f) {
    const double p_lo = clamp_unit(lo * kGridStep);
    const double p_hi = clamp_unit(hi * kGridStep);
    int settled = 0;
    f = Flags{};
    if (p_lo >= success_ + kBracketSlack) {
      f.success = true;
      ++settled;
    } else if (p_hi < success_ - kBracketSlack) {
      ++settled;
    }
    if (p_hi <= futility_ - kBracketSlack) {
      f.futility = true;
      ++settled;
    } else if (p_lo > futility_ + kBracketSlack) {
      ++settled;
    }
    return settled == 2;
  };
  const auto widest_first = [](const Gap& a, const Gap& b) { return a.width < b.width; };
  const auto add_gap = [&](int left, int right) {
    if (right - left < 2) return;
    gaps_.push_back({left, right, static_cast<double>(right - left - 1) * (term_at(right) - term_at(left))});
    std::push_heap(gaps_.begin(), gaps_.end(), widest_first);
  };
  // The bracket summed afresh from the computed terms and the gaps between them.
  const auto bracket = [&](double& lo, double& hi) {
    lo = 0.0;
    for (const int i : computed_) lo += term_[static_cast<std::size_t>(i)];
    hi = lo;
    for (const Gap& g : gaps_) {
      const double count = static_cast<double>(g.right - g.left - 1);
      lo += count * term_[static_cast<std::size_t>(g.left)];
      hi += count * term_[static_cast<std::size_t>(g.right)];
    }
  };
  gaps_.clear();
  add_gap(0, kGridPoints - 1);
  double lo = 0.0;
  double hi = 0.0;
  bracket(lo, hi);
  for (int evaluated = 2;; ++evaluated) {
    Flags f;
    // The running bracket picks the moment; the fresh one decides.
    if (settle(lo, hi, f)) {
      bracket(lo, hi);
      if (settle(lo, hi, f)) return f;
    }
    if (gaps_.empty() || evaluated >= kMaxBracketTerms) break;
    std::pop_heap(gaps_.begin(), gaps_.end(), widest_first);
    const Gap g = gaps_.back();
    gaps_.pop_back();
    const int mid = g.left + (g.right - g.left) / 2;
    const double t_left = term_at(g.left);
    const double t_right = term_at(g.right);
    const double t_mid = term_at(mid);
    // The gap's unknowns [left + 1, right) become mid itself and two smaller gaps.
    lo += (t_mid - t_left) * static_cast<double>(g.right - mid);
    hi += (t_mid - t_right) * static_cast<double>(mid - g.left);
    add_gap(g.left, mid);
    add_gap(mid, g.right);
  }
  double sum = 0.0;
  for (int i = 0; i < kGridPoints; ++i) sum += term_at(i);
  return decision_flags(clamp_unit(sum * kGridStep), success_, futility_);
}

Flags BetaBinomialDecider::decide(std::size_t look, std::uint64_t s_c, std::uint64_t s_t) {
  unsigned char* s = slot(look, s_c, s_t);
  if (*s & kKnown) return unpack(*s);
  const BetaBinomialLook& l = spec_.looks[look];
  const double ac = spec_.control_prior.alpha + static_cast<double>(s_c);
  const double bc = spec_.control_prior.beta + static_cast<double>(l.n_control - s_c);
  const double at = spec_.treatment_prior.alpha + static_cast<double>(s_t);
  const double bt = spec_.treatment_prior.beta + static_cast<double>(l.n_treatment - s_t);
  const Flags f = compute(ac, bc, grid(at, bt));
  // The map may have rehashed while the grid was made; look the slot up again.
  *slot(look, s_c, s_t) = pack(f);
  return f;
}

NormalNormalDecider::Band NormalNormalDecider::band_for(double threshold, bool success) {
  // P(z) = 1 - erfc(z) / 2 reaches the threshold near z* = erfc^-1(2 (1 - threshold)); the band
  // around it is wide against the rounding of erfc, and its ends are checked.
  const double y = 2.0 * (1.0 - threshold);
  if (!(y > 0.0 && y < 2.0)) return {};
  const double z = tl_support::special::erfc_inv(y);
  if (!std::isfinite(z)) return {};
  const double d = 1e-7 * std::max(1.0, std::fabs(z));
  Band b{z - d, z + d, true};
  const double p_lo = 1.0 - 0.5 * tl_support::special::erfc(b.lo);
  const double p_hi = 1.0 - 0.5 * tl_support::special::erfc(b.hi);
  b.usable = success ? (p_hi >= threshold && p_lo < threshold) : (p_lo <= threshold && p_hi > threshold);
  return b;
}

NormalNormalDecider::NormalNormalDecider(const NormalNormalDesignSpec& spec)
    : spec_(spec),
      margin_(spec.decision_rules.success.treatment_effect_margin),
      success_(spec.decision_rules.success.posterior_probability_threshold),
      futility_(spec.decision_rules.futility.posterior_probability_threshold),
      success_band_(band_for(success_, true)),
      futility_band_(band_for(futility_, false)),
      p0_c_(spec.control_prior.sd * spec.control_prior.sd),
      k_c_(spec.likelihood.known_sd_control * spec.likelihood.known_sd_control),
      p0_t_(spec.treatment_prior.sd * spec.treatment_prior.sd),
      k_t_(spec.likelihood.known_sd_treatment * spec.likelihood.known_sd_treatment) {
  for (const NormalNormalLook& l : spec.looks) {
    LookConst c;
    c.n_c = static_cast<double>(l.n_control);
    c.n_t = static_cast<double>(l.n_treatment);
    c.v_c = 1.0 / (1.0 / p0_c_ + c.n_c / k_c_);
    c.v_t = 1.0 / (1.0 / p0_t_ + c.n_t / k_t_);
    c.sd_d = std::sqrt(c.v_c + c.v_t);
    looks_.push_back(c);
    const double scale = c.sd_d * kSqrt2;
    Affine a{
        c.v_c / k_c_ / scale, c.v_t / k_t_ / scale,
        (c.v_t * (spec.treatment_prior.mean / p0_t_) - c.v_c * (spec.control_prior.mean / p0_c_) - margin_) / scale};
    // Non-finite factors make z NaN, which never settles a band.
    affine_.push_back(a);
  }
}

Result<Flags> NormalNormalDecider::decide(std::size_t look, double mean_c, double mean_t) {
  const LookConst& c = looks_[look];
  if (std::isfinite(mean_c) && std::isfinite(mean_t) && c.v_c > 0.0 && c.v_t > 0.0 && c.sd_d > 0.0) {
    const double mu_c = c.v_c * (spec_.control_prior.mean / p0_c_ + (mean_c * c.n_c) / k_c_);
    const double mu_t = c.v_t * (spec_.treatment_prior.mean / p0_t_ + (mean_t * c.n_t) / k_t_);
    const double md = mu_t - mu_c;
    // The same z as the analysis's probability.
    const double z = (md - margin_) / (c.sd_d * kSqrt2);
    if (!std::isnan(mu_c) && !std::isnan(mu_t) && !std::isnan(z)) {
      int success = -1;
      int futility = -1;
      if (success_band_.usable) success = z >= success_band_.hi ? 1 : (z <= success_band_.lo ? 0 : -1);
      if (futility_band_.usable) futility = z <= futility_band_.lo ? 1 : (z >= futility_band_.hi ? 0 : -1);
      if (success >= 0 && futility >= 0) return Flags{success == 1, futility == 1};
      const Flags f = decision_flags(normal_probability_gt_margin(md, c.sd_d, margin_), success_, futility_);
      return Flags{success >= 0 ? success == 1 : f.success, futility >= 0 ? futility == 1 : f.futility};
    }
  }
  const NormalNormalLook& l = spec_.looks[look];
  const auto r =
      TL_TRY(build_normal_normal_analysis_result(spec_, l, NormalNormalObservedData{l.id, mean_c, mean_t}, margin_));
  return Flags{r.decision.success, r.decision.futility};
}

}  // namespace tl_inference::bayes_design::detail
