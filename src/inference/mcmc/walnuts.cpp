/*
 * Holds the parts of the WALNUTS sampler that do not depend on the model: settings checks, span
 * joining, the U-turn test and micro-step adaptation. A transition starts from a one-state span,
 * builds a neighbouring span, tests the pair with is_uturn and then merges them with
 * combine_spans. That order matters, because merging swaps end states between the two spans. After
 * each transition the result is installed in the chain state, and during warm-up its depth feeds
 * the micro-step count used by the next one.
 */
#include "inference/mcmc/walnuts.hpp"
#include "support/text.hpp"

#include <string>

namespace tl_inference::walnuts {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

}  // namespace

Status WalnutsConfig::validate() const {
  if (max_treedepth == 0) return tl_core::validation_error("max_treedepth must be >= 1");
  if (min_micro_steps == 0) return tl_core::validation_error("min_micro_steps must be >= 1");
  // Written as a negated conjunction so that NaN is refused along with zero, negative and infinite
  // values.
  if (!(std::isfinite(max_energy_error) && max_energy_error > 0.0))
    return tl_core::validation_error("max_energy_error must be finite and > 0");
  // Above this limit build_leaf would leave its loop at level 0 without integrating anything, and
  // each leaf would end as a divergence.
  if (min_micro_steps > kMaxMicroSteps)
    return tl_core::validation_error("min_micro_steps must be <= " + std::to_string(kMaxMicroSteps));
  return {};
}

namespace detail {

Error mutual_exclusion_error() {
  return Error::validation("init_jitter, init_jitter_rel, init_overdispersed_rel are mutually exclusive");
}

// Runs after AdaptiveWalnutsConfig::validate in sample_walnuts, so a conflict between settings is
// reported before a non-finite one. It also catches a NaN init_jitter, which the count there
// treats as unset because NaN > 0 is false.
Status check_jitter_settings(const AdaptiveWalnutsConfig& config) {
  if (!std::isfinite(config.init_jitter)) return tl_core::validation_error("init_jitter must be finite");
  if (config.init_jitter_rel && !std::isfinite(*config.init_jitter_rel))
    return tl_core::validation_error("init_jitter_rel must be finite");
  if (config.init_overdispersed_rel && !std::isfinite(*config.init_overdispersed_rel))
    return tl_core::validation_error("init_overdispersed_rel must be finite");
  return {};
}

}  // namespace detail

Status AdaptiveWalnutsConfig::validate() const {
  TL_TRY_VOID(walnuts.validate());
  if (!(std::isfinite(target_accept) && target_accept > 0.0 && target_accept < 1.0))
    return tl_core::validation_error("target_accept must be finite and in (0, 1)");
  if (!(std::isfinite(target_tree_depth) && target_tree_depth > 0.0))
    return tl_core::validation_error("target_tree_depth must be finite and > 0");
  if (!(std::isfinite(stepsize_jitter) && stepsize_jitter >= 0.0 && stepsize_jitter <= 1.0))
    return tl_core::validation_error("stepsize_jitter must be finite and in [0, 1]");
  // The two optional settings count as soon as they are present, even with value 0, while
  // init_jitter counts only when positive.
  const int n_jitter = (init_jitter > 0.0 ? 1 : 0) + (init_jitter_rel ? 1 : 0) + (init_overdispersed_rel ? 1 : 0);
  if (n_jitter > 1) return tl_core::fail(detail::mutual_exclusion_error());
  return {};
}

Status RuntimeWalnutsTuning::validate(std::uint64_t dim) const {
  if (!(std::isfinite(step_size) && step_size > 0.0))
    return tl_core::validation_error("WALNUTS step_size must be finite and > 0");
  const std::uint64_t order = metric.is_dense() ? metric.dim : metric.inv_mass_diag.size();
  if (order != dim) {
    return tl_core::validation_error("WALNUTS metric dimension mismatch: expected " + std::to_string(dim) + ", got " +
                                     std::to_string(order));
  }
  if (!metric.is_dense()) {
    for (double d : metric.inv_mass_diag) {
      if (!(std::isfinite(d) && d > 0.0))
        return tl_core::validation_error("WALNUTS diagonal inverse mass entries must be finite and > 0");
    }
  } else {
    // The 128-bit product cannot wrap. In 64 bits a dim of 2^32 would square to 0 and match an
    // empty factor. This size check must also precede the diagonal loop, which indexes up to dim *
    // dim - 1.
    const unsigned __int128 expected = static_cast<unsigned __int128>(dim) * dim;
    if (expected != metric.chol_factor.size()) {
      return tl_core::validation_error("WALNUTS dense metric storage mismatch: expected " +
                                       tl_support::text::u128_decimal(expected) + ", got " +
                                       std::to_string(metric.chol_factor.size()));
    }
    for (double v : metric.chol_factor) {
      if (!std::isfinite(v)) return tl_core::validation_error("WALNUTS dense metric entries must be finite");
    }
    for (std::uint64_t i = 0; i < dim; ++i) {
      const double d = metric.chol_factor[i * dim + i];
      if (!(std::isfinite(d) && d > 0.0))
        return tl_core::validation_error("WALNUTS dense metric Cholesky diagonal must be finite and > 0");
    }
  }
  if (min_micro_steps == 0) return tl_core::validation_error("WALNUTS min_micro_steps must be >= 1");
  return {};
}

Metric dense_identity_metric(std::size_t dim) {
  // The identity is its own Cholesky factor, so it can be handed over directly as the factor.
  std::vector<double> l(dim * dim, 0.0);
  for (std::size_t i = 0; i < dim; ++i) l[i * dim + i] = 1.0;
  return Metric::dense(std::move(l), dim);
}

Metric initial_metric(MetricKind kind, std::size_t dim) {
  if (hmc::metric_kind_is_dense(kind, dim)) return dense_identity_metric(dim);
  return Metric::unit_diagonal(dim);
}

SpanW SpanW::from_state(const HmcState& state, double logw) {
  SpanW s(state.position.size());
  s.assign_from_state(state, logw);
  return s;
}

// With a single state, both ends and the proposal coincide, and the total weight is that state's
// own weight. Later merges move the ends apart.
void SpanW::assign_from_state(const HmcState& state, double logw) {
  detail::copy_state(backward_end, state);
  detail::copy_state(forward_end, state);
  detail::copy_into(proposal.position, state.position);
  detail::copy_into(proposal.gradient, state.gradient);
  proposal.potential = state.potential;
  logw_backward = logw;
  logw_forward = logw;
  logw_total = logw;
}

bool is_uturn(Direction direction, const SpanW& older, const SpanW& newer, const Metric& metric,
              std::span<double> delta, std::span<double> v, std::span<double> tmp) {
  // Puts the two spans in time order, so delta runs from the earliest to the latest position
  // whichever way the trajectory grew. With unit mass, positions 0 and 1 and a final momentum of
  // -0.5, s_plus is -0.5 and the pair has turned.
  const bool forward = direction == Direction::Forward;
  const SpanW& minus = forward ? older : newer;
  const SpanW& plus = forward ? newer : older;
  const auto& hi = plus.forward_end.position;
  const auto& lo = minus.backward_end.position;
  const std::size_t n = std::min({hi.size(), lo.size(), delta.size()});
  for (std::size_t i = 0; i < n; ++i) delta[i] = hi[i] - lo[i];
  metric.mul_inv_mass_into(delta, v, tmp);
  const std::size_t nv =
      metric.is_dense() ? std::min<std::size_t>(metric.dim, v.size()) : std::min(n, metric.inv_mass_diag.size());
  const auto& pp = plus.forward_end.momentum;
  const auto& pm = minus.backward_end.momentum;
  double s_plus = 0.0, s_minus = 0.0;
  for (std::size_t i = 0; i < std::min(nv, pp.size()); ++i) s_plus += v[i] * pp[i];
  for (std::size_t i = 0; i < std::min(nv, pm.size()); ++i) s_minus += v[i] * pm[i];
  // Must come before the fmin below, which ignores a single NaN and would let the other product
  // decide alone.
  if (!std::isfinite(s_plus) || !std::isfinite(s_minus)) return true;
  return std::fmin(s_plus, s_minus) < 0.0;
}

bool is_uturn(Direction direction, const SpanW& older, const SpanW& newer, const Metric& metric) {
  const std::size_t n = std::max(older.forward_end.position.size(), newer.forward_end.position.size());
  std::vector<double> delta(n, 0.0), v(n, 0.0), tmp(n, 0.0);
  return is_uturn(direction, older, newer, metric, delta, v, tmp);
}

void combine_spans(tl_support::ChaCha12Rng& rng, bool biased, Direction direction, SpanW& older, SpanW& newer) {
  const double lo = hmc::nan_to_neg_inf(older.logw_total);
  const double ln = hmc::nan_to_neg_inf(newer.logw_total);
  const double total = hmc::log_sum_weights(lo, ln);
  // Log of the chance to take newer's proposal. With weights 1 (older) and 3 (newer), the unbiased
  // form gives ln(3/4), so 0.75, while the biased form gives ln 3, which is above any log(u) and
  // always accepts.
  const double r = ln - (biased ? lo : total);
  // A newer span of weight zero gives r = -inf; then no random number is drawn and older keeps its
  // proposal.
  if (std::isfinite(r)) {
    const double u = rng.uniform();
    if (std::log(u) < r) std::swap(older.proposal, newer.proposal);
  }
  // Only the outer end in the growth direction is replaced; the opposite end of older stays an end
  // of the joined span. Swapping instead of copying leaves newer with valid buffers for reuse, but
  // its contents no longer describe a span.
  if (direction == Direction::Forward) {
    std::swap(older.forward_end, newer.forward_end);
    older.logw_forward = newer.logw_forward;
  } else {
    std::swap(older.backward_end, newer.backward_end);
    older.logw_backward = newer.logw_backward;
  }
  older.logw_total = total;
}

std::uint64_t micro_steps_at_level(std::uint64_t m, std::uint64_t v) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  if (m == 0) return 0;
  // The v test comes first because shifting a 64-bit value by 64 or more is undefined. For m = 3,
  // v = 2 gives 12, while v = 63 exceeds the limit of 1 and saturates, which ends the level loop
  // in build_leaf.
  if (v >= 64 || m > (kMax >> v)) return kMax;
  return m << v;
}

InstalledDraw recover_state_after_transition(HmcState& state, const WalnutsTransitionResult& result,
                                             hmc::GoodState& good) {
  // On a rollback the depth and energy of the attempt are still reported, but the reversibility
  // flag is cleared, so sample_walnuts does not count it as a reversibility stop.
  if (!good.install(state, result.position, result.gradient, result.potential))
    return {0.0, result.depth, true, result.energy, false};
  return {result.accept_stat, result.depth, result.divergent, result.energy, result.reversibility_stop};
}

MicroStepAdaptation::MicroStepAdaptation(double target_tree_depth, std::uint64_t min_micro_steps)
    : target_tree_depth(target_tree_depth),
      start_sum(target_tree_depth * static_cast<double>(std::max<std::uint64_t>(min_micro_steps, 1))),
      count(1.0),
      sum(start_sum) {}

void MicroStepAdaptation::observe(std::uint64_t depth) {
  count += 1.0;
  sum += static_cast<double>(depth);
}

// Called when a metric window closes, since depths seen under the old metric and step size say
// little about the new ones.
void MicroStepAdaptation::reset() {
  count = 1.0;
  sum = start_sum;
}

std::uint64_t MicroStepAdaptation::micro_steps() const {
  // With target 4, minimum 1 and two observed depths of 10, the sum is 24 over a count of 3, so
  // the mean is 8 and the result 2.
  const double m = std::floor((sum / std::fmax(count, 1.0)) / target_tree_depth);
  if (!(m >= 1.0)) return 1;  // also NaN
  // Capping before the cast matters, as converting a double beyond the integer's range is
  // undefined.
  if (m >= static_cast<double>(kMaxMicroSteps)) return kMaxMicroSteps;
  return static_cast<std::uint64_t>(m);
}

}  // namespace tl_inference::walnuts
