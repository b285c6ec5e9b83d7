// The Python econometric estimators: panel_fe, did, event_study, iv_2sls, aipw_ate and
// rosenbaum_bounds. Each runs with the interpreter lock held. One-dimensional numpy arrays of
// the matching type are read straight from their buffers (panels reach millions of rows);
// any other argument goes through the shared converters.
#include <pybind11/pybind11.h>

#include <cstring>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "core/matrix.hpp"
#include "dispatch.hpp"
#include "helpers/convert.hpp"
#include "helpers/record_dict.hpp"
#include "helpers/registry.hpp"
#include "inference/econometrics/aipw.hpp"
#include "inference/econometrics/did.hpp"
#include "inference/econometrics/iv.hpp"
#include "inference/econometrics/panel.hpp"

namespace py = pybind11;

namespace {

namespace em = tl_inference::econometrics;
using tl_py::doc;

// 0/1 codes: bytes, bytearray, numpy bool or uint8 arrays as they are, else integers 0–255.
std::vector<std::uint8_t> codes(py::handle obj, const char* name) {
  // The vector is moved out of the holder because returning *v directly would copy it. When the
  // buffer does not match, v is empty and the element-wise converter below takes over with the
  // argument name for its messages.
  if (auto v = tl_py::buffer_items<std::uint8_t>(obj, "?B")) return std::move(*v);
  return tl_py::arg_u8_seq(obj, name);
}

// Event times need a signed type: a period before the event is negative, such as -2, which the
// unsigned converters used for ids cannot represent. An array with a matching buffer is taken
// whole, and other input is converted item by item.
std::vector<std::int64_t> signed_ints(py::handle obj, const char* name) {
  // NumPy reports int64 as l where C long has 64 bits and as q elsewhere, so both format codes are
  // listed. With one missing, int64 arrays on some platforms would drop to the slow loop below.
  if (auto v = tl_py::buffer_items<std::int64_t>(obj, "lq")) return std::move(*v);
  py::object fast = tl_py::arg_fast_seq(obj, name);
  std::vector<std::int64_t> out;
  out.reserve(static_cast<std::size_t>(PySequence_Fast_GET_SIZE(fast.ptr())));
  // The size is read again on each pass because converting an item may run Python code, such as
  // __index__, that shortens the list. A cached length could then index past its end.
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(fast.ptr()); ++i) {
    // PySequence_Fast_GET_ITEM returns a borrowed reference. Taking a reference of our own keeps
    // the item alive during conversion even if the list drops it meanwhile.
    const py::object item = py::reinterpret_borrow<py::object>(PySequence_Fast_GET_ITEM(fast.ptr(), i));
    out.push_back(tl_py::arg_i64(item, name));
  }
  return out;
}

// None and an empty sequence both yield an empty vector, so the estimator cannot tell them apart.
// The optional cluster ids differ here, since they keep None as a separate state.
std::vector<std::string> opt_names(py::handle obj, const char* name) {
  if (obj.is_none()) return {};
  py::object fast = tl_py::arg_fast_seq(obj, name);
  std::vector<std::string> out;
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(fast.ptr()); ++i) {
    const py::object item = py::reinterpret_borrow<py::object>(PySequence_Fast_GET_ITEM(fast.ptr(), i));
    out.push_back(tl_py::arg_str(item, name));
  }
  return out;
}

// Turns an optional vector into an optional view without copying the elements. None stays nullopt,
// while a vector that is present but empty becomes a span of length 0. The span points into v, so
// callers hold the vector in a named local until the estimator has returned.
template <class T>
std::optional<std::span<const T>> opt_span(const std::optional<std::vector<T>>& v) {
  if (!v) return std::nullopt;
  return std::span<const T>(*v);
}

}  // namespace

// The second macro argument names another entry. Within this file each entry names the one above
// it, so inserting, removing or renaming an entry means updating the one that refers to it.
TL_PY_ENTRY(panel_fe, ode_pk_nll_py) {
  // The py::arg list below is matched to the lambda parameters by position, so both must change
  // together. doc(...) is a temporary whose c_str() is valid until this statement ends, which
  // suffices because pybind11 copies the text while registering the function.
  m.def(
      "panel_fe",
      [](py::object y, py::object x, py::object entity_ids, py::object p, py::object time_ids, py::object cluster_ids) {
        const std::vector<double> yv = tl_py::arg_f64_seq(y, "y");
        const std::vector<double> xv = tl_py::arg_f64_seq(x, "x");
        const std::vector<std::uint64_t> entities = tl_py::arg_u64_seq(entity_ids, "entity_ids");
        const std::uint64_t cols = tl_py::arg_u64(p, "p");
        const auto times = tl_py::arg_opt_u64_seq(time_ids, "time_ids");
        const auto clusters = tl_py::arg_opt_u64_seq(cluster_ids, "cluster_ids");
        // The row count comes from y and the column count from p, since x arrives flat. With 3
        // values in y and p = 2, x holds 6 values and row 1 starts at index 2. xm is built over
        // xv, so xv must stay alive and unresized until the fit is done.
        const tl_core::RowMajorView xm =
            tl_py::unwrap(tl_core::flat_rows(xv, yv.size(), cols, "x", "p"), "panel_fe failed: ");
        const em::panel::PanelFeResult r = tl_py::unwrap(
            em::panel::panel_fe_fit(entities, opt_span(times), xm, yv, opt_span(clusters)), "panel_fe failed: ");
        return tl_py::record_dict(r);
      },
      py::arg("y"), py::arg("x"), py::arg("entity_ids"), py::arg("p"), py::kw_only(), py::arg("time_ids") = py::none(),
      py::arg("cluster_ids") = py::none(),
      doc("panel_fe(y, x, entity_ids, p, *, time_ids=None, cluster_ids=None)",
          "Panel regression with entity (and, given time_ids, time) fixed effects: the within estimator\n"
          "with classical and cluster-robust standard errors. x is row-major n*p.")
          .c_str());
}

TL_PY_ENTRY(did, panel_fe) {
  m.def(
      "did",
      [](py::object y, py::object treat, py::object post, py::object cluster_ids) {
        const std::vector<double> yv = tl_py::arg_f64_seq(y, "y");
        // treat and post are separate flags for the same observation: index i in y, treat, post
        // and cluster_ids describes one row. The effect is the change among the treated minus the
        // change among the controls; group means going from 5 to 9 and from 4 to 6 give 4 - 2 = 2.
        const std::vector<std::uint8_t> t = codes(treat, "treat");
        const std::vector<std::uint8_t> pst = codes(post, "post");
        // Cluster ids are required here and None is no default, unlike in panel_fe and iv_2sls,
        // where leaving them out passes nullopt.
        const std::vector<std::uint64_t> clusters = tl_py::arg_u64_seq(cluster_ids, "cluster_ids");
        const em::did::DidResult r = tl_py::unwrap(em::did::did_canonical(yv, t, pst, clusters), "did failed: ");
        return tl_py::record_dict(r);
      },
      py::arg("y"), py::arg("treat"), py::arg("post"), py::arg("cluster_ids"),
      doc("did(y, treat, post, cluster_ids)",
          "Canonical two-group, two-period difference-in-differences with classical and cluster-robust\n"
          "standard errors of the effect on the treated.")
          .c_str());
}

TL_PY_ENTRY(event_study, did) {
  m.def(
      "event_study",
      [](py::object y, py::object entity_ids, py::object time_ids, py::object relative_time, py::object min_lag,
         py::object max_lag, py::object reference_period, py::object cluster_ids) {
        const std::vector<double> yv = tl_py::arg_f64_seq(y, "y");
        const std::vector<std::uint64_t> entities = tl_py::arg_u64_seq(entity_ids, "entity_ids");
        const std::vector<std::uint64_t> times = tl_py::arg_u64_seq(time_ids, "time_ids");
        const std::vector<std::int64_t> rel = signed_ints(relative_time, "relative_time");
        // The window includes both ends. With min_lag = -3, max_lag = 2 and reference_period = -1,
        // indicators exist for -3, -2, 0, 1 and 2, and each coefficient is read relative to period
        // -1. The three values are only converted here; their order is not compared in this
        // binding.
        const std::int64_t lo = tl_py::arg_i64(min_lag, "min_lag");
        const std::int64_t hi = tl_py::arg_i64(max_lag, "max_lag");
        const std::int64_t ref = tl_py::arg_i64(reference_period, "reference_period");
        const std::vector<std::uint64_t> clusters = tl_py::arg_u64_seq(cluster_ids, "cluster_ids");
        const em::did::EventStudyResult r = tl_py::unwrap(
            em::did::event_study(yv, entities, times, rel, lo, hi, ref, clusters), "event_study failed: ");
        return tl_py::record_dict(r);
      },
      py::arg("y"), py::arg("entity_ids"), py::arg("time_ids"), py::arg("relative_time"), py::arg("min_lag"),
      py::arg("max_lag"), py::arg("reference_period"), py::arg("cluster_ids"),
      doc("event_study(y, entity_ids, time_ids, relative_time, min_lag, max_lag, reference_period, cluster_ids)",
          "Event study with entity and time fixed effects: one indicator per event time in\n"
          "[min_lag, max_lag] except the reference period, with cluster-robust standard errors.")
          .c_str());
}

TL_PY_ENTRY(iv_2sls, event_study) {
  m.def(
      "iv_2sls",
      [](py::object y, py::object x_exog, py::object k_exog, py::object x_endog, py::object k_endog, py::object z,
         py::object m_obj, py::object exog_names, py::object endog_names, py::object cluster_ids) {
        const std::vector<double> yv = tl_py::arg_f64_seq(y, "y");
        const std::vector<double> xe = tl_py::arg_f64_seq(x_exog, "x_exog");
        const std::uint64_t ke = tl_py::arg_u64(k_exog, "k_exog");
        const std::vector<double> xn = tl_py::arg_f64_seq(x_endog, "x_endog");
        const std::uint64_t kn = tl_py::arg_u64(k_endog, "k_endog");
        const std::vector<double> zv = tl_py::arg_f64_seq(z, "z");
        const std::uint64_t mm = tl_py::arg_u64(m_obj, "m");
        const std::vector<std::string> en = opt_names(exog_names, "exog_names");
        const std::vector<std::string> nn = opt_names(endog_names, "endog_names");
        const auto clusters = tl_py::arg_opt_u64_seq(cluster_ids, "cluster_ids");
        // One prefix serves the three block layouts and the fit, so any failure among them is
        // labelled with the function name.
        const char* failed = "iv_2sls failed: ";
        const std::size_t n = yv.size();
        // All three blocks take their row count from y and differ only in width. For n = 100,
        // k_exog = 2, k_endog = 1 and m = 3, the flat inputs hold 200, 100 and 300 values. The
        // source vectors must outlive the fit, which reads the blocks built over them.
        const tl_core::RowMajorView exog = tl_py::unwrap(tl_core::flat_rows(xe, n, ke, "x_exog", "k_exog"), failed);
        const tl_core::RowMajorView endog = tl_py::unwrap(tl_core::flat_rows(xn, n, kn, "x_endog", "k_endog"), failed);
        const tl_core::RowMajorView inst = tl_py::unwrap(tl_core::flat_rows(zv, n, mm, "z", "m"), failed);
        const em::iv::IvResult r =
            tl_py::unwrap(em::iv::iv_2sls(yv, exog, endog, inst, en, nn, opt_span(clusters)), failed);
        return tl_py::record_dict(r);
      },
      py::arg("y"), py::arg("x_exog"), py::arg("k_exog"), py::arg("x_endog"), py::arg("k_endog"), py::arg("z"),
      py::arg("m"), py::kw_only(), py::arg("exog_names") = py::none(), py::arg("endog_names") = py::none(),
      py::arg("cluster_ids") = py::none(),
      doc("iv_2sls(y, x_exog, k_exog, x_endog, k_endog, z, m, *, exog_names=None, endog_names=None, "
          "cluster_ids=None)",
          "Two-stage least squares with first-stage diagnostics per endogenous regressor. Blocks are\n"
          "row-major; put a constant column into x_exog for an intercept.")
          .c_str());
}

TL_PY_ENTRY(aipw_ate, iv_2sls) {
  m.def(
      "aipw_ate",
      [](py::object y, py::object treat, py::object propensity, py::object mu1, py::object mu0, py::object trim) {
        // The five arrays are aligned by position, one unit per index. For a treated unit the
        // estimator's usual score is mu1 - mu0 + (y - mu1) / e: with y = 5, mu1 = 4, mu0 = 3 and e
        // = 0.5 that is 1 + 2 = 3. Controls use the residual from mu0 divided by 1 - e, with a
        // minus sign.
        const std::vector<double> yv = tl_py::arg_f64_seq(y, "y");
        const std::vector<std::uint8_t> t = codes(treat, "treat");
        const std::vector<double> e = tl_py::arg_f64_seq(propensity, "propensity");
        const std::vector<double> m1 = tl_py::arg_f64_seq(mu1, "mu1");
        const std::vector<double> m0 = tl_py::arg_f64_seq(mu0, "mu0");
        // Propensities near 0 or 1 make the inverse weights very large; 0.001 for a treated unit
        // means a weight of 1000. The value is passed on as given, with no range check in this
        // binding.
        const double tr = tl_py::arg_f64(trim, "trim");
        const em::aipw::AipwResult r = tl_py::unwrap(em::aipw::aipw_ate(yv, t, e, m1, m0, tr), "aipw_ate failed: ");
        return tl_py::record_dict(r);
      },
      py::arg("y"), py::arg("treat"), py::arg("propensity"), py::arg("mu1"), py::arg("mu0"), py::kw_only(),
      py::arg("trim") = 0.01,
      doc("aipw_ate(y, treat, propensity, mu1, mu0, *, trim=0.01)",
          "Augmented inverse-propensity-weighted (doubly robust) average treatment effect.")
          .c_str());
}

TL_PY_ENTRY(rosenbaum_bounds, aipw_ate) {
  m.def(
      "rosenbaum_bounds",
      [](py::object y_treated, py::object y_control, py::object gammas) {
        // Pairs are formed by position: y_treated[i] is matched with y_control[i], so sorting or
        // filtering one array alone changes the result.
        const std::vector<double> yt = tl_py::arg_f64_seq(y_treated, "y_treated");
        const std::vector<double> yc = tl_py::arg_f64_seq(y_control, "y_control");
        // Each gamma bounds how far hidden bias may shift the odds of treatment within a pair. At
        // 1 both units are equally likely to be treated; at 2 the probability lies between 1/3 and
        // 2/3.
        const std::vector<double> g = tl_py::arg_f64_seq(gammas, "gammas");
        const em::aipw::RosenbaumResult r =
            tl_py::unwrap(em::aipw::rosenbaum_bounds(yt, yc, g), "rosenbaum_bounds failed: ");
        return tl_py::record_dict(r);
      },
      py::arg("y_treated"), py::arg("y_control"), py::arg("gammas"),
      doc("rosenbaum_bounds(y_treated, y_control, gammas)",
          "Rosenbaum sensitivity bounds of the one-sided Wilcoxon signed-rank p-value over matched pairs.")
          .c_str());
}
