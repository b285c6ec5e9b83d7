// The Python churn functions: churn_ingest, churn_generate_data, churn_retention,
// churn_cohort_matrix, churn_risk_model, churn_bootstrap_hr, churn_uplift,
// churn_uplift_survival, churn_diagnostics and churn_compare. Each keeps the interpreter lock
// for its whole run.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/matrix.hpp"
#include "dispatch.hpp"
#include "helpers/convert.hpp"
#include "helpers/interrupt.hpp"
#include "helpers/record_dict.hpp"
#include "helpers/registry.hpp"
#include "survival_args.hpp"
#include "workflows/churn/bootstrap_hr.hpp"
#include "workflows/churn/cohort.hpp"
#include "workflows/churn/compare.hpp"
#include "workflows/churn/dataset.hpp"
#include "workflows/churn/diagnostics.hpp"
#include "workflows/churn/generate.hpp"
#include "workflows/churn/records.hpp"
#include "workflows/churn/retention.hpp"
#include "workflows/churn/risk_model.hpp"
#include "workflows/churn/survival_uplift.hpp"
#include "workflows/churn/uplift.hpp"

namespace py = pybind11;

namespace {

namespace ch = tl_inference::churn;
namespace sv = tl_inference::survival;
namespace args = tl_py::survival_args;
using tl_py::doc;

// 0/1 flags: bytes, bytearray, NumPy bool or uint8 arrays as they are, else integers 0–255.
std::vector<std::uint8_t> treated_flags(py::handle obj, const char* name) {
  // A buffer with a matching format is taken whole, and its vector is moved out of the optional
  // rather than copied. Anything else falls through to the item-by-item reader, which gets `name`
  // for its error text. Neither path here limits a flag to 0 or 1: a uint8 value of 2 reaches the
  // engine as 2.
  if (auto v = tl_py::buffer_items<std::uint8_t>(obj, "?B")) return std::move(*v);
  return tl_py::arg_u8_seq(obj, name);
}

// Copies a Python sequence of str into C++ strings, keeping order and duplicates; an empty
// sequence gives an empty vector. `name` is the argument name handed to the converters for their
// messages.
std::vector<std::string> strings(py::handle obj, const char* name) {
  // `fast` must stay alive through the loop, because PySequence_Fast_GET_ITEM returns borrowed
  // references that are valid only while the sequence holds them.
  py::object fast = tl_py::arg_fast_seq(obj, name);
  std::vector<std::string> out;
  out.reserve(static_cast<std::size_t>(PySequence_Fast_GET_SIZE(fast.ptr())));
  // The size is read again on each pass instead of being cached, so the index is checked against
  // the current length even if the sequence is a list that changes during a conversion.
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(fast.ptr()); ++i) {
    out.push_back(tl_py::arg_str(PySequence_Fast_GET_ITEM(fast.ptr(), i), name));
  }
  return out;
}

// A count the caller asks for whose working set exceeds the machine's memory is refused as a
// validation failure (ValueError) before anything is allocated.
void require_memory(std::uint64_t count, std::uint64_t bytes_each, const char* what) {
  // This is the total physical memory, not what is free now. The check therefore stops only
  // requests that could not fit on the machine at all, and a request that passes may still fail to
  // allocate.
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page = sysconf(_SC_PAGE_SIZE);
  // sysconf returns -1 for a value it cannot tell. With no known limit the request is let through
  // rather than refused.
  if (pages <= 0 || page <= 0) return;
  // The products are formed in 128 bits because 64 could wrap round and let a huge request pass: a
  // count of 2^40 at 2^30 bytes each is 2^70, whose low 64 bits are all zero.
  const unsigned __int128 available = static_cast<unsigned __int128>(pages) * static_cast<unsigned long>(page);
  if (static_cast<unsigned __int128>(count) * bytes_each <= available) return;
  throw py::value_error("cannot allocate " + std::to_string(count) + " " + what);
}

// The rows of a matrix as a new list of lists of floats.
py::list row_lists(const tl_core::RowMajorMatrix& m) {
  // PyList_New leaves its slots null. They must all be filled before Python code sees the list,
  // but a partly filled list can still be released, which the error paths below rely on.
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(m.rows));
  if (list == nullptr) throw py::error_already_set();
  // `out` takes over the only reference, so a throw further down frees the outer list together
  // with the rows and floats already stored in it. The raw pointer `list` stays usable for the
  // macros.
  const py::list out = py::reinterpret_steal<py::list>(list);
  for (std::size_t i = 0; i < m.rows; ++i) {
    PyObject* row = PyList_New(static_cast<Py_ssize_t>(m.cols));
    if (row == nullptr) throw py::error_already_set();
    // The row is stored before it is filled. PyList_SET_ITEM steals the reference, so from here
    // the outer list owns the row and a failed float below needs no clean-up of its own.
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), row);
    // Values lie row after row without gaps, so row i starts at i × cols: with 4 columns, row 2
    // starts at value 8. A matrix without rows never gets here and gives an empty list.
    const double* v = m.values.data() + i * m.cols;
    for (std::size_t j = 0; j < m.cols; ++j) {
      PyObject* item = PyFloat_FromDouble(v[j]);
      if (item == nullptr) throw py::error_already_set();
      PyList_SET_ITEM(row, static_cast<Py_ssize_t>(j), item);
    }
  }
  return out;
}

// A copy of the view that owns its values, ragged rows recorded as in the view.
tl_core::RowMajorMatrix owned_copy(tl_core::RowMajorView v) {
  tl_core::RowMajorMatrix m;
  // One block of rows × cols values is copied, 12 for 3 rows of 4, which requires the view to be
  // contiguous in row-major order. The result stays valid after the object behind the view is
  // gone.
  m.values.assign(v.data(), v.data() + v.rows() * v.cols());
  m.rows = v.rows();
  m.cols = v.cols();
  // The record of ragged rows travels with the values, so the engine is given the same information
  // about row widths as it would get from the original view.
  m.ragged.assign(v.ragged().begin(), v.ragged().end());
  return m;
}

// An absent value becomes None, which keeps it distinct from 0.0 or NaN. The explicit py::object
// gives both branches of the conditional a common type.
py::object opt_float(const std::optional<double>& v) { return v ? py::object(py::float_(*v)) : py::none(); }

// One field of every step as a new list of floats, built directly: curves reach a million steps.
template <class F>
py::list step_column(const std::vector<sv::KaplanMeierStep>& steps, F field) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(steps.size()));
  if (list == nullptr) throw py::error_already_set();
  for (std::size_t i = 0; i < steps.size(); ++i) {
    // `field` must not throw, since the list is still a bare pointer here and has no owner until
    // the return. The lambdas passed in this file only read a member.
    PyObject* item = PyFloat_FromDouble(field(steps[i]));
    if (item == nullptr) {
      // No wrapper owns the list yet, so it is released by hand. That also frees the floats stored
      // so far; the slots still null are skipped.
      Py_DECREF(list);
      throw py::error_already_set();
    }
    // The macro steals the reference to `item`, so there is no decrement here. It also does not
    // release an old slot value, which is right only because each slot of this new list is written
    // once.
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item);
  }
  return py::reinterpret_steal<py::list>(list);
}

// Builds the Python form of one retention curve, shared by the overall estimate and the segments
// in churn_retention. Entry i of `time` belongs with entry i of `survival`, since both columns
// come from the same steps in the same order.
py::dict km_dict(const sv::KaplanMeierEstimate& km, std::optional<std::int64_t> group) {
  py::dict d;
  // The key is left out, not set to None, when there is no group. Segment 0 still gets its key,
  // because the test is for presence and not for the value.
  if (group) d["group"] = *group;
  d["n"] = km.n;
  d["n_events"] = km.n_events;
  // The median is optional in the estimate, and a curve without one shows None here.
  d["median"] = opt_float(km.median);
  d["time"] = step_column(km.steps, [](const sv::KaplanMeierStep& s) { return s.time; });
  d["survival"] = step_column(km.steps, [](const sv::KaplanMeierStep& s) { return s.survival; });
  return d;
}

// Unicode white space (the White_Space property) stripped from both ends, ASCII letters
// lower-cased.
std::string normalised_method(py::handle obj) {
  tl_py::arg_str(obj, "ci_method");  // str only
  py::str s = py::reinterpret_borrow<py::str>(obj);
  // Length and indices count code points, not encoded bytes, so a white space character outside
  // ASCII is removed whole.
  const Py_ssize_t len = PyUnicode_GetLength(s.ptr());
  auto is_space = [](Py_UCS4 c) {
    return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
  };
  // `lo` and `hi` bound the kept part as [lo, hi). For " BCa " they move from 0 and 5 to 1 and 4,
  // which leaves "BCa" and then "bca". If the text is all white space, `lo` reaches `hi`, the
  // second loop does nothing and the result is empty.
  Py_ssize_t lo = 0, hi = len;
  while (lo < hi && is_space(PyUnicode_ReadChar(s.ptr(), lo))) ++lo;
  while (hi > lo && is_space(PyUnicode_ReadChar(s.ptr(), hi - 1))) --hi;
  // PyUnicode_Substring returns a new reference, or null with a Python error set. Stealing it
  // gives it an owner, and the test on the next line passes the error on.
  py::object sub = py::reinterpret_steal<py::object>(PyUnicode_Substring(s.ptr(), lo, hi));
  if (!sub) throw py::error_already_set();
  std::string out = tl_py::arg_str(sub, "ci_method");
  // Only the bytes A to Z change, whatever the locale, so letters outside ASCII keep their case
  // and simply fail to match a method name later.
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

// The second name in each TL_PY_ENTRY here is that of another entry. Followed from this one, they
// pass through all ten functions of the file once and end at log_rank_test, so a renamed or added
// entry also concerns the line that names it.
TL_PY_ENTRY(churn_ingest, churn_bootstrap_hr) {
  m.def(
      "churn_ingest",
      [](py::object times, py::object events, py::object groups, py::object treated, py::object covariates,
         py::object covariate_names, py::object observation_end) {
        const std::vector<double> t = args::times(times, "times");
        const std::vector<std::uint8_t> e = args::flags(events, "events");
        // The optional keeps "no groups given" apart from "an empty list given". The engine
        // receives that difference and can treat the two cases separately; the same holds for
        // `treated`.
        std::optional<std::vector<std::int64_t>> g;
        if (!groups.is_none()) g = args::labels_i64(groups, "groups");
        std::optional<std::vector<std::uint8_t>> tr;
        if (!treated.is_none()) tr = treated_flags(treated, "treated");
        // `x` must be kept as a local while the engine runs, because x.view() only refers to the
        // matrix it came from.
        const auto x = tl_py::arg_matrix(covariates, "covariates");
        const std::vector<std::string> names = strings(covariate_names, "covariate_names");
        std::optional<double> end;
        if (!observation_end.is_none()) end = tl_py::arg_f64(observation_end, "observation_end");
        // The spans point into `g` and `tr` and own nothing, so both vectors must outlive the
        // engine call and must not be resized after this point.
        std::optional<std::span<const std::int64_t>> gs;
        if (g) gs = std::span<const std::int64_t>(*g);
        std::optional<std::span<const std::uint8_t>> ts;
        if (tr) ts = std::span<const std::uint8_t>(*tr);
        // All arguments have been converted by now, so a wrong Python type is reported before the
        // engine looks at the values. The result holds either the cleaned data or an error, whose
        // message is raised as ValueError.
        auto r = ch::ingest_churn_arrays(t, e, gs, ts, x.view(), names, end);
        if (!r) throw py::value_error("churn_ingest failed: " + r.error().message());
        // This is a reference into `r`, which must therefore live until the dict is built.
        const ch::ChurnDataset& ds = r->dataset;
        py::dict d;
        // This counts the rows that are left after cleaning, not the rows passed in; `n_dropped`
        // is reported separately.
        d["n"] = ds.times.size();
        std::uint64_t n_events = 0;
        // Adding the flags counts the events as long as each is 0 or 1: flags 1, 0, 1 give 2.
        for (std::uint8_t v : ds.events) n_events += v;
        d["n_events"] = n_events;
        d["times"] = py::cast(ds.times);
        // The list is made at full length with empty slots, so the loop has to assign every index
        // before the dict is returned.
        py::list ev(ds.events.size());
        for (std::size_t i = 0; i < ds.events.size(); ++i) ev[i] = py::bool_(ds.events[i] != 0);
        d["events"] = ev;
        d["groups"] = py::cast(ds.groups);
        // The treated values are read from the customer records, so the key is present with one
        // integer per record even when the caller passed no `treated`.
        py::list trl(ds.records.size());
        for (std::size_t i = 0; i < ds.records.size(); ++i) trl[i] = py::int_(ds.records[i].treated);
        d["treated"] = trl;
        d["covariates"] = row_lists(ds.covariates);
        d["covariate_names"] = py::cast(r->covariate_names);
        d["n_dropped"] = r->n_dropped;
        d["warnings"] = py::cast(r->warnings);
        return d;
      },
      py::arg("times"), py::arg("events"), py::kw_only(), py::arg("groups") = py::none(),
      py::arg("treated") = py::none(), py::arg("covariates") = py::list(), py::arg("covariate_names") = py::list(),
      py::arg("observation_end") = py::none(),
      doc("churn_ingest(times, events, *, groups=None, treated=None, covariates=[], covariate_names=[], "
          "observation_end=None)",
          "Checks and cleans customer records: `times` (tenure), `events` (True or 1 = churned), optional `groups` "
          "(integer segment labels), `treated` flags (0/1), `covariates` rows named by `covariate_names`, and "
          "`observation_end` (longer times are cut there and censored). Rows whose time is not finite and positive, "
          "whose covariate row has another width than the first or a non-finite value, or whose treated flag is above "
          "1 are dropped and counted. Returns a dict: n, n_events, times, events, groups, treated, covariates, "
          "covariate_names, n_dropped, warnings.")
          .c_str());
}

TL_PY_ENTRY(churn_generate_data, log_rank_test) {
  m.def(
      "churn_generate_data",
      [](py::object n_customers, py::object n_cohorts, py::object max_time, py::object treatment_fraction,
         py::object seed) {
        ch::ChurnGenerationConfig c;
        c.n_customers = tl_py::arg_u64(n_customers, "n_customers");
        c.n_cohorts = tl_py::arg_u64(n_cohorts, "n_cohorts");
        c.max_time = tl_py::arg_f64(max_time, "max_time");
        c.treatment_fraction = tl_py::arg_f64(treatment_fraction, "treatment_fraction");
        c.seed = tl_py::arg_u64(seed, "seed");
        // The settings are checked before the memory estimate, so an invalid setting is reported
        // as such and not as a size problem. Both checks must come before generation, which is
        // where the large allocations start.
        tl_py::unwrap(ch::check_generation_config(c), "churn_generate_data failed: ");
        // The engine's records plus about 40 Python objects' worth of result per customer.
        require_memory(c.n_customers, ch::kGeneratedCustomerBytes + 640, "customers");
        const ch::ChurnDataset ds = tl_py::unwrap(ch::generate_churn_dataset(c), "churn_generate_data failed: ");
        const std::size_t n = ds.records.size();
        py::dict d;
        d["n"] = n;
        std::uint64_t n_events = 0;
        for (std::uint8_t v : ds.events) n_events += v;
        d["n_events"] = n_events;
        d["times"] = py::cast(ds.times);
        // Six lists of length n are filled in one pass over the records. The times, groups and
        // covariates come from the data set's own arrays instead, and row i must mean the same
        // customer in both.
        py::list ev(n), plan(n), region(n), cohort(n), usage(n), treated(n);
        for (std::size_t i = 0; i < n; ++i) {
          const ch::CustomerRecord& r = ds.records[i];
          ev[i] = py::bool_(r.event);
          plan[i] = py::int_(r.plan);
          region[i] = py::int_(r.region);
          cohort[i] = py::int_(r.cohort);
          usage[i] = py::float_(r.usage_score);
          treated[i] = py::int_(r.treated);
        }
        d["events"] = ev;
        d["groups"] = py::cast(ds.groups);
        d["treated"] = treated;
        d["covariates"] = row_lists(ds.covariates);
        // The names are written out here, not read from the data set, so their number and order
        // must be kept in step with the columns of ds.covariates.
        d["covariate_names"] =
            py::cast(std::vector<std::string>{"plan_basic", "plan_premium", "usage_score", "support_tickets"});
        d["plan"] = plan;
        d["region"] = region;
        d["cohort"] = cohort;
        d["usage_score"] = usage;
        return d;
      },
      py::kw_only(), py::arg("n_customers") = 2000, py::arg("n_cohorts") = 6, py::arg("max_time") = 24.0,
      py::arg("treatment_fraction") = 0.3, py::arg("seed") = 42,
      doc("churn_generate_data(*, n_customers=2000, n_cohorts=6, max_time=24.0, treatment_fraction=0.3, seed=42)",
          "A synthetic customer base: `n_customers` customers in `n_cohorts` acquisition cohorts with exponential "
          "lifetimes whose hazard depends on plan, usage and treatment (a `treatment_fraction` treated), censored at "
          "`max_time` (months). Groups are the plan codes; covariates are plan_basic, plan_premium, usage_score, "
          "tickets. Returns a dict: n, n_events, times, events, groups, treated, covariates, covariate_names, plan, "
          "region, cohort, usage_score. "
          "Every draw comes from one generator seeded with seed, so different seeds give independent data sets.")
          .c_str());
}

TL_PY_ENTRY(churn_retention, churn_generate_data) {
  m.def(
      "churn_retention",
      [](py::object times, py::object events, py::object groups, py::object conf_level) {
        const std::vector<double> t = args::times(times, "times");
        const std::vector<std::uint8_t> e = args::flags(events, "events");
        const std::vector<std::int64_t> g = args::labels_i64(groups, "groups");
        const double level = tl_py::arg_f64(conf_level, "conf_level");
        // The result is held by value, and everything below copies out of it into Python objects.
        // An engine refusal leaves through unwrap, before any dict exists.
        const ch::RetentionAnalysis r =
            tl_py::unwrap(ch::retention_analysis(t, e, g, level), "churn_retention failed: ");
        py::dict d;
        // std::nullopt leaves out the `group` key, which is how the overall curve differs in shape
        // from the entries of `by_group`.
        d["overall"] = km_dict(r.overall, std::nullopt);
        // The segments keep the order in which the engine returned them; nothing is sorted here.
        py::list by_group(r.by_group.size());
        for (std::size_t k = 0; k < r.by_group.size(); ++k)
          by_group[k] = km_dict(r.by_group[k].km, r.by_group[k].group);
        d["by_group"] = by_group;
        py::dict lr;
        lr["chi_squared"] = r.log_rank.chi_squared;
        lr["df"] = r.log_rank.df;
        lr["p_value"] = r.log_rank.p_value;
        d["log_rank"] = lr;
        return d;
      },
      py::arg("times"), py::arg("events"), py::arg("groups"), py::kw_only(), py::arg("conf_level") = 0.95,
      doc("churn_retention(times, events, groups, *, conf_level=0.95)",
          "Kaplan-Meier retention overall and per segment (`groups`, integer labels) with log(−log) intervals at "
          "`conf_level`, and the log-rank test between segments. Returns a dict: overall, by_group (group, n, "
          "n_events, median, time, survival …), log_rank.")
          .c_str());
}

TL_PY_ENTRY(churn_cohort_matrix, churn_diagnostics) {
  m.def(
      "churn_cohort_matrix",
      [](py::object times, py::object events, py::object groups, py::object period_boundaries) {
        const std::vector<double> t = args::times(times, "times");
        const std::vector<std::uint8_t> e = args::flags(events, "events");
        const std::vector<std::int64_t> g = args::labels_i64(groups, "groups");
        // The boundaries go through the same converter as the times, under their own name, so an
        // error message points at the right argument.
        const std::vector<double> b = args::times(period_boundaries, "period_boundaries");
        // The keys are not listed here: record_dict derives the dict from the engine's result, so
        // a change to that type can change what Python callers see.
        return tl_py::record_dict(
            tl_py::unwrap(ch::cohort_retention_matrix(t, e, g, b), "churn_cohort_matrix failed: "));
      },
      py::arg("times"), py::arg("events"), py::arg("groups"), py::arg("period_boundaries"),
      doc("churn_cohort_matrix(times, events, groups, period_boundaries)",
          "Period life tables per segment (`groups`) and overall: at risk, churned and censored in each period between "
          "the `period_boundaries` (period k spans (b[k−1], b[k]], from 0 for the first), with period and cumulative "
          "retention. Returns a dict: period_boundaries, cohorts, overall.")
          .c_str());
}

TL_PY_ENTRY(churn_risk_model, churn_retention) {
  m.def(
      "churn_risk_model",
      [](py::object times, py::object events, py::object covariates, py::object names, py::object conf_level) {
        const std::vector<double> t = args::times(times, "times");
        const std::vector<std::uint8_t> e = args::flags(events, "events");
        const auto x = tl_py::arg_matrix(covariates, "covariates");
        const std::vector<std::string> nm = strings(names, "names");
        const double level = tl_py::arg_f64(conf_level, "conf_level");
        // The view and the names are both read during this call, so `x` and `nm` stay in scope
        // around it. The result is turned into a dict without any key being named here.
        return tl_py::record_dict(
            tl_py::unwrap(ch::churn_risk_model(t, e, x.view(), nm, level), "churn_risk_model failed: "));
      },
      py::arg("times"), py::arg("events"), py::arg("covariates"), py::arg("names"), py::kw_only(),
      py::arg("conf_level") = 0.95,
      doc("churn_risk_model(times, events, covariates, names, *, conf_level=0.95)",
          "A Cox model (Efron ties) of churn on the covariate rows named by `names`: coefficients, standard errors, "
          "hazard ratios with Wald intervals at `conf_level`. Returns a dict: n, n_events, nll, names, coefficients, "
          "se, hazard_ratios, hr_ci_lower, hr_ci_upper.")
          .c_str());
}

TL_PY_ENTRY(churn_bootstrap_hr, churn_uplift_survival) {
  m.def(
      "churn_bootstrap_hr",
      [](py::object times, py::object events, py::object covariates, py::object names, py::object n_bootstrap,
         py::object seed, py::object conf_level, py::object ci_method, py::object n_jackknife) {
        const std::vector<double> t = args::times(times, "times");
        const std::vector<std::uint8_t> e = args::flags(events, "events");
        // The refits run without the interpreter lock, on values no Python code can change.
        const tl_core::RowMajorMatrix x = owned_copy(tl_py::arg_matrix(covariates, "covariates").view());
        const std::vector<std::string> nm = strings(names, "names");
        const std::uint64_t b = tl_py::arg_u64(n_bootstrap, "n_bootstrap");
        const std::uint64_t s = tl_py::arg_u64(seed, "seed");
        const double level = tl_py::arg_f64(conf_level, "conf_level");
        // The method name is normalised before it is compared, so " BCa " selects the same method
        // as "bca".
        const std::string method_text = normalised_method(ci_method);
        // The variable has no starting value. Each branch below either sets it or throws, and a
        // new branch must do the same.
        ch::BootstrapCiMethod method;
        if (method_text == "percentile") {
          method = ch::BootstrapCiMethod::Percentile;
        } else if (method_text == "bca") {
          method = ch::BootstrapCiMethod::Bca;
        } else {
          // The message quotes the normalised text, so the caller may see it trimmed and in lower
          // case rather than as typed.
          throw py::value_error("invalid ci_method '" + method_text + "', expected 'percentile' or 'bca'");
        }
        // The jackknife count is converted for both methods, so a value of the wrong type is
        // refused even with "percentile".
        const std::uint64_t k = tl_py::arg_u64(n_jackknife, "n_jackknife");
        // A matrix without rows counts as having no coefficients, whatever width it reports. That
        // makes p zero and skips the memory check, leaving the engine to judge the input.
        const std::uint64_t p = x.rows == 0 ? 0 : x.cols;
        // Only a request the engine would accept is sized: its own refusals come first.
        if (!t.empty() && level > 0.0 && level < 1.0 && b >= 2 && p > 0)
          require_memory(b, ch::kReplicateBytesFixed + ch::kReplicateBytesPerCoefficient * p, "bootstrap replicates");
        // The callable captures locals by reference and touches only C++ values, all converted
        // beforehand. It must stay free of Python objects, as it runs without the interpreter
        // lock; building the dict starts only after it has returned.
        const ch::BootstrapHrResult r =
            tl_py::unwrap(tl_py::interruptible([&] {
                            return ch::bootstrap_hazard_ratios_with_method(t, e, x.view(), nm, level, b, s, method, k);
                          }),
                          "churn_bootstrap_hr failed: ");
        py::dict d;
        d["names"] = py::cast(r.names);
        d["hr_point"] = py::cast(r.hr_point);
        d["hr_ci_lower"] = py::cast(r.hr_ci_lower);
        d["hr_ci_upper"] = py::cast(r.hr_ci_upper);
        d["n_bootstrap"] = r.n_bootstrap;
        d["n_jackknife_requested"] = r.n_jackknife_requested;
        d["n_jackknife_attempted"] = r.n_jackknife_attempted;
        d["n_converged"] = r.n_converged;
        d["elapsed_s"] = r.elapsed_s;
        // The requested method is one value for the whole run, while the effective one is listed
        // per coefficient, so a result can mix methods.
        d["ci_method_requested"] = py::str(std::string(ch::to_string(r.ci_method_requested)));
        py::list effective(r.ci_method_effective.size());
        for (std::size_t j = 0; j < r.ci_method_effective.size(); ++j) {
          effective[j] = py::str(std::string(ch::to_string(r.ci_method_effective[j])));
        }
        d["ci_method_effective"] = effective;
        py::list diags(r.ci_diagnostics.size());
        for (std::size_t j = 0; j < r.ci_diagnostics.size(); ++j) {
          const ch::BootstrapHrCoefficientDiagnostics& c = r.ci_diagnostics[j];
          // A new dict is made in each pass. One shared dict would make every entry of the list
          // show the last coefficient.
          py::dict dd;
          dd["requested_method"] = py::str(std::string(ch::to_string(c.requested_method)));
          dd["effective_method"] = py::str(std::string(ch::to_string(c.effective_method)));
          // Values that may be absent become None, while the plain alpha_low and alpha_high are
          // always numbers.
          dd["z0"] = opt_float(c.z0);
          dd["acceleration"] = opt_float(c.acceleration);
          dd["alpha_low"] = c.alpha_low;
          dd["alpha_high"] = c.alpha_high;
          dd["alpha_low_adj"] = opt_float(c.alpha_low_adj);
          dd["alpha_high_adj"] = opt_float(c.alpha_high_adj);
          dd["n_bootstrap"] = c.n_bootstrap;
          dd["n_jackknife"] = c.n_jackknife;
          // As in opt_float, the py::object wrapper gives both branches one type; None means that
          // no reason was recorded.
          dd["fallback_reason"] = c.fallback_reason ? py::object(py::str(*c.fallback_reason)) : py::none();
          diags[j] = dd;
        }
        d["ci_diagnostics"] = diags;
        return d;
      },
      py::arg("times"), py::arg("events"), py::arg("covariates"), py::arg("names"), py::kw_only(),
      py::arg("n_bootstrap") = 1000, py::arg("seed") = 42, py::arg("conf_level") = 0.95,
      py::arg("ci_method") = "percentile", py::arg("n_jackknife") = 200,
      doc("churn_bootstrap_hr(times, events, covariates, names, *, n_bootstrap=1000, seed=42, conf_level=0.95, "
          "ci_method=\"percentile\", n_jackknife=200)",
          "Bootstrap intervals of the Cox model's hazard ratios: `n_bootstrap` refits on customers resampled with "
          "replacement, `ci_method` \"percentile\" or \"bca\" (with `n_jackknife` leave-one-out refits for the "
          "acceleration) at `conf_level`. Returns a dict: names, hr_point, hr_ci_lower, hr_ci_upper, n_bootstrap, "
          "n_jackknife_requested, n_jackknife_attempted, n_converged, elapsed_s, ci_method_requested, "
          "ci_method_effective, ci_diagnostics. Replicate b uses seed + b, so runs meant to be independent need seeds "
          "at least n_bootstrap apart.")
          .c_str());
}

TL_PY_ENTRY(churn_uplift, churn_risk_model) {
  m.def(
      "churn_uplift",
      [](py::object times, py::object events, py::object treated, py::object covariates, py::object horizon) {
        const std::vector<double> t = args::times(times, "times");
        const std::vector<std::uint8_t> e = args::flags(events, "events");
        // The flags are required here and passed as a plain vector, unlike in churn_ingest, where
        // None is also accepted.
        const std::vector<std::uint8_t> tr = treated_flags(treated, "treated");
        const auto x = tl_py::arg_matrix(covariates, "covariates");
        const double h = tl_py::arg_f64(horizon, "horizon");
        py::dict d =
            tl_py::record_dict(tl_py::unwrap(ch::churn_uplift(t, e, tr, x.view(), h), "churn_uplift failed: "));
        // The horizon is added by hand after the conversion, as the converted number that was
        // given to the engine. Being set last, it would replace any entry of the same name.
        d["horizon"] = h;
        return d;
      },
      py::arg("times"), py::arg("events"), py::arg("treated"), py::arg("covariates"), py::kw_only(),
      py::arg("horizon") = 12.0,
      doc("churn_uplift(times, events, treated, covariates, *, horizon=12.0)",
          "The effect of treatment (`treated` flags) on churning by `horizon` (in the units of `times`), by augmented "
          "inverse propensity weighting with a logistic propensity on the covariate rows, and its Rosenbaum "
          "sensitivity. Returns a dict: ate, se, ci_lower, ci_upper, n_treated, n_control, gamma_critical (None when "
          "the arms differ in size or the bounds give none), horizon.")
          .c_str());
}

TL_PY_ENTRY(churn_uplift_survival, churn_compare) {
  m.def(
      "churn_uplift_survival",
      [](py::object times, py::object events, py::object treated, py::object covariates, py::object horizon,
         py::object eval_horizons, py::object trim) {
        const std::vector<double> t = args::times(times, "times");
        const std::vector<std::uint8_t> e = args::flags(events, "events");
        const std::vector<std::uint8_t> tr = treated_flags(treated, "treated");
        // The default for `covariates` is a single empty list created at registration and shared
        // by all calls that omit the argument, so it may be read but must not be changed.
        const auto x = tl_py::arg_matrix(covariates, "covariates");
        const double h = tl_py::arg_f64(horizon, "horizon");
        const std::vector<double> eh = args::times(eval_horizons, "eval_horizons");
        const double tm = tl_py::arg_f64(trim, "trim");
        // The engine takes horizon, trim, eval_horizons, whereas the Python signature puts `trim`
        // last. Since `h` and `tm` are both doubles, swapping them would compile without
        // complaint.
        const ch::SurvivalUpliftReport r =
            tl_py::unwrap(ch::survival_uplift_report(t, e, tr, x.view(), h, tm, eh), "churn_uplift_survival failed: ");
        py::dict d;
        d["rmst_treated"] = r.rmst_treated;
        d["rmst_control"] = r.rmst_control;
        d["delta_rmst"] = r.delta_rmst;
        d["horizon"] = r.horizon;
        d["ipw_applied"] = r.ipw_applied;
        // `arms` and `survival_diffs` each become a list with one dict per record, whereas the
        // overlap figures below are gathered by hand into one nested dict.
        d["arms"] = tl_py::record_dicts(r.arms);
        d["survival_diffs"] = tl_py::record_dicts(r.survival_diffs);
        py::dict ov;
        ov["n_total"] = r.n_total;
        ov["n_after_trim"] = r.n_after_trim;
        ov["n_trimmed"] = r.n_trimmed;
        ov["mean_propensity"] = r.mean_propensity;
        ov["min_propensity"] = r.min_propensity;
        ov["max_propensity"] = r.max_propensity;
        ov["ess_treated"] = r.ess_treated;
        ov["ess_control"] = r.ess_control;
        d["overlap"] = ov;
        return d;
      },
      py::arg("times"), py::arg("events"), py::arg("treated"), py::kw_only(), py::arg("covariates") = py::list(),
      py::arg("horizon") = 12.0, py::arg("eval_horizons") = py::make_tuple(3.0, 6.0, 12.0, 24.0),
      py::arg("trim") = 0.01,
      doc("churn_uplift_survival(times, events, treated, *, covariates=[], horizon=12.0, eval_horizons=(3.0, 6.0, "
          "12.0, 24.0), "
          "trim=0.01)",
          "The treatment effect on retention as restricted mean survival time up to `horizon` (IPW-adjusted by "
          "`covariates` when given, propensities trimmed at `trim`), and the survival differences at `eval_horizons`. "
          "Returns a dict: rmst_treated, rmst_control, delta_rmst, horizon, ipw_applied, arms, survival_diffs, "
          "overlap.")
          .c_str());
}

TL_PY_ENTRY(churn_diagnostics, churn_uplift) {
  m.def(
      "churn_diagnostics",
      [](py::object times, py::object events, py::object groups, py::object treated, py::object covariates,
         py::object covariate_names, py::object trim) {
        const std::vector<double> t = args::times(times, "times");
        const std::vector<std::uint8_t> e = args::flags(events, "events");
        const std::vector<std::int64_t> g = args::labels_i64(groups, "groups");
        // Omitting `treated` gives an empty vector, not an absent value, so the engine sees "no
        // flags" as length zero. The same goes for the covariates and their names.
        const std::vector<std::uint8_t> tr = treated_flags(treated, "treated");
        const auto x = tl_py::arg_matrix(covariates, "covariates");
        const std::vector<std::string> names = strings(covariate_names, "covariate_names");
        const double tm = tl_py::arg_f64(trim, "trim");
        return tl_py::record_dict(tl_py::unwrap(ch::churn_diagnostics_report(t, e, g, tr, x.view(), names, tm),
                                                "churn_diagnostics failed: "));
      },
      py::arg("times"), py::arg("events"), py::arg("groups"), py::kw_only(), py::arg("treated") = py::list(),
      py::arg("covariates") = py::list(), py::arg("covariate_names") = py::list(), py::arg("trim") = 0.01,
      doc("churn_diagnostics(times, events, groups, *, treated=[], covariates=[], covariate_names=[], trim=0.01)",
          "Checks before an uplift analysis: censoring overall and by segment, covariate balance between arms "
          "(standardised differences) and propensity overlap (trimmed at `trim`), with a trust gate. Returns a dict: "
          "n, n_events, overall_censoring_frac, trust_gate_passed, censoring_by_segment, covariate_balance, "
          "propensity_overlap, warnings.")
          .c_str());
}

TL_PY_ENTRY(churn_compare, churn_cohort_matrix) {
  m.def(
      "churn_compare",
      [](py::object times, py::object events, py::object groups, py::object conf_level, py::object correction,
         py::object alpha) {
        // The correction is checked before the data is converted, so a misspelt name is reported
        // first. Unlike ci_method it is not normalised: "BH" or " bh" is refused.
        const std::string method_text = tl_py::arg_str(correction, "correction");
        ch::CorrectionMethod method;
        if (method_text == "bonferroni") {
          method = ch::CorrectionMethod::Bonferroni;
        } else if (method_text == "benjamini_hochberg" || method_text == "bh") {
          // "bh" is an accepted short form, though the error text below offers only the two long
          // names.
          method = ch::CorrectionMethod::BenjaminiHochberg;
        } else {
          throw py::value_error("unknown correction method '" + method_text +
                                "'; use 'bonferroni' or 'benjamini_hochberg'");
        }
        const std::vector<double> t = args::times(times, "times");
        const std::vector<std::uint8_t> e = args::flags(events, "events");
        const std::vector<std::int64_t> g = args::labels_i64(groups, "groups");
        const double level = tl_py::arg_f64(conf_level, "conf_level");
        const double a = tl_py::arg_f64(alpha, "alpha");
        // `level` and `a` are both doubles and stand side by side, so their order has to be kept
        // with care: first the confidence level, then alpha.
        const ch::SegmentComparisonReport r =
            tl_py::unwrap(ch::segment_comparison_report(t, e, g, method, level, a), "churn_compare failed: ");
        py::dict d;
        d["overall_chi_squared"] = r.overall_chi_squared;
        d["overall_p_value"] = r.overall_p_value;
        d["overall_df"] = r.overall_df;
        d["alpha"] = r.alpha;
        d["n"] = r.n;
        d["n_events"] = r.n_events;
        // This returns the caller's own spelling and not a canonical name: a call with "bh" gets
        // "bh" back, so code that reads the result must accept both forms.
        d["correction_method"] = py::str(method_text);
        d["segments"] = tl_py::record_dicts(r.segments);
        d["pairwise"] = tl_py::record_dicts(r.pairwise);
        return d;
      },
      py::arg("times"), py::arg("events"), py::arg("groups"), py::kw_only(), py::arg("conf_level") = 0.95,
      py::arg("correction") = "benjamini_hochberg", py::arg("alpha") = 0.05,
      doc("churn_compare(times, events, groups, *, conf_level=0.95, correction=\"benjamini_hochberg\", alpha=0.05)",
          "Pairwise comparison of segments: the overall log-rank test and every pair's, with p-values adjusted by "
          "`correction` (\"benjamini_hochberg\" or \"bonferroni\") at level `alpha`, and retention summaries at "
          "`conf_level`. Returns a dict: overall_chi_squared, overall_p_value, overall_df, alpha, n, n_events, "
          "correction_method, segments, pairwise.")
          .c_str());
}
