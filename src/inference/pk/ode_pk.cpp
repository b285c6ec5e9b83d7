/*
 * Simulates doses through an ODE system and reads one state at the requested times.
 * OdePkSolver::solve checks the input and dispatches on the system type to solve_system, which
 * turns doses into timed events, merges them with the observation times into a grid and integrates
 * from point to point, changing the state or the infusion rates only between segments. ode_pk_nll
 * scores the outcome against measurements with a Gaussian error. build_ode_system and the parsers
 * produce the systems, routes and solver types from text and numbers. A failure at any stage is
 * returned as an error, without partial results.
 */
#include "inference/pk/ode_pk.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <type_traits>

#include "core/checks.hpp"
#include "inference/ode/esdirk4.hpp"
#include "inference/ode/lsoda.hpp"
#include "inference/ode/options.hpp"
#include "inference/ode/rk45.hpp"
#include "inference/ode/solve_common.hpp"
#include "inference/pk/error_model.hpp"

namespace tl_inference::ode_pk {

namespace oa = tl_inference::ode_adaptive;

namespace {

// IEEE total order (as the sorts of the schedule and the grid use it).
std::int64_t total_key(double x) {
  // The bits of non-negative doubles already sort as integers; for negative ones the xor reverses
  // the magnitude order. So -0.0 maps to -1 and sorts before 0.0, and NaN gets a fixed place,
  // where a plain < would break the ordering that std::sort requires.
  std::int64_t i;
  std::memcpy(&i, &x, sizeof i);
  return i < 0 ? i ^ INT64_MAX : i;
}
bool total_less(double a, double b) { return total_key(a) < total_key(b); }

// Truncation toward zero; negative values and NaN give 0; saturates above.
std::size_t to_count(double x) {
  if (!(x > 0.0)) return 0;
  // Converting a double beyond the integer range is undefined, so large values are caught before
  // the cast. 2.9 becomes 2.
  if (x >= 18446744073709551615.0) return std::numeric_limits<std::size_t>::max();
  return static_cast<std::size_t>(x);
}

struct ScheduleEntry {
  enum Kind : std::uint8_t { Bolus, InfusionStart, InfusionStop } kind;
  double time;
  double amount;         // Bolus
  // An index and not a pointer, because the vector of infusions still grows while entries are
  // created.
  std::size_t infusion;  // InfusionStart / InfusionStop
};

// A constant input into one compartment while active. The schedule's start and stop entries toggle
// the flag; the rate never changes.
struct Infusion {
  double rate;
  std::size_t compartment;
  bool active = false;
};

// One integration from t0 to t1 with the chosen solver, y replaced by the end state. The rk45
// path keeps its work vectors across the segments of a solve (a schedule of many doses and
// observations is many short segments).
struct Integrator {
  OdeSolverType solver;
  oa::OdeOptions opts;
  oa::Rk45Work rk45_work;
  ode::OdeSolution out;

  template <class S>
  tl_core::Status operator()(const S& sys, std::vector<double>& y, double t0, double t1) {
    out.t.clear();
    out.y.clear();
    if (solver == OdeSolverType::Rk45) {
      // rk45_run is called directly so that rk45_work can be reused, so the arguments are checked
      // here. The check comes before the zero-length return, so bad arguments are reported for an
      // empty segment too.
      TL_TRY_VOID(oa::detail::check_solve_args("rk45", sys.ndim(), y, t0, t1, opts, false));
      if (t1 - t0 == 0.0) return {};
      TL_TRY_VOID(oa::detail::rk45_run(sys, std::span<const double>(y), t0, t1, opts, out, rk45_work));
    } else {
      out = TL_TRY(solver == OdeSolverType::Esdirk4 ? oa::esdirk4(sys, y, t0, t1, opts)
                                                    : oa::lsoda(sys, y, t0, t1, opts));
    }
    // Reached only after a successful run, so a failed segment leaves y at its start state.
    y.assign(out.y.back().begin(), out.y.back().end());
    return {};
  }
};

// Relies on the checks in solve: d and o lie below ndim() and there is at least one observation,
// since the peak search reads element 0 unconditionally.
template <class S>
tl_core::Result<OdePkResult> solve_system(const OdePkSolver& solver, const S& sys, std::span<const DoseEvent> doses,
                                          std::span<const double> obs_times, std::size_t d, std::size_t o) {
  const std::size_t n = sys.ndim();
  const std::size_t n_obs = obs_times.size();

  // Sorts indices instead of times so that results can be written back to the caller's positions:
  // times {4, 1, 2} give the order {1, 2, 0}.
  std::vector<std::size_t> order(n_obs);
  for (std::size_t i = 0; i < n_obs; ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return total_less(obs_times[a], obs_times[b]); });

  std::vector<ScheduleEntry> schedule;
  std::vector<Infusion> infusions;
  schedule.reserve(2 * doses.size());
  for (const DoseEvent& dose : doses) {
    switch (dose.route.kind) {
      case dosing::DoseRouteKind::IvBolus:
        schedule.push_back({ScheduleEntry::Bolus, dose.time, dose.amount, 0});
        break;
      case dosing::DoseRouteKind::Oral:
        // An oral dose enters as a bolus of the bioavailable amount, 80 for 100 at 0.8. Any
        // absorption delay has to come from the system itself.
        schedule.push_back({ScheduleEntry::Bolus, dose.time, dose.route.value * dose.amount, 0});
        break;
      case dosing::DoseRouteKind::Infusion: {
        const std::size_t k = infusions.size();
        // A dose of 100 over 2 time units becomes a rate of 50, stopped 2 units after its start.
        // solve has ensured a positive duration, so the division is defined.
        infusions.push_back({dose.amount / dose.route.value, d});
        schedule.push_back({ScheduleEntry::InfusionStart, dose.time, 0.0, k});
        schedule.push_back({ScheduleEntry::InfusionStop, dose.time + dose.route.value, 0.0, k});
        break;
      }
    }
  }
  // The stable sort keeps entries with equal times in dose order, with an infusion's start ahead
  // of its own stop.
  std::stable_sort(schedule.begin(), schedule.end(),
                   [](const ScheduleEntry& a, const ScheduleEntry& b) { return total_less(a.time, b.time); });

  std::vector<double> grid;
  grid.reserve(1 + schedule.size() + n_obs);
  // Integration starts from a zero state at time 0. An observation before 0 sorts ahead of this
  // point, triggers no integration and records that zero state.
  grid.push_back(0.0);
  for (const auto& e : schedule) grid.push_back(e.time);
  for (double t : obs_times) grid.push_back(t);
  std::sort(grid.begin(), grid.end(), total_less);
  std::size_t kept = 1;
  for (std::size_t i = 1; i < grid.size(); ++i) {
    // Drops points that lie within 1e-15 of the last one kept. The negated test keeps a NaN,
    // because every comparison with it is false; the loop below then passes it on to the
    // integrator.
    if (!(grid[i] - grid[kept - 1] < 1e-15)) grid[kept++] = grid[i];
  }
  grid.resize(kept);

  Integrator integrate{solver.solver, {}, oa::Rk45Work(n), {}};
  oa::OdeOptions& opts = integrate.opts;
  opts.rtol = solver.rtol;
  opts.atol = solver.atol;
  opts.h0 = solver.h0;
  opts.h_min = 1e-14;
  opts.h_max = std::numeric_limits<double>::infinity();
  opts.max_steps = solver.max_steps;
  // Only each segment's last state is kept, which does not depend on the recording.
  opts.dense_output = false;

  std::vector<double> y(n, 0.0), rates(n, 0.0);
  OdePkResult res;
  res.concentrations.assign(n_obs, 0.0);
  res.states.assign(n_obs, std::vector<double>(n, 0.0));
  double t_prev = 0.0;
  std::size_t next_event = 0, next_obs = 0;
  for (double tk : grid) {
    // A NaN time reaches the integrator, which refuses it, instead of never being recorded.
    if (tk > t_prev + 1e-15 || std::isnan(tk)) {
      // Rates are rebuilt from the active flags for each segment, so overlapping infusions add up:
      // 50 and 20 together feed 70 into the compartment.
      std::fill(rates.begin(), rates.end(), 0.0);
      for (const Infusion& inf : infusions) {
        if (inf.active) rates[inf.compartment] += inf.rate;
      }
      const bool infusing =
          std::any_of(rates.begin(), rates.end(), [](double r) { return r != 0.0 && !std::isnan(r); });
      // Rates are constant within a segment because each start and stop is a grid point. Without
      // an active infusion the bare system is integrated.
      TL_TRY_VOID(infusing ? integrate(InfusionWrapper<S>{sys, rates}, y, t_prev, tk) : integrate(sys, y, t_prev, tk));
      t_prev = tk;
    }
    // Events are applied after integrating up to tk and before the observations there, so an
    // observation at a dose time already includes a bolus. The tolerance equals the one used for
    // merging grid points, so an event whose own point was dropped is still applied.
    while (next_event < schedule.size() && schedule[next_event].time <= tk + 1e-15) {
      const ScheduleEntry& e = schedule[next_event++];
      if (e.kind == ScheduleEntry::Bolus) {
        y[d] += e.amount;
      } else {
        // Takes effect from the next segment on; the one that ended at tk ran with the earlier
        // rates.
        infusions[e.infusion].active = e.kind == ScheduleEntry::InfusionStart;
      }
    }
    // Several observations can share one grid point, duplicates included; each gets its own copy
    // of the state.
    while (next_obs < n_obs && obs_times[order[next_obs]] <= tk + 1e-15) {
      const std::size_t i = order[next_obs++];
      res.concentrations[i] = y[o];
      res.states[i] = y;
    }
  }

  // Area by the trapezoid over the observations in time order; the peak in the caller's order.
  double auc = 0.0;
  // Covers only the span between the first and last observation. Times 0 and 2 with values 10 and
  // 6 give 2 * 8 = 16; a single observation gives 0.
  for (std::size_t k = 1; k < n_obs; ++k) {
    const std::size_t a = order[k - 1], b = order[k];
    auc += (obs_times[b] - obs_times[a]) * ((res.concentrations[a] + res.concentrations[b]) * 0.5);
  }
  res.auc = auc;
  res.cmax = res.concentrations[0];
  res.tmax = obs_times[0];
  for (std::size_t i = 1; i < n_obs; ++i) {
    // The strict comparison keeps the first of equal peaks, which also fixes tmax.
    if (res.concentrations[i] > res.cmax) {
      res.cmax = res.concentrations[i];
      res.tmax = obs_times[i];
    }
  }
  res.times.assign(obs_times.begin(), obs_times.end());
  return res;
}

// The transit system with its rate constants divided out once per solve (the same values the
// right-hand side would compute on every call).
struct TransitKernel {
  // States 0 to n_transit - 1 form the transit chain, state n_transit is central, and a second
  // compartment follows it when n_cpt is 2.
  std::size_t n_transit, n_cpt;
  double ktr, k10, k12, k21;

  // transit_1cpt supplies q = v2 = 0, which makes k21 0 / 0, a NaN. That does no harm, as rhs
  // returns before reading k21 when n_cpt is 1.
  explicit TransitKernel(const ParameterizedTransitOde& s)
      : n_transit(s.n_transit), n_cpt(s.n_cpt), ktr(s.ktr), k10(s.cl / s.v1), k12(s.q / s.v1), k21(s.q / s.v2) {}
  std::size_t ndim() const { return n_transit + n_cpt; }
  void rhs(double, std::span<const double> y, std::span<double> dy) const {
    const std::size_t n = n_transit;
    double input = 0.0;
    // Each chain state drains at ktr into the next, and the last one feeds the central state. With
    // no chain the input stays 0 and a dose into state 0 lands directly in the central state.
    if (n > 0) {
      dy[0] = y[0] * (-ktr);
      for (std::size_t i = 1; i < n; ++i) dy[i] = ktr * (y[i - 1] - y[i]);
      input = ktr * y[n - 1];
    }
    // The return is needed because y[n + 1] does not exist in a one-compartment system.
    if (n_cpt == 1) {
      dy[n] = input - k10 * y[n];
      return;
    }
    // What leaves through k12 appears in dy[n + 1] and what returns through k21 is taken from it,
    // so the exchange conserves the total and only k10 removes amount.
    dy[n] = ((input - k10 * y[n]) - k12 * y[n]) + k21 * y[n + 1];
    dy[n + 1] = k12 * y[n] - k21 * y[n + 1];
  }
};

std::size_t system_ndim(const OdePkSystem& s) {
  return std::visit([](const auto& sys) { return sys.ndim(); }, s);
}

}  // namespace

std::size_t OdePkModel::ndim() const { return system_ndim(system); }

// Checks the whole text against a fixed grammar before strtod runs, since strtod alone would also
// accept leading blanks, hexadecimal and trailing characters. ".5", "5." and "1e-3" pass; ".",
// "1e" and "0x10" fail. Signed inf and nan are accepted, so callers needing a finite value must
// check it. out is untouched on failure.
bool parse_decimal(std::string_view s, double& out) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  const std::string word = tl_inference::pk::ascii_lower(s.substr(i));
  bool ok = false;
  if (word == "inf" || word == "infinity" || word == "nan") {
    ok = true;
  } else {
    std::size_t digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
    if (i < s.size() && s[i] == '.') {
      ++i;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
    }
    ok = digits > 0;
    if (ok && i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
      ++i;
      if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
      std::size_t exp_digits = 0;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++exp_digits;
      ok = exp_digits > 0;
    }
    ok = ok && i == s.size();
  }
  if (!ok) return false;
  // strtod needs a terminated string, which a string_view does not guarantee.
  const std::string text(s);
  out = std::strtod(text.c_str(), nullptr);
  return true;
}

tl_core::Result<OdePkModel> build_ode_system(std::string_view model_type, std::span<const double> p) {
  // Has to run before any p[i] is read, because indexing a span is unchecked; transit_count reads
  // p[0] and therefore comes second in each branch.
  const auto need = [&](std::size_t n, const char* message) -> tl_core::Status {
    if (p.size() != n) return tl_core::validation_error(message);
    return {};
  };
  const auto transit_count = [&]() -> tl_core::Result<std::size_t> {
    // Fractions are cut off, so 2.7 gives 2 transit states; negative values and NaN give none.
    const std::size_t n = to_count(p[0]);
    if (n > kMaxTransit) return tl_core::validation_error("n_transit must be <= 1000");
    return n;
  };
  if (model_type == "transit_1cpt") {
    TL_TRY_VOID(need(4, "transit_1cpt needs 4 params: [n_transit, ktr, cl, v1]"));
    const std::size_t nt = TL_TRY(transit_count());
    // State nt is the central one, right behind the chain; with nt = 0 it coincides with state 0.
    return OdePkModel{ParameterizedTransitOde{nt, 1, p[1], p[2], p[3], 0.0, 0.0}, 0, nt};
  }
  if (model_type == "transit_2cpt") {
    TL_TRY_VOID(need(6, "transit_2cpt needs 6 params: [n_transit, ktr, cl, v1, q, v2]"));
    const std::size_t nt = TL_TRY(transit_count());
    return OdePkModel{ParameterizedTransitOde{nt, 2, p[1], p[2], p[3], p[4], p[5]}, 0, nt};
  }
  if (model_type == "mm_1cpt") {
    TL_TRY_VOID(need(3, "mm_1cpt needs 3 params: [vmax, km, v1]"));
    return OdePkModel{MichaelisMentenPkOde{1, p[0], p[1], p[2], 0.0, 0.0}, 0, 0};
  }
  if (model_type == "mm_2cpt") {
    TL_TRY_VOID(need(5, "mm_2cpt needs 5 params: [vmax, km, v1, q, v2]"));
    return OdePkModel{MichaelisMentenPkOde{2, p[0], p[1], p[2], p[3], p[4]}, 0, 0};
  }
  if (model_type == "tmdd") {
    TL_TRY_VOID(need(7, "tmdd needs 7 params: [kon, koff, kel, ksyn, kdeg, kint, v]"));
    return OdePkModel{TmddOde{p[0], p[1], p[2], p[3], p[4], p[5], p[6]}, 0, 0};
  }
  return tl_core::validation_error(
      "model_type must be 'transit_1cpt', 'transit_2cpt', 'mm_1cpt', 'mm_2cpt', or 'tmdd', got '" +
      std::string(model_type) + "'");
}

// Matching ignores case, while errors quote the text as the caller wrote it. "oral_f0.8" gives a
// bioavailability of 0.8 and "infusion_1.5h" a duration of 1.5. Ranges are not checked here; solve
// refuses a duration that is not positive and finite.
tl_core::Result<DoseRoute> parse_dose_route_ode(std::string_view route) {
  const std::string r = tl_inference::pk::ascii_lower(route);
  if (r == "iv" || r == "iv_bolus") return DoseRoute::iv_bolus();
  if (r == "oral") return DoseRoute::oral(1.0);
  if (r.starts_with("oral_f")) {
    double f = 0.0;
    if (!parse_decimal(std::string_view(r).substr(6), f)) {
      return tl_core::validation_error("invalid oral bioavailability: " + std::string(route));
    }
    return DoseRoute::oral(f);
  }
  if (r.starts_with("infusion_")) {
    // 9 is the length of "infusion_". The h suffix is optional, so "infusion_2" and "infusion_2h"
    // mean the same.
    std::string_view rest = std::string_view(r).substr(9);
    while (!rest.empty() && rest.back() == 'h') rest.remove_suffix(1);
    double dur = 0.0;
    if (!parse_decimal(rest, dur)) return tl_core::validation_error("invalid infusion duration: " + std::string(route));
    return DoseRoute::infusion(dur);
  }
  return tl_core::validation_error("dose_route must be 'iv', 'oral', 'oral_f0.8', or 'infusion_1h', got '" +
                                   std::string(route) + "'");
}

tl_core::Result<OdeSolverType> parse_ode_solver_type(std::string_view solver) {
  const std::string s = tl_inference::pk::ascii_lower(solver);
  if (s == "rk45") return OdeSolverType::Rk45;
  if (s == "esdirk4") return OdeSolverType::Esdirk4;
  if (s == "lsoda") return OdeSolverType::Lsoda;
  return tl_core::validation_error("solver must be 'rk45', 'esdirk4', or 'lsoda'");
}

tl_core::Result<OdePkResult> OdePkSolver::solve(std::span<const DoseEvent> doses, std::span<const double> obs_times,
                                                std::size_t d, std::size_t o) const {
  if (doses.empty()) return tl_core::validation_error("ode_pk: doses must be non-empty");
  if (obs_times.empty()) return tl_core::validation_error("ode_pk: obs_times must be non-empty");
  const std::size_t n = system_ndim(system);
  // d and o index the state vector directly in solve_system, so both are checked against the
  // system's size first.
  if (d >= n) {
    return tl_core::validation_error("ode_pk: dose_compartment=" + std::to_string(d) + " >= ndim=" + std::to_string(n));
  }
  if (o >= n) {
    return tl_core::validation_error("ode_pk: obs_compartment=" + std::to_string(o) + " >= ndim=" + std::to_string(n));
  }
  // Doses the schedule cannot represent are refused rather than moved or run backwards.
  for (std::size_t i = 0; i < doses.size(); ++i) {
    const DoseEvent& e = doses[i];
    const std::string at = "ode_pk: dose " + std::to_string(i) + ": ";
    TL_TRY_VOID(tl_core::check_nonnegative_finite({}, at + "time", e.time));
    TL_TRY_VOID(tl_core::check_positive_finite({}, at + "amount", e.amount));
    if (e.route.kind == dosing::DoseRouteKind::Infusion) {
      TL_TRY_VOID(tl_core::check_positive_finite({}, at + "infusion duration", e.route.value));
    }
  }
  return std::visit(
      [&](const auto& sys) {
        // The branch is resolved at compile time, so solve_system is instantiated with
        // TransitKernel for the transit system and with the system's own type otherwise.
        if constexpr (std::is_same_v<std::decay_t<decltype(sys)>, ParameterizedTransitOde>) {
          return solve_system(*this, TransitKernel(sys), doses, obs_times, d, o);
        } else {
          return solve_system(*this, sys, doses, obs_times, d, o);
        }
      },
      system);
}

tl_core::Result<double> ode_pk_nll(const OdePkSolver& solver, std::span<const DoseEvent> doses,
                                   std::span<const double> obs_times, std::span<const double> obs_values, double sigma,
                                   std::size_t d, std::size_t o) {
  // The residual loop indexes the concentrations by position in obs_values, so the lengths must
  // match.
  if (obs_times.size() != obs_values.size()) {
    return tl_core::validation_error("ode_pk_nll: obs_times.len()=" + std::to_string(obs_times.size()) +
                                     " != obs_values.len()=" + std::to_string(obs_values.size()));
  }
  TL_TRY_VOID(tl_core::check_positive_finite("ode_pk_nll", "sigma", sigma));
  TL_TRY_VOID(tl_core::check_finite("ode_pk_nll", "obs_times", obs_times));
  TL_TRY_VOID(tl_core::check_finite("ode_pk_nll", "obs_values", obs_values));
  const OdePkResult r = TL_TRY(solver.solve(doses, obs_times, d, o));
  double ss = 0.0;
  for (std::size_t i = 0; i < obs_values.size(); ++i) {
    const double e = obs_values[i] - r.concentrations[i];
    ss += e * e;
  }
  const double n = static_cast<double>(obs_values.size());
  // Includes the Gaussian normalising constant, unlike ObservationRule::term. For sigma = 1 and
  // residuals 1 and 2, ss is 5 and the result is about 1.838 + 2.5 = 4.338.
  return n * 0.5 * std::log(sigma * sigma * 6.283185307179586) + (ss * 0.5) / (sigma * sigma);
}

}  // namespace tl_inference::ode_pk
