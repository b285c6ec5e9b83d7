// One NUTS transition: trajectory doubling in random directions, multinomial sampling
// inside subtrees and biased progressive sampling between the trajectory and each new
// subtree, stopping on a generalised U-turn, a divergence or the maximum depth.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "core/error.hpp"
#include "core/traits.hpp"
#include "inference/mcmc/hmc.hpp"
#include "support/rng.hpp"

namespace tl_inference::tree_hmc {

using hmc::HmcState;
using hmc::Metric;
using tl_core::Result;
using tl_core::Status;

// Energy errors beyond this are divergences.
inline constexpr double kDivergenceThreshold = 1000.0;

// A subtree or the whole trajectory. Its end states carry position, momentum, gradient and
// potential; of a subtree only the end it grew towards keeps all of them (new leapfrog steps
// start there), the other end keeps its momentum (for the U-turn checks).
struct TreeNode {
  HmcState minus, plus;
  std::vector<double> proposal_position, proposal_gradient;
  std::vector<double> rho;  // sum of the momenta of the subtree's states
  double proposal_potential = 0.0;
  double log_sum_weight = 0.0;  // log sum of exp(-H) over the subtree
  std::uint64_t depth = 0;
  std::uint64_t n_leapfrog = 0;
  double sum_accept = 0.0;
  bool divergent = false;
  bool turning = false;

  TreeNode() = default;
  explicit TreeNode(std::size_t n) : minus(n), plus(n), proposal_position(n), proposal_gradient(n), rho(n) {}

  HmcState& end(int direction) { return direction > 0 ? plus : minus; }
  const HmcState& end(int direction) const { return direction > 0 ? plus : minus; }
};

// Work buffers of the transitions of one chain, sized once and overwritten in place.
struct TreeTransitionScratch {
  std::vector<double> rho_before;            // trajectory's rho before a doubling
  std::vector<double> edge_momentum;         // trajectory's momentum at the end the subtree attaches to
  std::vector<double> rho_extended;          // sums for the U-turn checks
  std::vector<double> rho_whole;             // sum of both halves in a subtree merge
  std::vector<double> v_minus, v_plus, tmp;  // M^-1·p products of the U-turn checks (dense)
  HmcState current;                          // the starting state with fresh momentum
  TreeNode trajectory;
  TreeNode subtree;
  std::vector<TreeNode> levels;  // right halves, one per depth

  TreeTransitionScratch() = default;
  explicit TreeTransitionScratch(std::size_t n)
      : rho_before(n),
        edge_momentum(n),
        rho_extended(n),
        rho_whole(n),
        v_minus(n),
        v_plus(n),
        tmp(n),
        current(n),
        trajectory(n),
        subtree(n) {}

  std::size_t dim() const noexcept { return rho_before.size(); }
  // Makes levels[d] exist (grows once per new depth, then reused).
  void ensure_level(std::size_t d) {
    while (levels.size() <= d) levels.emplace_back(dim());
  }
};

struct TreeTransitionResult {
  std::vector<double> position;
  std::vector<double> gradient;
  double potential = 0.0;
  std::uint64_t depth = 0;
  double accept_stat = 0.0;
  double energy = 0.0;  // Hamiltonian at the start of the transition
  std::uint64_t n_leapfrog = 0;
  bool divergent = false;
};

// True when a trajectory with momentum sum rho and end momenta p_minus, p_plus turned back.
// v_minus, v_plus and tmp are work buffers of n entries (used by a dense metric).
bool is_turning(std::span<const double> rho, std::span<const double> p_minus, std::span<const double> p_plus,
                const Metric& metric, std::span<double> v_minus, std::span<double> v_plus, std::span<double> tmp);
bool is_turning(std::span<const double> rho, std::span<const double> p_minus, std::span<const double> p_plus,
                const Metric& metric);
// is_turning of rho_a + rho_b (over the length of rho_a).
bool is_turning_sum(std::span<const double> rho_a, std::span<const double> rho_b, std::span<const double> p_minus,
                    std::span<const double> p_plus, const Metric& metric);

using hmc::log_sum_weights;
// Probability that a subtree merge takes the right half's proposal (a, b: left, right).
double merge_share(double a, double b);
// Probability that the transition takes the new subtree's proposal (a: trajectory, b: subtree).
double progressive_share(double a, double b);

namespace detail {

using hmc::copy_into;

// One of the three checks run when joining B (backward side) and F (forward side).
struct JoinSide {
  std::span<const double> rho, p_minus, p_plus;
};

// The three checks of join_turned under a diagonal metric in one pass: six dot products that
// do not wait on each other, each summed in index order exactly as is_turning sums it.
bool join_turned_diagonal(const JoinSide& b, const JoinSide& f, const Metric& metric, std::span<const double> whole_rho,
                          std::span<const double> whole_minus, std::span<const double> whole_plus);

inline bool join_turned(const JoinSide& b, const JoinSide& f, const Metric& metric, TreeTransitionScratch& s,
                        std::span<const double> whole_rho, std::span<const double> whole_minus,
                        std::span<const double> whole_plus) {
  if (!metric.is_dense()) return join_turned_diagonal(b, f, metric, whole_rho, whole_minus, whole_plus);
  if (is_turning(whole_rho, whole_minus, whole_plus, metric, s.v_minus, s.v_plus, s.tmp)) return true;
  const std::size_t n = b.rho.size();
  for (std::size_t i = 0; i < n; ++i) s.rho_extended[i] = b.rho[i] + f.p_minus[i];
  if (is_turning(s.rho_extended, b.p_minus, f.p_minus, metric, s.v_minus, s.v_plus, s.tmp)) return true;
  for (std::size_t i = 0; i < n; ++i) s.rho_extended[i] = f.rho[i] + b.p_plus[i];
  return is_turning(s.rho_extended, b.p_plus, f.p_plus, metric, s.v_minus, s.v_plus, s.tmp);
}

// dst's end in `direction` takes src's (the end src grew towards).
inline void set_end(TreeNode& dst, int direction, const TreeNode& src) {
  hmc::copy_state(dst.end(direction), src.end(direction));
}

inline void set_from_state(TreeNode& node, const HmcState& s) {
  hmc::copy_state(node.minus, s);
  hmc::copy_state(node.plus, s);
  copy_into(node.proposal_position, s.position);
  copy_into(node.proposal_gradient, s.gradient);
  node.proposal_potential = s.potential;
}

inline void take_proposal(TreeNode& dst, const TreeNode& src) {
  copy_into(dst.proposal_position, src.proposal_position);
  copy_into(dst.proposal_gradient, src.proposal_gradient);
  dst.proposal_potential = src.proposal_potential;
}

using hmc::nan_to_neg_inf;

}  // namespace detail

// Builds a subtree of up to 2^depth leapfrog steps from `start` in `direction` (+1 or -1)
// into `out` (start must not be one of out's states). A failing leapfrog step becomes a
// divergent, turning leaf of weight zero.
template <tl_core::LogDensityModel M>
void build_tree(hmc::LeapfrogIntegrator<M>& integrator, const HmcState& start, std::uint64_t depth, int direction,
                tl_support::ChaCha12Rng& rng, double h0, TreeNode& out, TreeTransitionScratch& s) {
  if (depth == 0) {
    // The step is taken in place in the leaf's end towards `direction`.
    HmcState& z = out.end(direction);
    hmc::copy_state(z, start);
    out.depth = 0;
    out.n_leapfrog = 1;
    if (!integrator.step_impl(z, integrator.step_size * direction)) {
      hmc::copy_state(z, start);
      detail::copy_into(out.end(-direction).momentum, start.momentum);
      detail::copy_into(out.proposal_position, start.position);
      detail::copy_into(out.proposal_gradient, start.gradient);
      out.proposal_potential = start.potential;
      std::fill(out.rho.begin(), out.rho.end(), 0.0);
      out.log_sum_weight = -std::numeric_limits<double>::infinity();
      out.sum_accept = 0.0;
      out.divergent = true;
      out.turning = true;
      return;
    }
    const double h = z.potential + 0.5 * integrator.kinetic(z.momentum);
    const double dh = h - h0;
    const bool divergent = !std::isfinite(h) || !std::isfinite(dh) || std::fabs(dh) > kDivergenceThreshold;
    detail::copy_into(out.end(-direction).momentum, z.momentum);
    detail::copy_into(out.proposal_position, z.position);
    detail::copy_into(out.proposal_gradient, z.gradient);
    out.proposal_potential = z.potential;
    detail::copy_into(out.rho, z.momentum);
    out.log_sum_weight = divergent ? -std::numeric_limits<double>::infinity() : h0 - h;
    out.sum_accept = std::isfinite(dh) ? std::fmin(std::exp(h0 - h), 1.0) : 0.0;
    out.divergent = divergent;
    out.turning = false;
    return;
  }

  build_tree(integrator, start, depth - 1, direction, rng, h0, out, s);
  if (out.divergent || out.turning) return;
  s.ensure_level(depth);
  TreeNode& right = s.levels[depth - 1];
  build_tree(integrator, out.end(direction), depth - 1, direction, rng, h0, right, s);

  const double a = detail::nan_to_neg_inf(out.log_sum_weight);
  const double b = detail::nan_to_neg_inf(right.log_sum_weight);
  const double joint = log_sum_weights(a, b);
  const double share = merge_share(a, b);
  const double u = rng.uniform();
  if (u < std::fmin(share, 1.0)) detail::take_proposal(out, right);
  out.n_leapfrog += right.n_leapfrog;
  out.sum_accept += right.sum_accept;
  out.divergent = out.divergent || right.divergent;

  const std::size_t n = out.rho.size();
  const TreeNode& bn = direction > 0 ? out : right;
  const TreeNode& fn = direction > 0 ? right : out;
  for (std::size_t i = 0; i < n; ++i) s.rho_whole[i] = bn.rho[i] + fn.rho[i];
  const bool turned =
      detail::join_turned({bn.rho, bn.minus.momentum, bn.plus.momentum}, {fn.rho, fn.minus.momentum, fn.plus.momentum},
                          integrator.metric, s, s.rho_whole, bn.minus.momentum, fn.plus.momentum);
  for (std::size_t i = 0; i < n; ++i) out.rho[i] += right.rho[i];
  detail::set_end(out, direction, right);
  out.turning = right.turning || turned;
  out.log_sum_weight = joint;
  out.depth = depth;
}

// One transition from `state` (read only) into `out`. Fails only when the starting
// Hamiltonian is not finite.
template <tl_core::LogDensityModel M>
Status tree_transition(hmc::LeapfrogIntegrator<M>& integrator, const HmcState& state, std::uint64_t max_depth,
                       tl_support::ChaCha12Rng& rng, TreeTransitionScratch& s, TreeTransitionResult& out) {
  const std::size_t n = state.position.size();
  if (s.dim() != n) s = TreeTransitionScratch(n);
  HmcState& z = s.current;
  const double h0 = hmc::refresh_momentum(integrator, state, z, rng);
  if (!std::isfinite(h0))
    return tl_core::validation_error("non-finite initial Hamiltonian in tree-based HMC transition");

  TreeNode& t = s.trajectory;
  detail::set_from_state(t, z);
  detail::copy_into(t.rho, z.momentum);
  t.log_sum_weight = 0.0;
  t.n_leapfrog = 0;
  t.sum_accept = 0.0;
  t.divergent = false;
  t.turning = false;

  double sum_accept = 0.0;
  std::uint64_t n_leapfrog = 0;
  std::uint64_t depth = 0;
  bool divergent = false;
  TreeNode& sub = s.subtree;
  for (std::uint64_t j = 0; j < max_depth; ++j) {
    const int direction = rng.coin() ? 1 : -1;
    detail::copy_into(s.rho_before, t.rho);
    detail::copy_into(s.edge_momentum, t.end(direction).momentum);
    build_tree(integrator, t.end(direction), j, direction, rng, h0, sub, s);

    const double a = detail::nan_to_neg_inf(t.log_sum_weight);
    const double b = detail::nan_to_neg_inf(sub.log_sum_weight);
    const double p = progressive_share(a, b);
    const double u = rng.uniform();
    // A subtree that diverged or turned inside is not a full doubling: sampling from it
    // would break reversibility (the draw is still made, to keep the generator's order).
    if (u < p && !sub.divergent && !sub.turning) detail::take_proposal(t, sub);
    sum_accept += sub.sum_accept;
    n_leapfrog += sub.n_leapfrog;
    t.log_sum_weight = log_sum_weights(a, b);
    divergent = sub.divergent;

    for (std::size_t i = 0; i < n; ++i) t.rho[i] += sub.rho[i];
    detail::set_end(t, direction, sub);
    // The new subtree's momentum next to the old trajectory, and the two sides of the join.
    const std::span<const double> sub_edge = sub.end(-direction).momentum;
    detail::JoinSide bs, fs;
    if (direction > 0) {
      bs = {s.rho_before, t.minus.momentum, s.edge_momentum};
      fs = {sub.rho, sub_edge, t.plus.momentum};
    } else {
      bs = {sub.rho, t.minus.momentum, sub_edge};
      fs = {s.rho_before, s.edge_momentum, t.plus.momentum};
    }
    const bool turned = detail::join_turned(bs, fs, integrator.metric, s, t.rho, t.minus.momentum, t.plus.momentum);
    depth = j + 1;
    if (turned || sub.divergent || sub.turning) break;
  }

  double accept = sum_accept / static_cast<double>(std::max<std::uint64_t>(n_leapfrog, 1));
  if (!std::isfinite(accept)) accept = 0.0;
  accept = std::clamp(accept, 0.0, 1.0);

  bool finite = true;
  for (double v : t.proposal_position)
    if (!std::isfinite(v)) finite = false;
  out.position.resize(n);
  out.gradient.resize(n);
  if (finite) {
    detail::copy_into(out.position, t.proposal_position);
    detail::copy_into(out.gradient, t.proposal_gradient);
    out.potential = t.proposal_potential;
  } else {
    detail::copy_into(out.position, state.position);
    detail::copy_into(out.gradient, state.gradient);
    out.potential = state.potential;
    accept = 0.0;
    divergent = true;
  }
  out.depth = depth;
  out.accept_stat = accept;
  out.energy = h0;
  out.n_leapfrog = n_leapfrog;
  out.divergent = divergent;
  return {};
}

// Allocating convenience form.
template <tl_core::LogDensityModel M>
Result<TreeTransitionResult> tree_transition(hmc::LeapfrogIntegrator<M>& integrator, const HmcState& state,
                                             std::uint64_t max_depth, tl_support::ChaCha12Rng& rng) {
  TreeTransitionScratch s(state.position.size());
  TreeTransitionResult r;
  TL_TRY_VOID(tree_transition(integrator, state, max_depth, rng, s, r));
  return r;
}

}  // namespace tl_inference::tree_hmc
