// Simulations of a design: operating characteristics over the scenarios and the posterior
// predictive forecast of the remaining looks. One generator per call, seeded from the design;
// the draws follow a fixed order, so the same documents give the same numbers.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "support/numtext.hpp"
#include "support/rng.hpp"
#include "workflows/bayes_design/decide.hpp"
#include "workflows/bayes_design/design.hpp"

namespace tl_inference::bayes_design {

using tl_core::computation_error;
using tl_core::validation_error;
using tl_support::ChaCha12Rng;
using tl_support::fmt_float;

namespace {

// Shared by the two normal samplers so that both word the failure alike. It concerns the standard
// deviation; neither sampler tests the mean.
constexpr const char* kNonFiniteSd = "variation parameter is non-finite in (log)normal distribution";

// Both arms' planned size at a look, as a float (no wrap-around for huge sizes).
template <class Look>
double total_size(const Look& l) {
  return static_cast<double>(l.n_control) + static_cast<double>(l.n_treatment);
}

// Stop counts of one scenario or forecast: per look (stops, success stops, futility stops)
// and the totals.
struct Tally {
  // The vectors start at zero and have one slot per simulated look, which in a forecast means the
  // looks after the observed one. A finished replicate adds one to exactly one of n_success,
  // n_futility and n_none, so the three sum to the replicate count. The caller adds to n_none and
  // size_sum; record does not touch them.
  explicit Tally(std::size_t looks) : stop(looks), success(looks), futility(looks) {}
  std::vector<std::uint64_t> stop;
  std::vector<std::uint64_t> success;
  std::vector<std::uint64_t> futility;
  std::uint64_t n_success = 0;
  std::uint64_t n_futility = 0;
  std::uint64_t n_none = 0;
  double size_sum = 0.0;

  // True when the replicate stops at look k.
  bool record(std::size_t k, detail::Flags f) {
    // Success is tested first, so a look that meets both rules counts as a success and not as
    // futility. The per-look stop count is therefore the sum of the success and futility counts.
    if (f.success) {
      ++n_success, ++stop[k], ++success[k];
      return true;
    }
    if (f.futility) {
      ++n_futility, ++stop[k], ++futility[k];
      return true;
    }
    return false;
  }
};

// Beyond 2^53 a double can no longer represent every integer: 2^53 + 1 has no double of its own.
constexpr std::uint64_t kMaxExactTrials = std::uint64_t{1} << 53;
constexpr const char* kTooManyTrials = "n above 2^53 is outside the binomial sampler's exact range";

// The binomial sampler is exact up to 2^53 trials; larger increments with an uncertain outcome
// are refused rather than drawn from an approximation.
bool binomial_in_range(std::uint64_t n, double p) { return !(p > 0.0 && p < 1.0) || n <= kMaxExactTrials; }

// Samplers of one scenario's increments kept with their per-count terms, at most this many
// (each holds up to BinomialSampler::kMaxKeptTerms doubles); later looks' samplers keep none.
constexpr std::size_t kMaxKeptSamplers = 64;

// The binomial draws of one look's increment in a scenario: binomial(rng, n, p) with the
// set-up done once. Rates of exactly 0 and 1 use no random numbers; an increment outside the
// sampler's exact range is refused when it is first drawn.
class IncrementDraw {
 public:
  // The range is worked out here but not reported, since a constructor cannot return a Result. An
  // increment that no replicate reaches, because they stop at earlier looks, raises no error.
  IncrementDraw(std::uint64_t n, double p, bool keep_terms)
      : n_(n), p_(p), in_range_(binomial_in_range(n, p)), sampler_(n, p, keep_terms) {}
  Result<std::uint64_t> draw(ChaCha12Rng& rng) {
    // These exact comparisons come before the range check, so a certain outcome works for any n.
    // They also leave the generator untouched, and changing that would shift the numbers drawn
    // afterwards.
    if (p_ == 0.0) return std::uint64_t{0};
    if (p_ == 1.0) return n_;
    if (!in_range_) [[unlikely]]
      return computation_error(std::string("failed to construct simulation binomial: ") + kTooManyTrials);
    return sampler_(rng);
  }

 private:
  // Kept beside the sampler because draw needs n for a rate of 1 and p for the two certain cases.
  std::uint64_t n_;
  double p_;
  bool in_range_;
  tl_support::BinomialSampler sampler_;
};

// The forecast's binomial draw for one arm ("control" or "treatment").
Result<std::uint64_t> forecast_binomial(ChaCha12Rng& rng, std::uint64_t n, double p, const char* arm) {
  // The tests run in order and the first match names the reason. Writing the first as !(p >= 0.0)
  // also catches NaN, for which a plain p < 0.0 would be false.
  const char* reason = nullptr;
  if (!(p >= 0.0))
    reason = "p < 0 or is NaN in binomial distribution";
  else if (p > 1.0)
    reason = "p > 1 in binomial distribution";
  else if (!binomial_in_range(n, p))
    reason = kTooManyTrials;
  if (reason)
    return computation_error(std::string("failed to construct posterior predictive ") + arm + " binomial: " + reason);
  return tl_support::binomial(rng, n, p);
}

// Divides the counts by the replicate count r, which must not be zero. With 1000 replicates, 800
// successes, 150 futility stops and 50 without a decision give 0.8, 0.15 and 0.05. The scenario's
// id and true parameters are left to the caller, since their fields differ by family.
template <class ScenarioOc, class LookOc, class Spec>
ScenarioOc scenario_entry(const Spec& spec, const Tally& t, std::uint64_t r) {
  const double n = static_cast<double>(r);
  ScenarioOc e;
  e.success_rate = static_cast<double>(t.n_success) / n;
  e.futility_rate = static_cast<double>(t.n_futility) / n;
  e.no_decision_rate = static_cast<double>(t.n_none) / n;
  e.expected_total_sample_size = t.size_sum / n;
  // Per-look rates are shares of all replicates, not of those that reached the look. Adding the
  // stop rates over the looks therefore gives the success rate plus the futility rate, up to
  // rounding.
  for (std::size_t k = 0; k < spec.looks.size(); ++k)
    e.look_summaries.push_back(LookOc{spec.looks[k].id, static_cast<double>(t.stop[k]) / n,
                                      static_cast<double>(t.success[k]) / n, static_cast<double>(t.futility[k]) / n});
  return e;
}

// Fills the forecast's figures from the counts of the looks after the observed one.
template <class Result, class Summary, class Spec>
void fill_forecast(Result& out, const Spec& spec, std::size_t p, const Tally& t, std::uint64_t r) {
  // Slot k of the tally stands for look p + 1 + k: with 4 looks and p = 1, slots 0 and 1 are looks
  // 2 and 3. The tally must have been made with looks - p - 1 slots, and current_total_sample_size
  // must already be set.
  const double n = static_cast<double>(r);
  for (std::size_t k = 0; p + 1 + k < spec.looks.size(); ++k)
    out.future_look_summaries.push_back(Summary{spec.looks[p + 1 + k].id, static_cast<double>(t.stop[k]) / n,
                                                static_cast<double>(t.success[k]) / n,
                                                static_cast<double>(t.futility[k]) / n});
  out.expected_total_sample_size = t.size_sum / n;
  // The clamp keeps the remaining size from being reported as negative.
  const double remaining = out.expected_total_sample_size - out.current_total_sample_size;
  out.expected_remaining_sample_size = remaining > 0.0 ? remaining : 0.0;
  out.eventual_success_probability = static_cast<double>(t.n_success) / n;
  out.eventual_futility_probability = static_cast<double>(t.n_futility) / n;
  out.eventual_no_decision_probability = static_cast<double>(t.n_none) / n;
}

// The forecast without simulation: the current decision already stops, or no look remains.
template <class Result>
void immediate_forecast(Result& out, const detail::Flags f) {
  out.expected_total_sample_size = out.current_total_sample_size;
  out.expected_remaining_sample_size = 0.0;
  // Exactly one of the three probabilities is 1. Success takes precedence over futility, as in
  // Tally::record, so the shortcut and the simulation classify a stop alike.
  out.eventual_success_probability = f.success ? 1.0 : 0.0;
  out.eventual_futility_probability = f.futility && !f.success ? 1.0 : 0.0;
  out.eventual_no_decision_probability = f.success || f.futility ? 0.0 : 1.0;
}

// sample_normal_sum with its factors computed once: the same value for every draw.
struct SumDraw {
  // Holds the parameters of one arm's increment with the mean and standard deviation of its sum.
  // For n = 100, mean 0.5 and sd 2 these are 50 and 20, so a draw is 50 + 20 * z. The raw n, mean
  // and sd are kept for the empty case and the error path.
  std::uint64_t n;
  double mean;
  double sd;
  double n_mean;
  double scale;
  static SumDraw make(std::uint64_t n, double mean, double sd) {
    const double nn = static_cast<double>(n);
    return {n, mean, sd, nn * mean, sd * std::sqrt(nn)};
  }
  Result<double> draw(ChaCha12Rng& rng) const {
    // An empty increment adds nothing and uses no random number, as in sample_normal_sum; the two
    // must agree for the draws to stay in step.
    if (n == 0) return 0.0;
    // sample_normal_sum recomputes the same scale, finds it non-finite and returns the error, so
    // the message is worded in one place.
    if (!std::isfinite(scale)) [[unlikely]]
      return sample_normal_sum(n, mean, sd, rng);
    return n_mean + scale * rng.standard_normal();
  }
};

}  // namespace

// Draws a rate for one arm from its Beta posterior. The negated comparisons refuse NaN as well as
// zero and negative parameters, and alpha is reported first when both are bad.
Result<double> sample_beta_probability(double alpha, double beta, ChaCha12Rng& rng) {
  const char* reason = nullptr;
  if (!(alpha > 0.0))
    reason = "alpha is not positive in beta distribution";
  else if (!(beta > 0.0))
    reason = "beta is not positive in beta distribution";
  if (reason)
    return computation_error("failed to construct posterior predictive Beta(" + fmt_float(alpha) + ", " +
                             fmt_float(beta) + "): " + reason);
  return tl_support::beta(rng, alpha, beta);
}

// Takes a variance, not a standard deviation: 4 gives sd 2. A negative or NaN variance makes the
// square root NaN, so the one finiteness test refuses it along with an infinite one. A variance of
// zero returns the mean but still uses a random number.
Result<double> sample_normal_mean(double mean, double variance, ChaCha12Rng& rng) {
  const double sd = std::sqrt(variance);
  if (!std::isfinite(sd))
    return computation_error("failed to construct posterior predictive Normal(" + fmt_float(mean) + ", " +
                             fmt_float(sd) + "): " + kNonFiniteSd);
  return mean + sd * rng.standard_normal();
}

// A sum of n independent normal values is itself normal with mean n * mean and standard deviation
// sd * sqrt(n), so one draw stands for the whole increment whatever its size. SumDraw must keep to
// the same formula and the same handling of n = 0.
Result<double> sample_normal_sum(std::uint64_t n, double mean, double sd, ChaCha12Rng& rng) {
  if (n == 0) return 0.0;
  const double nn = static_cast<double>(n);
  const double s = sd * std::sqrt(nn);
  if (!std::isfinite(s))
    return computation_error("failed to construct simulation normal(mean=" + fmt_float(nn * mean) +
                             ", sd=" + fmt_float(s) + "): " + kNonFiniteSd);
  return nn * mean + s * rng.standard_normal();
}

namespace {

using namespace detail;

// Plays the whole trial from the first look for each scenario, with the true rates fixed by the
// scenario. A replicate adds increments look by look and ends at the first look where the decider
// signals success or futility.
Result<BetaBinomialOperatingCharacteristicsResult> beta_binomial_oc(const BetaBinomialDesignSpec& spec,
                                                                    BetaBinomialDecider& decider) {
  TL_TRY_VOID(validate(spec));
  if (!spec.simulation)
    return validation_error("simulation block is required for beta-binomial operating characteristics");
  const BetaBinomialSimulationConfig& sim = *spec.simulation;
  // One generator runs on through the scenarios. Inserting or reordering a scenario, or changing a
  // rule so that replicates stop elsewhere, therefore changes the draws of what follows.
  ChaCha12Rng rng(sim.seed);
  BetaBinomialOperatingCharacteristicsResult out;
  out.schema_version = "talvoris_beta_binomial_operating_characteristics_v0";
  out.stability = "research-grade";
  out.design_id = spec.design_id;
  out.n_replicates = sim.n_replicates;
  out.seed = sim.seed;
  const std::size_t n_looks = spec.looks.size();
  for (const BetaBinomialScenario& sc : sim.scenarios) {
    // Every replicate draws the same increments at a look: their samplers are set up once.
    std::vector<IncrementDraw> draw_c, draw_t;
    draw_c.reserve(n_looks);
    draw_t.reserve(n_looks);
    for (std::size_t k = 0; k < n_looks; ++k) {
      // Look sizes are cumulative, so the increments are differences: 50, 120 and 200 give 50, 70
      // and 80. The subtraction is unsigned and relies on sizes that do not fall from one look to
      // the next.
      const std::uint64_t prev_c = k == 0 ? 0 : spec.looks[k - 1].n_control;
      const std::uint64_t prev_t = k == 0 ? 0 : spec.looks[k - 1].n_treatment;
      // Two samplers are made per look, so after look k there are 2 * k + 2. Look 31 brings the
      // number to 64 and still keeps its terms; look 32 would make 66 and does not.
      const bool keep = 2 * k + 2 <= kMaxKeptSamplers;
      draw_c.emplace_back(spec.looks[k].n_control - prev_c, sc.p_control, keep);
      draw_t.emplace_back(spec.looks[k].n_treatment - prev_t, sc.p_treatment, keep);
    }
    Tally t(n_looks);
    for (std::uint64_t r = 0; r < sim.n_replicates; ++r) {
      std::uint64_t s_c = 0, s_t = 0;
      // Starts as the full planned size, which stands if the replicate never stops; a stop
      // replaces it with the size at that look.
      double size = total_size(spec.looks.back());
      bool stopped = false;
      for (std::size_t k = 0; k < n_looks && !stopped; ++k) {
        const BetaBinomialLook& l = spec.looks[k];
        // Control is drawn before treatment, and the counts are cumulative over the looks.
        // Swapping the two lines would give other numbers for the same seed.
        s_c += TL_TRY(draw_c[k].draw(rng));
        s_t += TL_TRY(draw_t[k].draw(rng));
        if (s_c > l.n_control || s_t > l.n_treatment) {
          // Outside the sampler's exact range; the analysis refuses such counts.
          TL_TRY(build_analysis_result(spec, l, BetaBinomialObservedData{l.id, s_c, s_t},
                                       spec.decision_rules.success.treatment_effect_margin));
        }
        if (t.record(k, decider.decide(k, s_c, s_t))) {
          size = total_size(l);
          stopped = true;
        }
      }
      if (!stopped) ++t.n_none;
      t.size_sum += size;
    }
    auto e = scenario_entry<BetaBinomialScenarioOperatingCharacteristics, BetaBinomialLookOperatingCharacteristics>(
        spec, t, sim.n_replicates);
    e.scenario_id = sc.id;
    e.p_control = sc.p_control;
    e.p_treatment = sc.p_treatment;
    out.scenarios.push_back(std::move(e));
  }
  return out;
}

// Forecasts the rest of a trial from the observed look. Unlike the operating characteristics, the
// rates are not fixed: a replicate draws its own from the posterior, so the result reflects how
// uncertain they still are.
Result<BetaBinomialPosteriorPredictiveResult> beta_binomial_forecast(const BetaBinomialDesignSpec& spec,
                                                                     const BetaBinomialObservedData& observed,
                                                                     BetaBinomialDecider& decider) {
  TL_TRY_VOID(validate(spec));
  if (!spec.simulation)
    return validation_error("simulation block is required for beta-binomial posterior predictive forecast");
  const BetaBinomialSimulationConfig& sim = *spec.simulation;
  const std::size_t p = TL_TRY(find_look_checked(spec, observed));
  const BetaBinomialLook& here = spec.looks[p];
  BetaBinomialPosteriorPredictiveResult out;
  out.schema_version = "talvoris_beta_binomial_posterior_predictive_v0";
  out.stability = "research-grade";
  out.design_id = spec.design_id;
  out.current_analysis =
      TL_TRY(build_analysis_result(spec, here, observed, spec.decision_rules.success.treatment_effect_margin));
  out.n_replicates = sim.n_replicates;
  out.seed = sim.seed;
  out.current_total_sample_size = total_size(out.current_analysis.look);
  const Flags now{out.current_analysis.decision.success, out.current_analysis.decision.futility};
  // With 3 looks and p = 2, p + 1 equals the look count and nothing remains to simulate. Past this
  // return at least one later look exists, so the tally below has at least one slot.
  if (now.success || now.futility || p + 1 == spec.looks.size()) {
    immediate_forecast(out, now);
    return out;
  }
  // The posterior at the observed look is the same for every replicate, so it is computed once,
  // outside the loop.
  const auto [ac, bc] = TL_TRY(posterior_from_counts(observed.control_successes, here.n_control,
                                                     spec.control_prior.alpha, spec.control_prior.beta));
  const auto [at, bt] = TL_TRY(posterior_from_counts(observed.treatment_successes, here.n_treatment,
                                                     spec.treatment_prior.alpha, spec.treatment_prior.beta));
  ChaCha12Rng rng(sim.seed);
  Tally t(spec.looks.size() - p - 1);
  for (std::uint64_t r = 0; r < sim.n_replicates; ++r) {
    // One pair of rates is drawn per replicate and held over its remaining looks, which ties those
    // looks together. Drawing afresh at each look would treat them as unrelated.
    const double pc = TL_TRY(sample_beta_probability(ac, bc, rng));
    const double pt = TL_TRY(sample_beta_probability(at, bt, rng));
    // A replicate starts from the observed sizes and counts, because the decider works on
    // cumulative counts.
    std::uint64_t prev_c = here.n_control, prev_t = here.n_treatment;
    std::uint64_t s_c = observed.control_successes, s_t = observed.treatment_successes;
    double size = total_size(spec.looks.back());
    bool stopped = false;
    for (std::size_t j = p + 1; j < spec.looks.size() && !stopped; ++j) {
      const BetaBinomialLook& l = spec.looks[j];
      // An arm that does not grow is skipped without calling the sampler: going from 100 and 100
      // to 100 and 150 draws just 50 treatment outcomes.
      if (l.n_control != prev_c) s_c += TL_TRY(forecast_binomial(rng, l.n_control - prev_c, pc, "control"));
      if (l.n_treatment != prev_t) s_t += TL_TRY(forecast_binomial(rng, l.n_treatment - prev_t, pt, "treatment"));
      if (s_c > l.n_control || s_t > l.n_treatment) {
        // The analysis is called here for its error alone; its value is dropped.
        TL_TRY(build_analysis_result(spec, l, BetaBinomialObservedData{l.id, s_c, s_t},
                                     spec.decision_rules.success.treatment_effect_margin));
      }
      prev_c = l.n_control;
      prev_t = l.n_treatment;
      // Two indices are in play: the decider takes the look's position in the design, j, while the
      // tally counts from the first future look. With p = 1, look 2 goes to slot 0.
      if (t.record(j - p - 1, decider.decide(j, s_c, s_t))) {
        size = total_size(l);
        stopped = true;
      }
    }
    if (!stopped) ++t.n_none;
    t.size_sum += size;
  }
  fill_forecast<BetaBinomialPosteriorPredictiveResult, BetaBinomialPosteriorPredictiveLookSummary>(out, spec, p, t,
                                                                                                   sim.n_replicates);
  return out;
}

Result<NormalNormalOperatingCharacteristicsResult> normal_normal_oc(const NormalNormalDesignSpec& spec) {
  TL_TRY_VOID(validate(spec));
  if (!spec.simulation)
    return validation_error("simulation block is required for normal-normal operating characteristics");
  const NormalNormalSimulationConfig& sim = *spec.simulation;
  // Built after validation, since it is set up from the spec, and shared by the scenarios because
  // the rules do not depend on the true means.
  NormalNormalDecider decider(spec);
  ChaCha12Rng rng(sim.seed);
  NormalNormalOperatingCharacteristicsResult out;
  out.schema_version = "talvoris_normal_normal_operating_characteristics_v0";
  out.stability = "research-grade";
  out.design_id = spec.design_id;
  out.n_replicates = sim.n_replicates;
  out.seed = sim.seed;
  const std::size_t n_looks = spec.looks.size();
  const double sd_c = spec.likelihood.known_sd_control;
  const double sd_t = spec.likelihood.known_sd_treatment;
  for (const NormalNormalScenario& sc : sim.scenarios) {
    // The increments' sums are n * mean + (sd * sqrt n) * z; both factors are fixed per look.
    std::vector<SumDraw> draw_c, draw_t;
    // Reset for each scenario, so the first look's increment is its full size.
    std::uint64_t prev_c = 0, prev_t = 0;
    for (const NormalNormalLook& l : spec.looks) {
      draw_c.push_back(SumDraw::make(l.n_control - prev_c, sc.mean_control, sd_c));
      draw_t.push_back(SumDraw::make(l.n_treatment - prev_t, sc.mean_treatment, sd_t));
      prev_c = l.n_control;
      prev_t = l.n_treatment;
    }
    Tally t(n_looks);
    for (std::uint64_t r = 0; r < sim.n_replicates; ++r) {
      double sum_c = 0.0, sum_t = 0.0;
      double size = total_size(spec.looks.back());
      bool stopped = false;
      for (std::size_t k = 0; k < n_looks && !stopped; ++k) {
        const NormalNormalLook& l = spec.looks[k];
        // The running sums, not the sample means, carry over from look to look, because increments
        // simply add. Control again comes before treatment.
        sum_c += TL_TRY(draw_c[k].draw(rng));
        sum_t += TL_TRY(draw_t[k].draw(rng));
        // decide_sums can fail, unlike the beta-binomial decide, and a failure ends the whole
        // simulation rather than one replicate.
        if (t.record(k, TL_TRY(decider.decide_sums(k, sum_c, sum_t)))) {
          size = total_size(l);
          stopped = true;
        }
      }
      if (!stopped) ++t.n_none;
      t.size_sum += size;
    }
    auto e = scenario_entry<NormalNormalScenarioOperatingCharacteristics, NormalNormalLookOperatingCharacteristics>(
        spec, t, sim.n_replicates);
    e.scenario_id = sc.id;
    e.mean_control = sc.mean_control;
    e.mean_treatment = sc.mean_treatment;
    out.scenarios.push_back(std::move(e));
  }
  return out;
}

Result<NormalNormalPosteriorPredictiveResult> normal_normal_forecast(const NormalNormalDesignSpec& spec,
                                                                     const NormalNormalObservedData& observed) {
  TL_TRY_VOID(validate(spec));
  if (!spec.simulation)
    return validation_error("simulation block is required for normal-normal posterior predictive forecast");
  const NormalNormalSimulationConfig& sim = *spec.simulation;
  const std::size_t p = TL_TRY(find_look_checked(spec, observed));
  const NormalNormalLook& here = spec.looks[p];
  NormalNormalPosteriorPredictiveResult out;
  out.schema_version = "talvoris_normal_normal_posterior_predictive_v0";
  out.stability = "research-grade";
  out.design_id = spec.design_id;
  out.current_analysis = TL_TRY(
      build_normal_normal_analysis_result(spec, here, observed, spec.decision_rules.success.treatment_effect_margin));
  out.n_replicates = sim.n_replicates;
  out.seed = sim.seed;
  out.current_total_sample_size = total_size(out.current_analysis.look);
  const Flags now{out.current_analysis.decision.success, out.current_analysis.decision.futility};
  if (now.success || now.futility || p + 1 == spec.looks.size()) {
    immediate_forecast(out, now);
    return out;
  }
  // The second value is a variance, which is what sample_normal_mean expects below; passing a
  // standard deviation would compile but change the spread.
  const auto [m_c, v_c] =
      TL_TRY(posterior_from_normal_sample_mean(here.n_control, spec.control_prior.mean, spec.control_prior.sd,
                                               spec.likelihood.known_sd_control, observed.control_sample_mean));
  const auto [m_t, v_t] =
      TL_TRY(posterior_from_normal_sample_mean(here.n_treatment, spec.treatment_prior.mean, spec.treatment_prior.sd,
                                               spec.likelihood.known_sd_treatment, observed.treatment_sample_mean));
  NormalNormalDecider decider(spec);
  ChaCha12Rng rng(sim.seed);
  Tally t(spec.looks.size() - p - 1);
  for (std::uint64_t r = 0; r < sim.n_replicates; ++r) {
    // These are the arms' true means for one replicate, drawn from the posterior and kept for its
    // remaining looks.
    const double mu_c = TL_TRY(sample_normal_mean(m_c, v_c, rng));
    const double mu_t = TL_TRY(sample_normal_mean(m_t, v_t, rng));
    // Turns the observed mean back into a sum so that increments can be added: a mean of 1.2 over
    // 50 subjects gives 60.
    double sum_c = observed.control_sample_mean * static_cast<double>(here.n_control);
    double sum_t = observed.treatment_sample_mean * static_cast<double>(here.n_treatment);
    std::uint64_t prev_c = here.n_control, prev_t = here.n_treatment;
    double size = total_size(spec.looks.back());
    bool stopped = false;
    for (std::size_t j = p + 1; j < spec.looks.size() && !stopped; ++j) {
      const NormalNormalLook& l = spec.looks[j];
      // The mean changes with each replicate, so factors set up once as in SumDraw would not fit.
      // An arm that does not grow needs no guard, as a zero increment returns 0 without a draw.
      sum_c += TL_TRY(sample_normal_sum(l.n_control - prev_c, mu_c, spec.likelihood.known_sd_control, rng));
      sum_t += TL_TRY(sample_normal_sum(l.n_treatment - prev_t, mu_t, spec.likelihood.known_sd_treatment, rng));
      prev_c = l.n_control;
      prev_t = l.n_treatment;
      if (t.record(j - p - 1, TL_TRY(decider.decide_sums(j, sum_c, sum_t)))) {
        size = total_size(l);
        stopped = true;
      }
    }
    if (!stopped) ++t.n_none;
    t.size_sum += size;
  }
  fill_forecast<NormalNormalPosteriorPredictiveResult, NormalNormalPosteriorPredictiveLookSummary>(out, spec, p, t,
                                                                                                   sim.n_replicates);
  return out;
}

}  // namespace

Result<BetaBinomialOperatingCharacteristicsResult> beta_binomial_operating_characteristics(
    const BetaBinomialDesignSpec& spec) {
  TL_TRY_VOID(validate(spec));
  // The decider is built after validation and is local to the call, so calls running side by side
  // on the pool do not share one.
  detail::BetaBinomialDecider decider(spec);
  return beta_binomial_oc(spec, decider);
}

Result<NormalNormalOperatingCharacteristicsResult> normal_normal_operating_characteristics(
    const NormalNormalDesignSpec& spec) {
  // normal_normal_oc validates the spec and builds its own decider, so nothing needs to be
  // prepared here.
  return normal_normal_oc(spec);
}

Result<BetaBinomialPosteriorPredictiveResult> beta_binomial_posterior_predictive(
    const BetaBinomialDesignSpec& spec, const BetaBinomialObservedData& observed) {
  // Validation must come before the decider is built from the spec, although
  // beta_binomial_forecast checks the spec again.
  TL_TRY_VOID(validate(spec));
  detail::BetaBinomialDecider decider(spec);
  return beta_binomial_forecast(spec, observed, decider);
}

Result<NormalNormalPosteriorPredictiveResult> normal_normal_posterior_predictive(
    const NormalNormalDesignSpec& spec, const NormalNormalObservedData& observed) {
  return normal_normal_forecast(spec, observed);
}

}  // namespace tl_inference::bayes_design
