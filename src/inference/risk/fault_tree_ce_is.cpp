/*
 * Estimates a small top-event probability by sampling from proposals that make failures more
 * frequent and weighting each scenario by its likelihood ratio. Adaptive levels draw scenarios,
 * pick an elite and move the proposals towards it; a final pass with the proposals fixed gives the
 * estimate. A scenario is a pure function of level, seed, number and proposals, so a level stores
 * just a summary of each one and draws the elite again when it needs the details. One Scratch is
 * shared by all draws, and a cancel request noticed while sampling returns an error without a
 * partial result.
 */
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "inference/risk/fault_tree.hpp"
#include "inference/risk/fault_tree_plan.hpp"
#include "support/cancel.hpp"
#include "support/numtext.hpp"
#include "support/rng.hpp"

namespace tl_inference::fault_tree_mc {

namespace {

using detail::CompKind;
using detail::Plan;

// Weights of the newly fitted and the previous proposal parameters; they add up to 1, so an update
// is a weighted mean that damps the noise of a single level.
constexpr double kSmoothNew = 0.7;
constexpr double kSmoothOld = 0.3;
// Lower bound of a latent proposal's standard deviation. draw divides by s and takes its
// logarithm, so s must stay above zero.
constexpr double kMinStd = 0.1;
constexpr double kMoveTol = 1e-6;

// A Bernoulli proposal (q, p) or a latent-normal one (m, s) for an uncertain component.
struct Proposal {
  // Selects the fields in use: m, s, mu and sigma when true, otherwise q, p and the two
  // logarithms. The defaults m = 0 and s = 1 are the nominal standard normal, so an unadapted
  // latent component leaves the weight unchanged.
  bool latent = false;
  double q = 0.0;
  double p = 0.0;
  double m = 0.0;
  double s = 1.0;
  double mu = 0.0;
  double sigma = 0.0;
  // ln(p / q) and ln((1 − p) / (1 − q)), refreshed when q changes.
  double log_fail = 0.0;
  double log_ok = 0.0;
  // Must follow each change of q, or draw would weight with a stale ratio. At p = q = 0 log_fail
  // is NaN, but draw adds it only for a failed component, which a probability of 0 rules out.
  void refresh() {
    log_fail = std::log(p / q);
    log_ok = std::log((1.0 - p) / (1.0 - q));
  }
};

// Buffers overwritten by each draw: states and latents have one entry per component, values and
// scores one per node. Read them before the next draw.
struct Scratch {
  std::vector<std::uint8_t> states;
  std::vector<double> latents;
  std::vector<std::uint8_t> values;
  std::vector<double> scores;
};

struct Draw {
  bool top = false;
  double weight = 0.0;
  double score = 0.0;
};

std::uint64_t scenario_seed(std::uint64_t level, std::uint64_t seed, std::uint64_t j) {
  // Unsigned arithmetic, so large values wrap. At one level, neighbouring seeds start 0x9e3779b1
  // apart, which exceeds the largest j that kMaxScenariosPerLevel permits, so their scenario seeds
  // do not overlap.
  return (level * 1'000'000'000ULL + seed) * 0x9e3779b1ULL + j;
}

// The closeness of a scenario to the top event, from the component states.
double score_of(const Plan& plan, const std::uint8_t* states, double* scores) {
  const std::uint64_t* ch = plan.children.data();
  for (std::size_t i = 0; i < plan.nodes.size(); ++i) {
    const detail::FlatNode& nd = plan.nodes[i];
    double v = 0.0;
    switch (nd.kind) {
      case NodeKind::Component:
        v = states[nd.number] != 0 ? 1.0 : 0.0;
        break;
      case NodeKind::And:
      case NodeKind::Inhibit: {
        double sum = 0.0;
        for (std::size_t c = nd.begin; c < nd.end; ++c) sum += scores[ch[c]];
        // The mean gives partial credit: one failed child out of three scores 1/3, and all three
        // score 1.
        v = sum / static_cast<double>(nd.end - nd.begin);
        break;
      }
      case NodeKind::Or:
        for (std::size_t c = nd.begin; c < nd.end; ++c) v = std::max(v, scores[ch[c]]);
        break;
      case NodeKind::Voting: {
        double sum = 0.0;
        for (std::size_t c = nd.begin; c < nd.end; ++c) sum += scores[ch[c]];
        // Progress towards the threshold, capped: for 2 of 3, one failed child scores 0.5 and
        // three score min(1.5, 1) = 1. validate guarantees a threshold of at least 1.
        v = std::min(sum / static_cast<double>(nd.number), 1.0);
        break;
      }
    }
    scores[i] = v;
  }
  return scores[plan.top];
}

// Scenario j of a level under the proposals; fills the scratch states and latents.
Draw draw(const Plan& plan, const std::vector<Proposal>& props, std::uint64_t level, std::uint64_t seed,
          std::uint64_t j, Scratch& s, bool with_score) {
  tl_support::ChaCha12Rng rng(scenario_seed(level, seed, j));
  double log_w = 0.0;
  for (std::size_t c = 0; c < props.size(); ++c) {
    const Proposal& pr = props[c];
    if (!pr.latent) {
      const bool failed = rng.uniform() < pr.q;
      // The weight is the product of nominal over proposal probabilities, summed as logarithms so
      // that many small factors do not underflow on the way. With p = 0.01 and q = 0.1 a failure
      // contributes a factor 0.1 and a survival 0.99 / 0.9 = 1.1.
      log_w += failed ? pr.log_fail : pr.log_ok;
      s.states[c] = failed ? 1 : 0;
      s.latents[c] = 0.0;
    } else {
      const double z = rng.standard_normal();
      const double u = rng.uniform();
      const double x = pr.m + pr.s * z;
      s.latents[c] = x;
      s.states[c] = u < logistic(pr.mu + pr.sigma * x) ? 1 : 0;
      const double cz = (x - pr.m) / pr.s;
      // Log density of the standard normal at x minus that of the proposal N(m, s²); the constant
      // both share cancels. The failure itself is drawn with its nominal probability given x, so
      // it adds no factor.
      log_w += (-x * x / 2.0) - (-cz * cz / 2.0 - std::log(pr.s));
    }
  }
  Draw d;
  d.top = detail::eval_plan(plan, s.states.data(), s.values.data());
  d.weight = std::exp(log_w);
  if (with_score) d.score = score_of(plan, s.states.data(), s.scores.data());
  return d;
}

Status check_config(const FaultTreeSpec& spec, const CeIsConfig& cfg) {
  using tl_support::fmt_float;
  if (!(std::isfinite(cfg.q_max) && cfg.q_max > 0.0 && cfg.q_max <= 1.0))
    return tl_core::validation_error("q_max must be finite and in (0, 1], got " + fmt_float(cfg.q_max));
  if (!(std::isfinite(cfg.elite_fraction) && cfg.elite_fraction >= 0.0 && cfg.elite_fraction <= 1.0))
    return tl_core::validation_error("elite_fraction must be finite and in [0, 1], got " +
                                     fmt_float(cfg.elite_fraction));
  if (cfg.n_per_level > kMaxScenariosPerLevel) {
    return tl_core::validation_error("n_per_level must be at most " + std::to_string(kMaxScenariosPerLevel) + ", got " +
                                     std::to_string(cfg.n_per_level));
  }
  for (std::size_t c = 0; c < spec.components.size(); ++c) {
    const auto& comp = spec.components[c];
    double p = 0.0;
    if (const auto* b = std::get_if<Bernoulli>(&comp)) {
      p = b->p;
    } else if (const auto* w = std::get_if<WeibullMission>(&comp)) {
      p = weibull_failure_probability(*w);
    } else {
      continue;
    }
    // The update clamps q to [p, q_max], and std::clamp requires the lower bound not to exceed the
    // upper. The negated comparison also rejects NaN.
    if (!(p >= 0.0 && p <= cfg.q_max)) {
      return tl_core::validation_error("component " + std::to_string(c) + " has failure probability " + fmt_float(p) +
                                       " outside [0, q_max]");
    }
  }
  return {};
}

}  // namespace

Result<CeIsResult> fault_tree_mc_ce_is(const FaultTreeSpec& spec, const CeIsConfig& cfg) {
  TL_TRY_VOID(spec.validate());
  TL_TRY_VOID(check_config(spec, cfg));
  const Plan plan = detail::make_plan(spec);

  std::vector<Proposal> props(spec.components.size());
  for (std::size_t c = 0; c < props.size(); ++c) {
    const auto& comp = spec.components[c];
    Proposal& pr = props[c];
    if (const auto* u = std::get_if<BernoulliUncertain>(&comp)) {
      pr.latent = true;
      pr.mu = u->mu;
      pr.sigma = u->sigma;
    } else {
      const double p = std::holds_alternative<Bernoulli>(comp)
                           ? std::get<Bernoulli>(comp).p
                           : weibull_failure_probability(std::get<WeibullMission>(comp));
      pr.p = p;
      // Starting at the nominal probability makes the first level plain sampling, with weight 1
      // for each scenario.
      pr.q = p;
      pr.refresh();
    }
  }
  const auto t0 = std::chrono::steady_clock::now();

  const std::uint64_t n = cfg.n_per_level;
  const std::size_t n_comp = props.size();
  Scratch scratch{std::vector<std::uint8_t>(n_comp, 0), std::vector<double>(n_comp, 0.0),
                  std::vector<std::uint8_t>(plan.nodes.size(), 0), std::vector<double>(plan.nodes.size(), 0.0)};
  std::vector<Draw> level_draws;
  std::vector<std::pair<std::uint64_t, double>> ranked;
  std::vector<double> fail_w(n_comp);
  std::vector<double> wx(n_comp);
  std::vector<double> wx2(n_comp);

  std::uint64_t n_levels = 0;
  // With max_levels = 0 no level runs, and the final pass samples the nominal distribution.
  for (std::uint64_t level = 1; cfg.max_levels > 0; ++level) {
    n_levels = level;
    if (n == 0) break;
    level_draws.resize(n);
    std::uint64_t n_fail = 0;
    for (std::uint64_t j = 0; j < n; ++j) {
      if (tl_support::cancel::requested()) return tl_core::cancelled_error();
      level_draws[j] = draw(plan, props, level, cfg.seed, j, scratch, true);
      n_fail += level_draws[j].top ? 1 : 0;
    }
    const auto n_elite =
        std::max<std::uint64_t>(static_cast<std::uint64_t>(std::ceil(cfg.elite_fraction * static_cast<double>(n))), 1);
    // With n = 10000 and an elite of 100, 150 top events rank by weight and the 100 heaviest are
    // kept; 40 are too few, so the 100 best scores are kept instead.
    const bool reached = n_fail >= n_elite;
    ranked.clear();
    if (reached) {
      for (std::uint64_t j = 0; j < n; ++j)
        if (level_draws[j].top) ranked.emplace_back(j, level_draws[j].weight);
    } else {
      for (std::uint64_t j = 0; j < n; ++j) ranked.emplace_back(j, level_draws[j].score);
    }
    // A stable sort keeps ties in scenario order, so the choice of the elite is reproducible.
    std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    ranked.resize(std::min<std::uint64_t>(ranked.size(), n_elite));
    // A zero score says nothing about the way to the top event. If no scenario scores above zero,
    // adaptation ends with the current proposals.
    if (!reached) std::erase_if(ranked, [](const auto& e) { return !(e.second > 0.0); });
    if (ranked.empty()) break;
    double w_total = 0.0;
    for (const auto& e : ranked) w_total += level_draws[e.first].weight;
    // An infinite total (weights overflowing) cannot normalise the update either.
    if (!(w_total > 0.0) || !std::isfinite(w_total)) break;

    // The elite's states and latents, drawn again from their seeds.
    std::fill(fail_w.begin(), fail_w.end(), 0.0);
    std::fill(wx.begin(), wx.end(), 0.0);
    std::fill(wx2.begin(), wx2.end(), 0.0);
    for (const auto& e : ranked) {
      const double w = level_draws[e.first].weight;
      // This reproduces the scenario only while props is unchanged, so the sums must be complete
      // before the update loop below.
      draw(plan, props, level, cfg.seed, e.first, scratch, false);
      for (std::size_t c = 0; c < n_comp; ++c) {
        if (scratch.states[c] != 0) fail_w[c] += w;
        const double x = scratch.latents[c];
        wx[c] += w * x;
        wx2[c] += w * x * x;
      }
    }
    bool moved = false;
    for (std::size_t c = 0; c < n_comp; ++c) {
      Proposal& pr = props[c];
      if (!pr.latent) {
        // The weighted share of elite scenarios in which the component failed, never below its
        // nominal probability. With p = q = 0.01 and a share of 0.8, the new q is 0.7 · 0.8 + 0.3
        // · 0.01 = 0.563.
        const double p_hat = std::clamp(fail_w[c] / w_total, pr.p, cfg.q_max);
        const double q_new = std::clamp(kSmoothNew * p_hat + kSmoothOld * pr.q, pr.p, cfg.q_max);
        if (std::fabs(q_new - pr.q) > kMoveTol) moved = true;
        pr.q = q_new;
        pr.refresh();
      } else {
        const double m_hat = wx[c] / w_total;
        // Weighted variance as mean square minus squared mean; rounding can make it slightly
        // negative, hence the max with 0 before the square root.
        const double v_hat = wx2[c] / w_total - m_hat * m_hat;
        const double m_new = kSmoothNew * m_hat + kSmoothOld * pr.m;
        const double s_new =
            std::max(kSmoothNew * std::max(std::sqrt(std::max(v_hat, 0.0)), kMinStd) + kSmoothOld * pr.s, kMinStd);
        if (std::fabs(m_new - pr.m) > kMoveTol || std::fabs(s_new - pr.s) > kMoveTol) moved = true;
        pr.m = m_new;
        pr.s = s_new;
      }
    }
    // A level that has not reached the top event often enough continues even if nothing moved,
    // since the next level draws different scenarios.
    if ((reached && !moved) || level == cfg.max_levels) break;
  }
  level_draws.clear();
  level_draws.shrink_to_fit();

  double sum_w = 0.0;
  double sum_w2 = 0.0;
  for (std::uint64_t j = 0; j < n; ++j) {
    if (tl_support::cancel::requested()) return tl_core::cancelled_error();
    // The level number n_levels + 1 was not used for adaptation, so the estimate does not reuse
    // the draws that shaped the proposals.
    const Draw d = draw(plan, props, n_levels + 1, cfg.seed, j, scratch, false);
    if (d.top) {
      sum_w += d.weight;
      sum_w2 += d.weight * d.weight;
    }
  }
  CeIsResult r;
  const double nd = static_cast<double>(n);
  r.p_failure = sum_w / nd;
  const double m2 = sum_w2 / nd;
  // Standard error of the mean weight, where scenarios without the top event count as 0. With n =
  // 10000, p_failure = 0.01 and m2 = 0.0005 it is sqrt(0.0004 / 10000) = 0.0002.
  r.se = std::sqrt(std::fmax((m2 - r.p_failure * r.p_failure) / nd, 0.0));
  r.ci_lower = std::fmax(r.p_failure - 1.96 * r.se, 0.0);
  r.ci_upper = r.p_failure + 1.96 * r.se;
  r.n_levels = n_levels;
  r.n_total_scenarios = n * n_levels + n;
  r.coefficient_of_variation = r.p_failure > 0.0 ? r.se / r.p_failure : std::numeric_limits<double>::infinity();
  r.final_proposal.reserve(n_comp);
  for (const auto& pr : props) r.final_proposal.push_back(pr.latent ? pr.m : pr.q);
  r.wall_time_s = detail::elapsed_seconds(t0);
  return r;
}

}  // namespace tl_inference::fault_tree_mc
