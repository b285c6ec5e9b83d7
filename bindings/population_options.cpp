/*
 * Turns the nested Python lists and dicts of the population estimators' optional inputs into the
 * engine's typed specs: covariates, occasion settings, random-effect transforms and dosing
 * regimens. Each parser walks its input in order, tests that a required key is present before
 * reading it, and throws at the first thing it cannot accept, so a caller gets a complete value or
 * an exception. Lengths are checked against the subject count or the model dimension. Option names
 * are lower-cased before they are compared, but the model name passed to parse_regimens is not.
 */
#include "population_options.hpp"

#include <string>
#include <utility>

#include "dispatch.hpp"
#include "helpers/convert.hpp"
#include "inference/pk/error_model.hpp"

namespace tl_py {

namespace foce = tl_inference::foce;
namespace dosing = tl_inference::dosing;

namespace {

// Declared noreturn so that functions with a return value, such as point_of, may end in a refusal
// without a dummy return.
[[noreturn]] void refuse(const std::string& msg) { throw py::value_error(msg); }

std::string num(std::size_t v) { return std::to_string(v); }

// The items of the outer list argument.
py::object items_of(py::handle list, const char* name) { return arg_fast_seq(list, name); }

template <class F>
void for_each_item(const py::object& fast, F&& f) {
  // The PySequence_Fast macros need a list or tuple, which arg_fast_seq is relied on to supply.
  // The size is read again on every pass, so a list that shrinks while an item is converted is not
  // read past its end.
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(fast.ptr()); ++i) {
    // GET_ITEM gives a borrowed reference; taking a counted one keeps the item alive while f runs,
    // since converting values can call back into Python code.
    const py::object item = py::reinterpret_borrow<py::object>(PySequence_Fast_GET_ITEM(fast.ptr(), i));
    f(item);
  }
}

std::size_t list_size(const py::object& fast) { return static_cast<std::size_t>(PySequence_Fast_GET_SIZE(fast.ptr())); }

// The relationship of a covariate dict; `what` names the kind in the unknown-name message.
// Only "power" acts in the population estimators, so the other known names are refused.
foce::CovariateRelationship relationship_of(const py::dict& d, const std::string& unknown_head) {
  const std::string name = tl_inference::pk::ascii_lower(arg_str(d["relationship"], "relationship"));
  if (name == "power") {
    // A missing exponent means 0.75. Only absence selects the default: a key that is present is
    // passed to arg_f64 whatever it holds.
    const double e = d.contains("exponent") ? arg_f64(d["exponent"], "exponent") : 0.75;
    return foce::CovariateRelationship::power(e);
  }
  if (name == "exponential" || name == "proportional" || name == "categorical") {
    refuse("covariate relationship '" + name + "' is not supported by the population estimators; use 'power'");
  }
  refuse(unknown_head + " '" + name + "'. Use 'power', 'exponential', 'proportional', or 'categorical'.");
}

// Takes a two-element tuple or a dict with both keys. A list such as [0.0, 70.0] or a
// three-element tuple matches neither test and falls to the final refusal.
foce::TrajectoryPoint point_of(py::handle p) {
  if (py::isinstance<py::tuple>(p) && py::len(p) == 2) {
    const py::tuple t = py::reinterpret_borrow<py::tuple>(p);
    return {arg_f64(t[0], "time"), arg_f64(t[1], "value")};
  }
  if (py::isinstance<py::dict>(p)) {
    const py::dict d = py::reinterpret_borrow<py::dict>(p);
    if (!d.contains("time")) refuse("trajectory point missing 'time'");
    if (!d.contains("value")) refuse("trajectory point missing 'value'");
    return {arg_f64(d["time"], "time"), arg_f64(d["value"], "value")};
  }
  refuse("trajectory point must be (time, value) tuple or {'time':..., 'value':...}");
}

}  // namespace

// Gives one spec per dict, in list order, each with one value per subject: three values for four
// subjects are refused.
std::vector<foce::CovariateSpec> parse_covariates(py::handle list, std::size_t n_subjects) {
  std::vector<foce::CovariateSpec> out;
  for_each_item(items_of(list, "covariates"), [&](const py::object& item) {
    if (!py::isinstance<py::dict>(item)) refuse("each covariate must be a dict");
    const py::dict d = py::reinterpret_borrow<py::dict>(item);
    foce::CovariateSpec c;
    // The presence test comes before the read because indexing a py::dict with a missing key
    // raises KeyError, not the ValueError text given here.
    if (!d.contains("param_idx")) refuse("covariate dict missing 'param_idx'");
    c.param_idx = static_cast<std::size_t>(arg_u64(d["param_idx"], "param_idx"));
    if (!d.contains("values")) refuse("covariate dict missing 'values'");
    c.values = arg_f64_seq(d["values"], "values");
    if (c.values.size() != n_subjects) {
      refuse("covariate values length (" + num(c.values.size()) + ") != n_subjects (" + num(n_subjects) + ")");
    }
    if (!d.contains("reference")) refuse("covariate dict missing 'reference'");
    c.reference = arg_f64(d["reference"], "reference");
    if (!d.contains("relationship")) refuse("covariate dict missing 'relationship'");
    c.relationship = relationship_of(d, "Unknown covariate relationship");
    out.push_back(std::move(c));
  });
  return out;
}

std::vector<foce::TimeVaryingCovariateSpec> parse_time_varying_covariates(py::handle list, std::size_t n_subjects) {
  std::vector<foce::TimeVaryingCovariateSpec> out;
  for_each_item(items_of(list, "time_varying_covariates"), [&](const py::object& item) {
    if (!py::isinstance<py::dict>(item)) refuse("each time-varying covariate must be a dict");
    const py::dict d = py::reinterpret_borrow<py::dict>(item);
    foce::TimeVaryingCovariateSpec c;
    if (!d.contains("param_idx")) refuse("time-varying covariate missing 'param_idx'");
    c.param_idx = static_cast<std::size_t>(arg_u64(d["param_idx"], "param_idx"));
    if (!d.contains("reference")) refuse("time-varying covariate missing 'reference'");
    c.reference = arg_f64(d["reference"], "reference");
    if (!d.contains("relationship")) refuse("time-varying covariate missing 'relationship'");
    c.relationship = relationship_of(d, "Unknown time-varying covariate relationship");
    // Interpolation is optional, and None counts as absent; both leave the value that
    // TimeVaryingCovariateSpec starts with.
    if (d.contains("interpolation") && !py::object(d["interpolation"]).is_none()) {
      const std::string interp = tl_inference::pk::ascii_lower(arg_str(d["interpolation"], "interpolation"));
      if (interp == "locf") {
        c.interpolation = foce::Interpolation::Locf;
      } else if (interp == "linear") {
        c.interpolation = foce::Interpolation::Linear;
      } else {
        refuse("Unknown interpolation '" + interp + "'. Use 'locf' or 'linear'.");
      }
    }
    if (!d.contains("trajectories")) refuse("time-varying covariate missing 'trajectories'");
    const py::object trajectories = d["trajectories"];
    if (!py::isinstance<py::list>(trajectories)) refuse("'trajectories' must be a list of per-subject trajectories");
    for (py::handle tr : trajectories) {
      if (!py::isinstance<py::list>(tr))
        refuse("each subject trajectory must be a list of (time, value) pairs or dict points");
      std::vector<foce::TrajectoryPoint> points;
      for (py::handle p : tr) points.push_back(point_of(p));
      c.trajectories.push_back(std::move(points));
    }
    // Counted after the loop, so a malformed point is reported ahead of a wrong number of
    // trajectories.
    if (c.trajectories.size() != n_subjects) {
      refuse("time-varying trajectories length (" + num(c.trajectories.size()) + ") != n_subjects (" + num(n_subjects) +
             ")");
    }
    out.push_back(std::move(c));
  });
  return out;
}

// obj must already be known to be a dict, because reinterpret_borrow does no type check; nlme_foce
// ensures it through opt_typed with the dict flag set.
foce::IovSpec parse_iov_spec(py::handle obj, std::size_t n_subjects) {
  const py::dict d = py::reinterpret_borrow<py::dict>(obj);
  foce::IovSpec spec;
  if (!d.contains("param_indices")) refuse("IOV dict missing 'param_indices'");
  for (const std::uint64_t v : arg_u64_seq(d["param_indices"], "param_indices")) {
    spec.param_indices.push_back(static_cast<std::size_t>(v));
  }
  if (!d.contains("occasion_start_times")) refuse("IOV dict missing 'occasion_start_times'");
  spec.occasion_start_times = arg_rows(d["occasion_start_times"], "occasion_start_times");
  if (!d.contains("omega_iov_init")) refuse("IOV dict missing 'omega_iov_init'");
  spec.omega_iov_init = arg_f64_seq(d["omega_iov_init"], "omega_iov_init");
  // One row of start times is required per subject. The test follows the reading of
  // omega_iov_init, so a missing key is reported before a wrong count.
  if (spec.occasion_start_times.size() != n_subjects) {
    refuse("IOV occasion_start_times length (" + num(spec.occasion_start_times.size()) + ") != n_subjects (" +
           num(n_subjects) + ")");
  }
  return spec;
}

std::vector<foce::RandomEffectTransform> parse_random_effect_transforms(py::handle list, std::size_t model_dim) {
  const py::object fast = items_of(list, "random_effect_transforms");
  // The length is settled before the items are read, so two transforms for a three-parameter model
  // give the count message even if one of them is misspelt.
  if (list_size(fast) != model_dim) {
    refuse("random_effect_transforms length (" + num(list_size(fast)) + ") must equal model dimension (" +
           num(model_dim) + ")");
  }
  // Shared by the string form and the dict form, so both accept the same spellings. Its input has
  // to be lower-cased first.
  const auto log_normal_name = [](const std::string& s) {
    return s == "lognormal" || s == "log_normal" || s == "log-normal";
  };
  std::vector<foce::RandomEffectTransform> out;
  for_each_item(fast, [&](const py::object& item) {
    if (py::isinstance<py::str>(item)) {
      // A bare string can name only the log-normal transform, because the logit-normal one needs
      // bounds, which the dict form carries.
      const std::string name = tl_inference::pk::ascii_lower(arg_str(item, "random_effect_transforms"));
      if (!log_normal_name(name)) {
        refuse("Unknown transform '" + name + "'. Use 'lognormal' or a dict with type='logit_normal'.");
      }
      out.push_back(foce::RandomEffectTransform::log_normal());
      // Ends the lambda for this item only; the walk goes on to the next one. Without it a valid
      // string would fall through to the refusal at the end.
      return;
    }
    if (py::isinstance<py::dict>(item)) {
      const py::dict d = py::reinterpret_borrow<py::dict>(item);
      if (!d.contains("type")) refuse("transform dict missing 'type'");
      const std::string type = tl_inference::pk::ascii_lower(arg_str(d["type"], "type"));
      if (log_normal_name(type)) {
        out.push_back(foce::RandomEffectTransform::log_normal());
        return;
      }
      if (type == "logitnormal" || type == "logit_normal" || type == "logit-normal") {
        if (!d.contains("lower")) refuse("logit_normal transform missing 'lower'");
        const double lower = arg_f64(d["lower"], "lower");
        if (!d.contains("upper")) refuse("logit_normal transform missing 'upper'");
        const double upper = arg_f64(d["upper"], "upper");
        out.push_back(foce::RandomEffectTransform::logit_normal(lower, upper));
        return;
      }
      refuse("Unknown transform type '" + type + "'. Use 'lognormal' or 'logit_normal'.");
    }
    refuse("each random effect transform must be a string or dict {'type', ...}");
  });
  return out;
}

std::vector<dosing::DosingRegimen> parse_regimens(py::handle list, std::size_t n_subjects, std::string_view model,
                                                  double bioavailability) {
  const py::object fast = items_of(list, "regimens");
  if (list_size(fast) != n_subjects) {
    refuse("regimens length (" + num(list_size(fast)) + ") must equal n_subjects (" + num(n_subjects) + ")");
  }
  // Sets the route for events without a 'route' key: "2cpt_iv" gives an intravenous bolus,
  // "1cpt_oral" an oral dose with the fit's bioavailability. A name other than these three takes
  // the oral default.
  const bool iv_model = model == "1cpt_iv" || model == "2cpt_iv" || model == "3cpt_iv";
  std::vector<dosing::DosingRegimen> out;
  for_each_item(fast, [&](const py::object& item) {
    if (!py::isinstance<py::dict>(item)) refuse("each regimen must be a dict");
    const py::dict reg = py::reinterpret_borrow<py::dict>(item);
    if (!reg.contains("events")) refuse("each regimen dict must include 'events'");
    const py::object events = reg["events"];
    if (!py::isinstance<py::list>(events)) refuse("'events' must be a list of event dicts");
    std::vector<dosing::DoseEvent> evs;
    for (py::handle ev : events) {
      if (!py::isinstance<py::dict>(ev)) refuse("each dosing event must be a dict");
      const py::dict e = py::reinterpret_borrow<py::dict>(ev);
      if (!e.contains("time")) refuse("event missing 'time'");
      const double time = arg_f64(e["time"], "time");
      if (!e.contains("amount")) refuse("event missing 'amount'");
      const double amount = arg_f64(e["amount"], "amount");
      // Read whatever the event's route is, so an unreadable duration raises even on an oral dose.
      // The value is used only by an infusion named as a string.
      const std::optional<double> duration =
          e.contains("duration") ? std::optional(arg_f64(e["duration"], "duration")) : std::nullopt;
      // Every path below either assigns route or throws, so the event pushed at the end has had
      // its route chosen.
      dosing::DoseRoute route;
      if (!e.contains("route")) {
        route = iv_model ? dosing::DoseRoute::iv_bolus() : dosing::DoseRoute::oral(bioavailability);
      } else {
        const py::object r = e["route"];
        // holder is the dict that may hold the route's own settings: the event itself for a string
        // route, the inner route dict otherwise. The result says whether the name was known; on
        // false, route is untouched and the caller writes the refusal, whose wording differs
        // between the two forms.
        const auto by_name = [&](const std::string& name, const py::dict& holder, bool from_dict) -> bool {
          if (name == "oral") {
            // With a fit value of 1.0, {'route': 'oral', 'bioavailability': 0.8} gives 0.8 and
            // {'route': {'type': 'oral'}} gives 1.0.
            const double f = holder.contains("bioavailability") ? arg_f64(holder["bioavailability"], "bioavailability")
                                                                : bioavailability;
            route = dosing::DoseRoute::oral(f);
            return true;
          }
          if (name == "bolus" || name == "ivbolus" || name == "iv_bolus") {
            route = dosing::DoseRoute::iv_bolus();
            return true;
          }
          if (name == "infusion" || name == "ivinfusion" || name == "iv_infusion") {
            // The dict form takes its duration from the route dict alone, as in {'type':
            // 'infusion', 'duration': 2.0}; a duration on the event does not stand in for it.
            if (from_dict) {
              if (!holder.contains("duration")) refuse("infusion route missing 'duration'");
              route = dosing::DoseRoute::infusion(arg_f64(holder["duration"], "duration"));
            } else {
              if (!duration) refuse("infusion route requires 'duration' in event dict");
              route = dosing::DoseRoute::infusion(*duration);
            }
            return true;
          }
          return false;
        };
        if (py::isinstance<py::str>(r)) {
          const std::string name = tl_inference::pk::ascii_lower(arg_str(r, "route"));
          if (!by_name(name, e, false)) refuse("Unknown route '" + name + "'. Use iv_bolus/oral/infusion.");
        } else if (py::isinstance<py::dict>(r)) {
          const py::dict rd = py::reinterpret_borrow<py::dict>(r);
          if (!rd.contains("type")) refuse("route dict missing 'type'");
          const std::string name = tl_inference::pk::ascii_lower(arg_str(rd["type"], "type"));
          if (!by_name(name, rd, true)) refuse("Unknown route type '" + name + "'. Use iv_bolus/oral/infusion.");
        } else {
          refuse("route must be string or dict {'type', ...}");
        }
      }
      evs.push_back({time, amount, route});
    }
    // from_events can still refuse events that were each read without error. Its text is shown
    // through display() after a fixed prefix, and the first invalid regimen ends the whole parse.
    auto regimen = dosing::DosingRegimen::from_events(std::move(evs));
    if (!regimen) refuse("invalid regimen: " + regimen.error().display());
    out.push_back(std::move(*regimen));
  });
  return out;
}

}  // namespace tl_py
