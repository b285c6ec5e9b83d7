/*
 * Evaluates drug-effect models at given concentrations or times and scores them against
 * observations. The two direct models are closed formulas: create checks the parameters, predict
 * clamps the concentration and nll adds up one error-model term per observation. The turnover
 * model is an ODE whose rate reads the concentration from a PkPdLink at each time the integrator
 * asks for. Its simulate integrates from one distinct output time to the next and then hands the
 * values back in the caller's order, which lets nll pair them with observations by index.
 */
#include "inference/pk/pd.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "core/checks.hpp"
#include "inference/ode/rk45.hpp"
#include "inference/ode/solve_common.hpp"

namespace tl_inference::pd {

namespace oa = tl_inference::ode_adaptive;
namespace {

// The test is written so that NaN, which fails every comparison, falls to 0 together with the
// negative values.
double clamp_conc(double c) { return c > 0.0 ? c : 0.0; }

// Calls predict with an index, so callers compare lengths first; an empty obs gives 0.
double sum_nll(std::span<const double> obs, const ErrorModel& em, auto&& predict) {
  double sum = 0.0;
  for (std::size_t i = 0; i < obs.size(); ++i) sum += em.observation_nll(obs[i], predict(i));
  return sum;
}

// Adapts the turnover rate to the integrator's rhs interface. It holds references only, so the
// model and the link must outlive the integration.
struct IdrOdeSystem {
  const IndirectResponseModel& model;
  const PkPdLink& link;
  std::size_t ndim() const { return 1; }
  void rhs(double t, std::span<const double> y, std::span<double> dy) const {
    dy[0] = model.rate(link.concentration_at(t), y[0]);
  }
};

// Maps a double to an integer whose order is a total order, NaN included, which std::sort needs
// and plain < cannot give. Negative doubles have the sign bit set and their bits grow with
// magnitude, so the other 63 bits are flipped to reverse them: -0.0 becomes -1 and sorts just
// before +0.0, which is 0.
std::int64_t total_key(double x) {
  std::int64_t i;
  std::memcpy(&i, &x, sizeof i);
  return i < 0 ? i ^ INT64_MAX : i;
}

}  // namespace

tl_core::Result<EmaxModel> EmaxModel::create(double e0, double emax, double ec50) {
  TL_TRY_VOID(tl_core::check_positive_finite({}, "EC50", ec50));
  EmaxModel m;
  m.e0_ = e0;
  m.emax_ = emax;
  m.ec50_ = ec50;
  return m;
}

double EmaxModel::predict(double c) const {
  const double cc = clamp_conc(c);
  // ec50_ is positive, so the denominator is not zero even at cc = 0. With e0 10, emax 50, ec50 2
  // and c 6 this gives 10 + 300 / 8 = 47.5.
  return e0_ + (emax_ * cc) / (ec50_ + cc);
}

tl_core::Result<double> EmaxModel::nll(std::span<const double> conc, std::span<const double> obs,
                                       const ErrorModel& em) const {
  if (conc.size() != obs.size()) return tl_core::validation_error("conc.len() != obs.len()");
  // Without this check a NaN concentration would be scored as 0, because predict clamps it.
  TL_TRY_VOID(tl_core::check_finite({}, "conc", conc));
  TL_TRY_VOID(tl_core::check_finite({}, "obs", obs));
  return sum_nll(obs, em, [&](std::size_t i) { return predict(conc[i]); });
}

tl_core::Result<SigmoidEmaxModel> SigmoidEmaxModel::create(double e0, double emax, double ec50, double gamma) {
  TL_TRY_VOID(tl_core::check_positive_finite({}, "EC50", ec50));
  TL_TRY_VOID(tl_core::check_positive_finite({}, "gamma", gamma));
  SigmoidEmaxModel m;
  m.e0_ = e0;
  m.emax_ = emax;
  m.ec50_ = ec50;
  m.gamma_ = gamma;
  return m;
}

// ec50_pow must come from this model's own ec50_pow(), since p is raised to the same gamma_. At c
// = 0, p is 0 because gamma is positive, and the result is e0_.
double SigmoidEmaxModel::predict_with(double c, double ec50_pow) const {
  const double p = std::pow(clamp_conc(c), gamma_);
  return e0_ + (emax_ * p) / (ec50_pow + p);
}

tl_core::Result<double> SigmoidEmaxModel::nll(std::span<const double> conc, std::span<const double> obs,
                                              const ErrorModel& em) const {
  if (conc.size() != obs.size()) return tl_core::validation_error("conc.len() != obs.len()");
  const double ep = ec50_pow();
  return sum_nll(obs, em, [&](std::size_t i) { return predict_with(conc[i], ep); });
}

tl_core::Result<IdrType> parse_idr_type(std::string_view text) {
  std::string s = pk::ascii_lower(text);
  // Runs after lowercasing, so "Type-II" matches "type_ii"; "type-2" becomes "type_2", which no
  // branch accepts.
  std::replace(s.begin(), s.end(), '-', '_');
  if (s == "inhibit_production" || s == "type1" || s == "type_i") return IdrType::InhibitProduction;
  if (s == "inhibit_loss" || s == "type2" || s == "type_ii") return IdrType::InhibitLoss;
  if (s == "stimulate_production" || s == "type3" || s == "type_iii") return IdrType::StimulateProduction;
  if (s == "stimulate_loss" || s == "type4" || s == "type_iv") return IdrType::StimulateLoss;
  return tl_core::validation_error(
      "idr_type must be 'inhibit_production', 'inhibit_loss', 'stimulate_production', or 'stimulate_loss'");
}

// Keeps the points in the order given. concentration_at searches by halving, so the profile times
// must already be ascending.
PkPdLink PkPdLink::from_pairs(std::span<const std::pair<double, double>> profile) {
  PkPdLink l;
  l.times.reserve(profile.size());
  l.conc.reserve(profile.size());
  for (const auto& [t, c] : profile) {
    l.times.push_back(t);
    l.conc.push_back(c);
  }
  return l;
}

double PkPdLink::concentration_at(double t) const {
  const std::size_t n = times.size();
  if (n == 0) return 0.0;
  // These two returns hold the end values outside the profile and also settle a one-point profile,
  // so the search below starts with two different ends.
  if (t <= times[0]) return conc[0];
  if (t >= times[n - 1]) return conc[n - 1];
  std::size_t lo = 0, hi = n - 1;  // times[lo] < t < times[hi]
  while (hi - lo > 1) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (times[mid] == t) return conc[mid];
    if (times[mid] < t) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  // lo and hi are now neighbours with t strictly between them, so the divisor is positive. For
  // points (0, 0) and (2, 10), t = 0.5 gives 0 + 0.25 * 10 = 2.5.
  return conc[lo] + (t - times[lo]) / (times[hi] - times[lo]) * (conc[hi] - conc[lo]);
}

tl_core::Result<IndirectResponseModel> IndirectResponseModel::create(IdrType type, double kin, double kout,
                                                                     double max_effect, double c50) {
  TL_TRY_VOID(tl_core::check_positive_finite({}, "kin", kin));
  TL_TRY_VOID(tl_core::check_positive_finite({}, "kout", kout));
  TL_TRY_VOID(tl_core::check_positive_finite({}, "C50", c50));
  TL_TRY_VOID(tl_core::check_positive_finite({}, "max_effect", max_effect));
  const bool inhibition = type == IdrType::InhibitProduction || type == IdrType::InhibitLoss;
  // Above 1, the factor 1 - h in rate could turn negative: max_effect 1.5 at nine times C50 gives
  // h = 1.35 and a factor of -0.35.
  if (inhibition && max_effect > 1.0) {
    return tl_core::validation_error("Imax must be in (0, 1] for inhibition models");
  }
  IndirectResponseModel m;
  m.type_ = type;
  m.kin_ = kin;
  m.kout_ = kout;
  m.max_effect_ = max_effect;
  m.c50_ = c50;
  return m;
}

double IndirectResponseModel::rate(double c, double r) const {
  const double cc = clamp_conc(c);
  // Saturating effect: 0 without drug, half of max_effect_ at cc = c50_, and approaching
  // max_effect_ as cc grows.
  const double h = (cc * max_effect_) / (cc + c50_);
  switch (type_) {
    case IdrType::InhibitProduction:
      return kin_ * (1.0 - h) - r * kout_;
    case IdrType::InhibitLoss:
      return kin_ - r * ((1.0 - h) * kout_);
    case IdrType::StimulateProduction:
      return kin_ * (1.0 + h) - r * kout_;
    case IdrType::StimulateLoss:
      // Leaves the switch for the final return, so the function returns a value on every path.
      break;
  }
  return kin_ - r * ((1.0 + h) * kout_);
}

tl_core::Result<std::vector<double>> IndirectResponseModel::simulate(
    std::span<const std::pair<double, double>> profile, std::span<const double> output_times, std::optional<double> r0,
    std::optional<ode_adaptive::OdeOptions> options) const {
  if (profile.empty()) return tl_core::validation_error("conc_profile must be non-empty");
  if (output_times.empty()) return std::vector<double>{};
  // The default start is the drug-free steady state: with h = 0, kin_ - r * kout_ is zero at r =
  // kin_ / kout_.
  const double start = r0.value_or(kin_ / kout_);
  const oa::OdeOptions opts = options.value_or(oa::OdeOptions{});
  const PkPdLink link = PkPdLink::from_pairs(profile);
  // The start value applies at the first profile time, not at time 0.
  const double t0 = profile[0].first;

  // Each output time is a segment end: the distinct times in ascending order.
  std::vector<double> grid(output_times.begin(), output_times.end());
  // Sorting and removing duplicates use the same key, so equal times end up adjacent. Output times
  // {4, 1, 4} become the grid {1, 4}.
  std::sort(grid.begin(), grid.end(), [](double a, double b) { return total_key(a) < total_key(b); });
  grid.erase(std::unique(grid.begin(), grid.end(), [](double a, double b) { return total_key(a) == total_key(b); }),
             grid.end());
  // The last time (NaN sorts last unless its sign bit is set: any NaN is refused by the check).
  const bool any_nan = std::any_of(grid.begin(), grid.end(), [](double t) { return std::isnan(t); });
  const double t1 = any_nan ? std::nan("") : grid.back();
  const double y0[1] = {start};
  TL_TRY_VOID(oa::detail::check_solve_args("rk45", 1, y0, t0, t1, opts, false));

  const IdrOdeSystem sys{*this, link};
  // Prefilled with the start value, which is what output times at or before t0 keep because the
  // loop skips them.
  std::vector<double> at(grid.size(), start);
  double t_prev = t0, r = start;
  // The segments share one work area; only each segment's end point is recorded. The checks
  // above cover every segment: its ends are finite and ordered.
  oa::OdeOptions seg_opts = opts;
  seg_opts.dense_output = false;
  oa::Rk45Work work(1);
  ode::OdeSolution seg;
  for (std::size_t k = 0; k < grid.size(); ++k) {
    if (!(grid[k] > t_prev)) continue;  // at or before t0 (or the previous end): R unchanged
    const double y[1] = {r};
    // The solution object is reused, so it is emptied first; back() below is then the state at
    // this segment's end, which starts the next segment.
    seg.t.clear();
    seg.y.clear();
    TL_TRY_VOID(oa::detail::rk45_run(sys, y, t_prev, grid[k], seg_opts, seg, work));
    r = seg.y.back()[0];
    t_prev = grid[k];
    at[k] = r;
  }
  std::vector<double> out(output_times.size());
  for (std::size_t i = 0; i < output_times.size(); ++i) {
    // The search must use the ordering the grid was sorted by. Each output time has an entry with
    // the same key, so this finds it exactly, restoring the caller's order and repeats: {4, 1, 4}
    // reads grid entries 1, 0, 1.
    const auto it = std::lower_bound(grid.begin(), grid.end(), output_times[i],
                                     [](double a, double b) { return total_key(a) < total_key(b); });
    out[i] = at[static_cast<std::size_t>(it - grid.begin())];
  }
  return out;
}

tl_core::Result<double> IndirectResponseModel::nll(std::span<const std::pair<double, double>> profile,
                                                   std::span<const double> obs_times,
                                                   std::span<const double> obs_values, const ErrorModel& em,
                                                   std::optional<double> r0) const {
  if (obs_times.size() != obs_values.size()) return tl_core::validation_error("obs_times.len() != obs_values.len()");
  // Integrates with the default solver options; a failure there is returned instead of a score.
  const std::vector<double> pred = TL_TRY(simulate(profile, obs_times, r0));
  return sum_nll(obs_values, em, [&](std::size_t i) { return pred[i]; });
}

}  // namespace tl_inference::pd
