// The Python survival estimators: kaplan_meier, log_rank_test, fine_gray_fit,
// cumulative_incidence and gray_test. Each runs with the interpreter lock held.
#include <pybind11/stl.h>

#include <string>
#include <vector>

#include "helpers/convert.hpp"
#include "helpers/logging.hpp"
#include "helpers/registry.hpp"
#include "inference/survival/competing_risks.hpp"
#include "inference/survival/kaplan_meier.hpp"
#include "inference/survival/log_rank.hpp"
#include "survival_args.hpp"

namespace py = pybind11;

namespace {

namespace sv = tl_inference::survival;
namespace cr = tl_inference::competing_risks;
namespace args = tl_py::survival_args;
using tl_py::doc;

// The overload is picked by the field's exact type. A field of another integer width, such as
// std::uint32_t, would be ambiguous and fail to compile, so cast it in the accessor lambda.
inline PyObject* to_object(double v) { return PyFloat_FromDouble(v); }
inline PyObject* to_object(std::uint64_t v) { return PyLong_FromUnsignedLongLong(v); }
inline PyObject* to_object(std::int64_t v) { return PyLong_FromLongLong(v); }

// One field of every row as a new list, built directly: these columns reach a million rows.
template <class T, class F>
py::list column(const std::vector<T>& rows, F field) {
  // The new list starts with empty slots and is owned by a raw pointer until the end of the
  // function, so field must be a plain accessor that does not throw.
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(rows.size()));
  if (list == nullptr) throw py::error_already_set();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    PyObject* item = to_object(field(rows[i]));
    if (item == nullptr) {
      // Dropping the list also releases the items stored so far; slots not yet filled are null and
      // are skipped.
      Py_DECREF(list);
      throw py::error_already_set();
    }
    // The macro takes over the reference to item, so there is no matching decref here.
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item);
  }
  // Hands over the single reference from PyList_New; borrowing instead would leak the list.
  return py::reinterpret_steal<py::list>(list);
}

}  // namespace

// Converts the arguments in signature order, so with several bad ones the first is reported, then
// runs the estimator once and spreads its steps over parallel lists. Index i means the same step
// in every one of those lists.
TL_PY_ENTRY(kaplan_meier, scm) {
  m.def(
      "kaplan_meier",
      [](py::object times, py::object events, py::object conf_level) {
        const std::vector<double> t = args::times(times, "times");
        const std::vector<std::uint8_t> e = args::flags(events, "events");
        const double level = tl_py::arg_f64(conf_level, "conf_level");
        // unwrap raises with this prefix when the estimator returns an error, so no partly filled
        // dict can reach the caller.
        const sv::KaplanMeierEstimate km = tl_py::unwrap(sv::kaplan_meier(t, e, level), "kaplan_meier failed: ");
        using Step = sv::KaplanMeierStep;
        py::dict d;
        d["n"] = km.n;
        d["n_events"] = km.n_events;
        d["conf_level"] = km.conf_level;
        // The conditional needs one common type for both branches, hence the explicit py::object
        // around the float. The key is present even when there is no median.
        d["median"] = km.median ? py::object(py::float_(*km.median)) : py::none();
        // The rows are turned into columns one field at a time. Steps at times 2 and 5 give time =
        // [2.0, 5.0], and survival[1] then belongs to time 5.
        d["time"] = column(km.steps, [](const Step& s) { return s.time; });
        d["n_risk"] = column(km.steps, [](const Step& s) { return s.n_risk; });
        d["n_event"] = column(km.steps, [](const Step& s) { return s.n_event; });
        d["n_censored"] = column(km.steps, [](const Step& s) { return s.n_censored; });
        d["survival"] = column(km.steps, [](const Step& s) { return s.survival; });
        d["variance"] = column(km.steps, [](const Step& s) { return s.variance; });
        d["ci_lower"] = column(km.steps, [](const Step& s) { return s.ci_lower; });
        d["ci_upper"] = column(km.steps, [](const Step& s) { return s.ci_upper; });
        return d;
      },
      py::arg("times"), py::arg("events"), py::kw_only(), py::arg("conf_level") = 0.95,
      doc("kaplan_meier(times, events, *, conf_level=0.95)",
          "The Kaplan-Meier estimate of the survival function from right-censored `times` with `events` (True or 1 = "
          "event observed): one step per distinct event time, Greenwood variance and pointwise log(−log) intervals at "
          "`conf_level`. Returns a dict: n, n_events, conf_level, median (None when the curve stays above 0.5), time, "
          "n_risk, n_event, n_censored, survival, variance, ci_lower, ci_upper.")
          .c_str());
}

// Groups are identified by integer labels, not by position. The result has one entry per group in
// group_ids, observed and expected, and these three lists share one order because they are read
// from the same group_stats vector.
TL_PY_ENTRY(log_rank_test, kaplan_meier) {
  m.def(
      "log_rank_test",
      [](py::object times, py::object events, py::object groups) {
        // A named local, so it lives until the lambda returns or throws; an unnamed temporary
        // would be gone before the test runs.
        tl_py::LogFlush flush;  // a singular covariance block is logged
        const std::vector<double> t = args::times(times, "times");
        const std::vector<std::uint8_t> e = args::flags(events, "events");
        // Labels are signed here, so negative group numbers can be used, while gray_test reads its
        // labels as unsigned.
        const std::vector<std::int64_t> g = args::labels_i64(groups, "groups");
        const sv::LogRankResult r = tl_py::unwrap(sv::log_rank_test(t, e, g), "log_rank_test failed: ");
        using G = sv::LogRankGroup;
        py::dict d;
        d["n"] = r.n;
        d["chi_squared"] = r.chi_squared;
        d["df"] = r.df;
        d["p_value"] = r.p_value;
        // Callers need group_ids to know which group observed[i] and expected[i] describe; they
        // should not assume the order of their own labels.
        d["group_ids"] = column(r.group_stats, [](const G& s) { return s.group; });
        d["observed"] = column(r.group_stats, [](const G& s) { return s.observed; });
        d["expected"] = column(r.group_stats, [](const G& s) { return s.expected; });
        return d;
      },
      py::arg("times"), py::arg("events"), py::arg("groups"),
      doc("log_rank_test(times, events, groups)",
          "The log-rank test of equal survival between the groups (`groups`, integer labels): chi-squared statistic on "
          "(groups − 1) degrees of freedom. Returns a dict: n, chi_squared, df, p_value, group_ids, observed, "
          "expected.")
          .c_str());
}

// Takes the design matrix as a flat list plus a column count, rebuilds the rows from the number of
// times, and only then fits. Unlike the other estimators here it has two separate failure points:
// the shape of x, and the fit itself.
TL_PY_ENTRY(fine_gray_fit, gray_test) {
  m.def(
      "fine_gray_fit",
      [](py::object times, py::object events, py::object x, py::object p, py::object target_cause) {
        tl_py::LogFlush flush;  // non-convergence, clamping and non-finite steps are logged
        const std::vector<double> t = args::times(times, "times");
        const std::vector<std::uint32_t> e = args::codes(events, "events");
        // The flat covariates are an ordinary sequence of floats, so the converter for times
        // serves here too.
        const std::vector<double> flat = args::times(x, "x");
        const std::uint64_t cols = tl_py::arg_u64(p, "p");
        const std::uint32_t target = args::code(target_cause, "target_cause");
        // The row count comes from times, not from x. Three times with p = 2 call for six values,
        // and the second row is then x[2] and x[3].
        auto rows = tl_core::flat_rows(flat, t.size(), cols, "x", "p", tl_core::FlatText::Spelled);
        // Must come before *rows is read below, since a failed result holds no matrix. It is
        // raised directly rather than through unwrap so that the message carries no prefix.
        if (!rows) throw py::value_error(rows.error().message());  // without the error kind
        const cr::FineGrayResult r = tl_py::unwrap(cr::fine_gray_fit(t, e, *rows, target), "fine_gray_fit: ");
        py::dict d;
        // These vectors go through the pybind11/stl.h converters; without that include py::cast
        // could not turn a std::vector into a list.
        d["coefficients"] = py::cast(r.coefficients);
        d["se"] = py::cast(r.se);
        d["z"] = py::cast(r.z);
        d["p_values"] = py::cast(r.p_values);
        d["n"] = r.n;
        d["n_events"] = r.n_events;
        d["log_likelihood"] = r.log_likelihood;
        return d;
      },
      py::arg("times"), py::arg("events"), py::arg("x"), py::arg("p"), py::arg("target_cause"),
      doc("fine_gray_fit(times, events, x, p, target_cause)",
          "Fine-Gray proportional subdistribution hazards regression for `target_cause`: `x` holds the n × `p` "
          "covariates as one flat row-major list, `events` 0 for censored, else the cause code. Returns a dict: "
          "coefficients (log subdistribution hazard ratios), se, z, p_values, n, n_events, log_likelihood.")
          .c_str());
}

// Estimates one cause at a time: events keeps the codes of all causes, and target_cause selects
// the one whose curve is returned. For curves of several causes, call it once per cause with the
// same times and events.
TL_PY_ENTRY(cumulative_incidence, idr_nll) {
  m.def(
      "cumulative_incidence",
      [](py::object times, py::object events, py::object target_cause, py::object conf_level) {
        const std::vector<double> t = args::times(times, "times");
        const std::vector<std::uint32_t> e = args::codes(events, "events");
        // The target goes through the same 32-bit check as the event codes, so the two can be
        // compared without any narrowing.
        const std::uint32_t target = args::code(target_cause, "target_cause");
        const double level = tl_py::arg_f64(conf_level, "conf_level");
        const cr::CumulativeIncidenceEstimate est =
            tl_py::unwrap(cr::cumulative_incidence(t, e, target, level), "cumulative_incidence: ");
        using P = cr::CumulativeIncidencePoint;
        py::dict d;
        d["cause"] = est.target_cause;
        // The key is "times" here but "time" in kaplan_meier. Python callers look these names up,
        // so neither can be changed to match the other without breaking them.
        d["times"] = column(est.points, [](const P& q) { return q.time; });
        d["cif"] = column(est.points, [](const P& q) { return q.cif; });
        d["se"] = column(est.points, [](const P& q) { return q.se; });
        d["ci_lower"] = column(est.points, [](const P& q) { return q.ci_lower; });
        d["ci_upper"] = column(est.points, [](const P& q) { return q.ci_upper; });
        // These are totals for the whole sample, so they are plain numbers next to the per-point
        // lists above.
        d["n"] = est.n;
        d["n_events"] = est.n_events;
        return d;
      },
      py::arg("times"), py::arg("events"), py::arg("target_cause"), py::kw_only(), py::arg("conf_level") = 0.95,
      doc("cumulative_incidence(times, events, target_cause, *, conf_level=0.95)",
          "The cumulative incidence of cause `target_cause` from competing-risks data: `events` holds 0 for censored "
          "and the cause code (1, 2, …) otherwise. Standard errors and pointwise intervals at `conf_level`. Returns a "
          "dict: cause, times, cif, se, ci_lower, ci_upper, n, n_events.")
          .c_str());
}

// Compares the groups on a single cause and returns only the scalar test result; unlike
// log_rank_test there are no per-group columns to match with labels.
TL_PY_ENTRY(gray_test, cumulative_incidence) {
  m.def(
      "gray_test",
      [](py::object times, py::object events, py::object groups, py::object target_cause) {
        const std::vector<double> t = args::times(times, "times");
        const std::vector<std::uint32_t> e = args::codes(events, "events");
        // Group labels are 64-bit while event codes are limited to 32 bits, so a large identifier
        // that would fail as a cause code is still accepted as a group.
        const std::vector<std::uint64_t> g = args::labels_u64(groups, "groups");
        const std::uint32_t target = args::code(target_cause, "target_cause");
        const cr::GrayTestResult r = tl_py::unwrap(cr::gray_test(t, e, g, target), "gray_test: ");
        py::dict d;
        d["statistic"] = r.statistic;
        d["df"] = r.df;
        d["p_value"] = r.p_value;
        return d;
      },
      py::arg("times"), py::arg("events"), py::arg("groups"), py::arg("target_cause"),
      doc("gray_test(times, events, groups, target_cause)",
          "Gray's test of equal cumulative incidence of `target_cause` between the groups (`events`: 0 censored, else "
          "the cause code). Returns a dict: statistic, df, p_value.")
          .c_str());
}
