// The Python time-series surface: the KalmanModel class, the filter, smoother, forecast,
// simulation and EM functions, and the volatility fits. Every entry keeps the interpreter
// lock for its whole run.
#include <pybind11/pybind11.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "dispatch.hpp"
#include "helpers/convert.hpp"
#include "helpers/init_guard.hpp"
#include "helpers/interrupt.hpp"
#include "helpers/logging.hpp"
#include "helpers/registry.hpp"
#include "inference/timeseries/em.hpp"
#include "inference/timeseries/forecast.hpp"
#include "inference/timeseries/kalman.hpp"
#include "inference/timeseries/simulate.hpp"
#include "inference/timeseries/volatility.hpp"

namespace py = pybind11;

namespace {

namespace kf = tl_inference::timeseries::kalman;
namespace fc = tl_inference::timeseries::forecast;
namespace sim = tl_inference::timeseries::simulate;
namespace em = tl_inference::timeseries::em;
namespace vol = tl_inference::timeseries::volatility;
using Eigen::MatrixXd;
using Eigen::VectorXd;
using tl_py::doc;

// The Python object owns its model by value. The entries below read it through a const reference,
// so fitting or simulating does not change the object the caller passed in.
struct PyKalmanModel {
  kf::KalmanModel model;
};

// Checks the type first so that the TypeError names the argument and the type received. The
// reference returned points inside the Python object, so it is valid only while the caller holds
// that object; the entries do so through their own model parameter.
const kf::KalmanModel& model_arg(py::handle obj) {
  if (!py::isinstance<PyKalmanModel>(obj)) {
    tl_py::raise_type_error(std::string("argument 'model': '") + Py_TYPE(obj.ptr())->tp_name +
                            "' object cannot be converted to 'KalmanModel'");
  }
  return tl_py::cast_initialised<PyKalmanModel>(obj).model;
}

// Observation rows, flat: None is a missing component (NaN); a float NaN or infinity is
// refused. Rows are read in order and the first failing row raises.
struct ObservationRows {
  // All rows end to end. For [[1, 2], [None], [3, 4]] this holds 1, 2, NaN, 3, 4 and starts holds
  // 0, 2, 3, 5.
  std::vector<double> values;
  std::vector<std::size_t> starts;  // row t is values[starts[t] .. starts[t + 1])

  // starts must never be empty, or the subtraction would wrap to a huge value; observation_rows
  // pushes the leading 0 before anything else.
  std::size_t size() const { return starts.size() - 1; }
  // Equal counts mean one value per row only because empty rows are refused: [[1, 2], []] also has
  // two values in two rows. With no rows at all this is true.
  bool all_scalar() const { return values.size() == size(); }
  // Copies each row into its own vector, so the result does not depend on this object and may
  // outlive it. Rows may differ in length; nothing here compares them with the model's observation
  // size.
  std::vector<VectorXd> vectors() const {
    std::vector<VectorXd> out;
    out.reserve(size());
    for (std::size_t t = 0; t < size(); ++t) {
      out.push_back(
          Eigen::Map<const VectorXd>(values.data() + starts[t], static_cast<Eigen::Index>(starts[t + 1] - starts[t])));
    }
    return out;
  }
};

std::string row_name(Py_ssize_t t) { return "y[" + std::to_string(t) + "]"; }

// Flattens the Python rows in one pass and records where each row ends. Reading an element can run
// Python code, which may change the very lists being read, so sizes are checked again and
// references are held wherever that can happen.
ObservationRows observation_rows(py::handle ys) {
  const py::object outer = tl_py::arg_fast_seq(ys, "ys");
  ObservationRows rows;
  rows.starts.reserve(static_cast<std::size_t>(PySequence_Fast_GET_SIZE(outer.ptr())) + 1);
  // The start of row 0. It also makes size() return 0 for an empty ys.
  rows.starts.push_back(0);
  for (Py_ssize_t t = 0; t < PySequence_Fast_GET_SIZE(outer.ptr()); ++t) {
    // Held while read: an item's __float__ may change the outer list.
    const py::object row_obj = py::reinterpret_borrow<py::object>(PySequence_Fast_GET_ITEM(outer.ptr(), t));
    const py::object row = tl_py::arg_fast_seq(row_obj, "ys");
    const Py_ssize_t len = PySequence_Fast_GET_SIZE(row.ptr());
    // all_scalar relies on this rule to tell one-value rows from mixed lengths.
    if (len == 0) throw py::value_error(row_name(t) + " must be non-empty");
    for (Py_ssize_t i = 0; i < len; ++i) {
      // A __float__ call on an earlier item may have resized the row. The item macro below does no
      // bounds check, so a shorter list would be read past its end.
      if (PySequence_Fast_GET_SIZE(row.ptr()) != len) throw py::value_error(row_name(t) + " changed size while read");
      PyObject* item = PySequence_Fast_GET_ITEM(row.ptr(), i);
      double v;
      if (item == Py_None) {
        // A missing component travels on as NaN. This is the only way a NaN gets into values,
        // since the finiteness check below refuses one given as a float.
        v = std::numeric_limits<double>::quiet_NaN();
      } else if (PyFloat_CheckExact(item)) {
        // Exact floats take the short way: reading them runs no Python code, so the borrowed item
        // needs no reference of its own.
        v = PyFloat_AS_DOUBLE(item);
      } else {
        // Keeps the item alive during its own __float__, which could remove it from the row; the
        // error message below still reads its type.
        const py::object held = py::reinterpret_borrow<py::object>(item);
        v = PyFloat_AsDouble(item);
        // -1.0 is both a legal observation and the failure value of PyFloat_AsDouble, so only a
        // pending exception tells them apart.
        if (v == -1.0 && PyErr_Occurred()) {
          // Only a TypeError is reworded to name the argument. Others pass through unchanged, such
          // as the OverflowError for an integer too large for a double, or whatever a custom
          // __float__ raises.
          if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
          PyErr_Clear();
          tl_py::raise_type_error(std::string("argument 'ys': '") + Py_TYPE(item)->tp_name +
                                  "' object cannot be interpreted as a float");
        }
      }
      // The comparison with Py_None lets through the NaN written for a missing component while a
      // float NaN from the caller is refused.
      if (!std::isfinite(v) && item != Py_None) {
        throw py::value_error(row_name(t) + " must contain only finite values or None");
      }
      rows.values.push_back(v);
    }
    // The end of this row is also the start of the next one, so the lengths need no array of their
    // own.
    rows.starts.push_back(rows.values.size());
  }
  return rows;
}

// Lists built directly through the C API: the filter's arrays reach 10^5 rows and more.

// The cyclic collector would run many times over while 10^5 lists are created, each run
// walking every container made so far; none of them can form a cycle, so it is paused for
// the conversion and restored after.
struct GcPause {
  // State before the pause. If the caller had already switched the collector off, or an outer
  // pause is active, this is 0 and the destructor leaves it off.
  int was_enabled;
  GcPause() : was_enabled(PyGC_Disable()) {}
  // Runs on exceptions too, so a failed conversion does not leave the collector disabled for the
  // rest of the process.
  ~GcPause() {
    if (was_enabled) PyGC_Enable();
  }
  // A copy would have its own destructor and switch the collector back on while the original pause
  // is still in use.
  GcPause(const GcPause&) = delete;
  GcPause& operator=(const GcPause&) = delete;
};

// Floats are immutable: a run of equal values (a converged covariance) shares one object.
class FloatMaker {
 public:
  // Returns a new reference in both branches, which the receiving list takes over. For 2.0, 2.0,
  // 3.0 the first two slots share one object with two references and the third gets a new one.
  // Only the latest value is remembered, so 2.0, 3.0, 2.0 creates three objects.
  PyObject* make(double v) {
    // The bits are compared rather than the values: a NaN then matches an identical NaN, and -0.0
    // is not replaced by 0.0. The null test is needed because bits_ starts at 0, which is also the
    // bit pattern of 0.0.
    if (last_ != nullptr && std::bit_cast<std::uint64_t>(v) == bits_) {
      Py_INCREF(last_);
      return last_;
    }
    PyObject* f = PyFloat_FromDouble(v);
    if (f == nullptr) throw py::error_already_set();
    last_ = f;  // borrowed: the list that receives f keeps it alive while the result is built
    bits_ = std::bit_cast<std::uint64_t>(v);
    return f;
  }

 private:
  // Not counted, so a FloatMaker must not be used after the lists it filled have been released.
  // Each one here is a local of a single conversion.
  PyObject* last_ = nullptr;
  std::uint64_t bits_ = 0;
};

// The slots are null until filled, so the list must not be given to Python code before every one
// of them is set.
PyObject* new_list(Py_ssize_t n) {
  PyObject* list = PyList_New(n);
  if (list == nullptr) throw py::error_already_set();
  return list;
}

// Fills a new list; on failure the list (and whatever it holds) is released.
template <class F>
PyObject* filled_list(Py_ssize_t n, F&& item) {
  PyObject* list = new_list(n);
  try {
    // item must return a new reference, because the macro takes it over. It may throw, and the
    // slots from i onwards are then still null.
    for (Py_ssize_t i = 0; i < n; ++i) PyList_SET_ITEM(list, i, item(i));
  } catch (...) {
    // With nested calls each level releases its own list: a failing inner row frees itself first,
    // then the exception reaches the outer level, which frees the rows already finished.
    Py_DECREF(list);
    throw;
  }
  return list;
}

// Takes the caller's FloatMaker rather than making one, so a run of equal values can continue from
// one vector into the next.
PyObject* vector_list(const VectorXd& v, FloatMaker& fm) {
  return filled_list(v.size(), [&](Py_ssize_t i) { return fm.make(v[i]); });
}

// Eigen stores these matrices by column, while Python expects a list of rows, so elements are
// addressed as (i, j) and not copied in storage order. The matrix with rows 1 2 and 3 4 becomes
// [[1.0, 2.0], [3.0, 4.0]].
PyObject* matrix_list(const MatrixXd& m, FloatMaker& fm) {
  return filled_list(
      m.rows(), [&](Py_ssize_t i) { return filled_list(m.cols(), [&](Py_ssize_t j) { return fm.make(m(i, j)); }); });
}

// Converts a whole series with one FloatMaker. A 1×1 covariance that stays the same from step 50
// on is then one float object shared by all later steps; in larger matrices only neighbours in
// reading order can share.
template <class T>
py::list list_of(const std::vector<T>& items) {
  // Covers the construction of the whole nested list and ends on return, once no more containers
  // are being created.
  GcPause pause;
  FloatMaker fm;
  PyObject* list = filled_list(static_cast<Py_ssize_t>(items.size()), [&](Py_ssize_t i) {
    // The choice is made at compile time, since vector_list and matrix_list take different types.
    // Anything that is not a VectorXd is treated as a matrix.
    if constexpr (std::is_same_v<T, VectorXd>) {
      return vector_list(items[static_cast<std::size_t>(i)], fm);
    } else {
      return matrix_list(items[static_cast<std::size_t>(i)], fm);
    }
  });
  return py::reinterpret_steal<py::list>(list);
}

py::list vectors(const std::vector<VectorXd>& v) { return list_of(v); }
py::list matrices(const std::vector<MatrixXd>& v) { return list_of(v); }
// [[v] for v in values] and [[[v]] for v in values].
py::list scalar_vectors(const std::vector<double>& values) {
  // Together with scalar_matrices this gives the fast path the same nesting as vectors and
  // matrices: the values 0.5 and 0.25 become [[0.5], [0.25]].
  GcPause pause;
  FloatMaker fm;
  return py::reinterpret_steal<py::list>(filled_list(static_cast<Py_ssize_t>(values.size()), [&](Py_ssize_t i) {
    return filled_list(1, [&](Py_ssize_t) { return fm.make(values[static_cast<std::size_t>(i)]); });
  }));
}

// Each value becomes a 1×1 matrix, so 0.5 and 0.25 give [[[0.5]], [[0.25]]]. Two inner lists are
// created per value, which is why the collector is paused here as well.
py::list scalar_matrices(const std::vector<double>& values) {
  GcPause pause;
  FloatMaker fm;
  return py::reinterpret_steal<py::list>(filled_list(static_cast<Py_ssize_t>(values.size()), [&](Py_ssize_t i) {
    return filled_list(1, [&](Py_ssize_t) {
      return filled_list(1, [&](Py_ssize_t) { return fm.make(values[static_cast<std::size_t>(i)]); });
    });
  }));
}

// For a single matrix, where only one list per row is created, so the collector is left running.
py::list matrix(const MatrixXd& m) {
  FloatMaker fm;
  return py::reinterpret_steal<py::list>(matrix_list(m, fm));
}

// Creates a single list however long the series is, so there is no run of new containers to pause
// the collector for.
py::list floats(const std::vector<double>& v) {
  FloatMaker fm;
  return py::reinterpret_steal<py::list>(filled_list(
      static_cast<Py_ssize_t>(v.size()), [&](Py_ssize_t i) { return fm.make(v[static_cast<std::size_t>(i)]); }));
}

py::list sigmas(const std::vector<double>& h) {
  std::vector<double> s(h.size());
  // Clamps before the root: a variance of 0.04 gives 0.2, and a slightly negative one gives 0
  // instead of NaN. A NaN variance stays NaN, because std::max returns its first argument when the
  // comparison is false.
  for (std::size_t i = 0; i < h.size(); ++i) s[i] = std::sqrt(std::max(h[i], 0.0));
  return floats(s);
}

// Shared by the filter, the smoother and the forecast, so a failure in the filtering stage reads
// "kalman_filter failed: " whichever of them was called.
kf::KalmanFilterResult run_filter(const kf::KalmanModel& model, const std::vector<VectorXd>& ys) {
  return tl_py::unwrap(kf::kalman_filter(model, ys), "kalman_filter failed: ");
}

// Builds the optimizer for the four volatility fits. Only the iteration limit and the tolerance
// come from Python, and max_iter is converted first, so it is reported first if both are bad.
tl_inference::optimizer::LbfgsbOptimizer optimizer_settings(py::handle max_iter, py::handle tol) {
  tl_inference::optimizer::LbfgsbOptimizer o;
  o.max_iter = tl_py::arg_u64(max_iter, "max_iter");
  o.tol = tl_py::arg_f64(tol, "tol");
  // Set explicitly so that the fits do not depend on the default values of LbfgsbOptimizer. A
  // change here affects all four fits at once.
  o.m = 0;
  o.smooth_bounds = false;
  o.line_search_preset = 0;
  return o;
}

// Adds its keys to the top level of the caller's dict rather than nesting them, so they must not
// clash with the keys a fit sets itself. A fit that stops without converging still returns
// normally and is recognised by converged being False.
void put_optimization(py::dict& d, const tl_inference::optimizer::OptimizationResult& r) {
  d["converged"] = r.converged;
  d["n_iter"] = r.n_iter;
  d["n_fev"] = r.n_fev;
  d["n_gev"] = r.n_gev;
  d["fval"] = r.fval;
  d["message"] = r.message;
}

}  // namespace

TL_PY_ENTRY(KalmanModel, DelayCorrectionModel) {
  tl_py::class_<PyKalmanModel> cls(
      m, "KalmanModel",
      doc("KalmanModel(f, q, h, r, m0, p0)",
          "Python wrapper for `tl_inference::timeseries::kalman::KalmanModel`.\n\nThe linear-Gaussian state-space "
          "model x_t = F x_{t−1} + w_t, w ~ N(0, Q), y_t = H x_t + v_t, v ~ N(0, R), with x_0 ~ N(m0, P0). Matrices "
          "are lists of rows: `f` and `q` are n×n, `h` m×n, `r` m×m, `m0` has n entries, `p0` n×n.")
          .c_str());
  // Works in three stages: Python types, then matrix and vector shapes, then the model as a whole.
  // A wrong type in p0 is therefore reported before a ragged f, although f comes first in the
  // signature.
  cls.def(py::init([](py::object f, py::object q, py::object h, py::object r, py::object m0, py::object p0) {
            // Every argument's type is checked before any value is.
            auto f_rows = tl_py::arg_rows(f, "f");
            auto q_rows = tl_py::arg_rows(q, "q");
            auto h_rows = tl_py::arg_rows(h, "h");
            auto r_rows = tl_py::arg_rows(r, "r");
            auto m0_vec = tl_py::arg_f64_seq(m0, "m0");
            auto p0_rows = tl_py::arg_rows(p0, "p0");
            // From here on errors use the names of the mathematical symbols (F, Q, P0), while the
            // type errors above use the Python argument names.
            MatrixXd fm = tl_py::dmatrix_from_nested("F", std::move(f_rows));
            MatrixXd qm = tl_py::dmatrix_from_nested("Q", std::move(q_rows));
            MatrixXd hm = tl_py::dmatrix_from_nested("H", std::move(h_rows));
            MatrixXd rm = tl_py::dmatrix_from_nested("R", std::move(r_rows));
            VectorXd m0v = tl_py::dvector_from_vec("m0", std::move(m0_vec));
            MatrixXd pm = tl_py::dmatrix_from_nested("P0", std::move(p0_rows));
            // create returns either a model or an error, and unwrap raises on the latter, so no
            // Python object is built around a model that create refused.
            return PyKalmanModel{tl_py::unwrap(kf::KalmanModel::create(std::move(fm), std::move(qm), std::move(hm),
                                                                       std::move(rm), std::move(m0v), std::move(pm)),
                                               "Failed to build KalmanModel: ")};
          }),
          py::arg("f"), py::arg("q"), py::arg("h"), py::arg("r"), py::arg("m0"), py::arg("p0"),
          doc("__init__(self, f, q, h, r, m0, p0)").c_str());
  cls.def(
      "n_state", [](const PyKalmanModel& s) { return s.model.n_state(); },
      doc("n_state($self)", "Dimension of the state vector.").c_str());
  cls.def(
      "n_obs", [](const PyKalmanModel& s) { return s.model.n_obs(); },
      doc("n_obs($self)", "Dimension of the observation vector.").c_str());
}

// Has two routes to one result format. A scalar model with one value per row runs on flat arrays;
// everything else goes through Eigen vectors and matrices. Both fill the same keys with the same
// nesting, so a change to one branch has to be repeated in the other.
TL_PY_ENTRY(kalman_filter, ads_adstock_geometric) {
  m.def(
      "kalman_filter",
      [](py::object model, py::object ys) {
        const kf::KalmanModel& km = model_arg(model);
        const ObservationRows rows = observation_rows(ys);
        py::dict d;
        // Both tests are needed: a scalar model given a row of two values must go to the general
        // filter, because the flat arrays have no room for the second value. An empty ys counts as
        // all scalar and takes the fast path when the model is scalar.
        if (km.is_scalar() && rows.all_scalar()) {
          // Long scalar series: the same filter on flat arrays.
          const kf::ScalarFilterArrays r =
              tl_py::unwrap(kf::scalar_filter(kf::ScalarStateSpace{km.f()(0, 0), km.q()(0, 0), km.h()(0, 0),
                                                                   km.r()(0, 0), km.m0()[0], km.p0()(0, 0)},
                                              rows.values),
                            "kalman_filter failed: ");
          d["log_likelihood"] = r.log_likelihood;
          // Wrapped again as one-element vectors, so Python code can read predicted_means[t][0]
          // whichever route was taken.
          d["predicted_means"] = scalar_vectors(r.predicted_means);
          d["predicted_covs"] = scalar_matrices(r.predicted_covs);
          d["filtered_means"] = scalar_vectors(r.filtered_means);
          d["filtered_covs"] = scalar_matrices(r.filtered_covs);
          return d;
        }
        const kf::KalmanFilterResult r = run_filter(km, rows.vectors());
        d["log_likelihood"] = r.log_likelihood;
        d["predicted_means"] = vectors(r.predicted_means);
        d["predicted_covs"] = matrices(r.predicted_covs);
        d["filtered_means"] = vectors(r.filtered_means);
        d["filtered_covs"] = matrices(r.filtered_covs);
        return d;
      },
      py::arg("model"), py::arg("ys"),
      doc("kalman_filter(model, ys)",
          "The Kalman filter of a `KalmanModel` over `ys` (a list of observation vectors; a NaN component is missing). "
          "Returns a dict: log_likelihood (exact Gaussian, constants included), predicted_means, predicted_covs, "
          "filtered_means, filtered_covs.")
          .c_str());
}

// Filters forward over the whole series first, then runs the smoother backward over the stored
// filter result. The filtered values returned are those the smoother started from, so both sets
// line up by time index.
TL_PY_ENTRY(kalman_smooth, kalman_filter) {
  m.def(
      "kalman_smooth",
      [](py::object model, py::object ys) {
        const kf::KalmanModel& km = model_arg(model);
        // vectors() copies the data, so the temporary ObservationRows may go at the end of this
        // statement.
        const std::vector<VectorXd> rows = observation_rows(ys).vectors();
        const kf::KalmanFilterResult r = run_filter(km, rows);
        // Takes no observations: what it needs from them is already in r, which must come from the
        // same model.
        const kf::KalmanSmootherResult s = tl_py::unwrap(kf::rts_smoother(km, r), "rts_smoother failed: ");
        py::dict d;
        d["log_likelihood"] = r.log_likelihood;
        d["filtered_means"] = vectors(r.filtered_means);
        d["filtered_covs"] = matrices(r.filtered_covs);
        d["smoothed_means"] = vectors(s.smoothed_means);
        d["smoothed_covs"] = matrices(s.smoothed_covs);
        return d;
      },
      py::arg("model"), py::arg("ys"),
      doc("kalman_smooth(model, ys)",
          "The Rauch-Tung-Striebel smoother after the filter. Returns a dict: log_likelihood, filtered_means, "
          "filtered_covs, smoothed_means, smoothed_covs.")
          .c_str());
}

// Starts from the given model and returns the fitted one as a new KalmanModel, which can be passed
// straight to the other Kalman functions. The options are converted before ys, so a bad option is
// reported without reading a long series first.
TL_PY_ENTRY(kalman_em, kalman_smooth) {
  m.def(
      "kalman_em",
      [](py::object model, py::object ys, py::object max_iter, py::object tol, py::object estimate_q,
         py::object estimate_r, py::object estimate_f, py::object estimate_h, py::object min_diag) {
        // A named local, so it stays alive for the whole fit and is destroyed on the error path
        // too.
        tl_py::LogFlush flush;  // the large-jitter warning
        const kf::KalmanModel& km = model_arg(model);
        em::KalmanEmConfig cfg;
        cfg.max_iter = tl_py::arg_u64(max_iter, "max_iter");
        cfg.tol = tl_py::arg_f64(tol, "tol");
        cfg.estimate_q = tl_py::arg_bool(estimate_q, "estimate_q");
        cfg.estimate_r = tl_py::arg_bool(estimate_r, "estimate_r");
        cfg.estimate_f = tl_py::arg_bool(estimate_f, "estimate_f");
        cfg.estimate_h = tl_py::arg_bool(estimate_h, "estimate_h");
        cfg.min_diag = tl_py::arg_f64(min_diag, "min_diag");
        const std::vector<VectorXd> rows = observation_rows(ys).vectors();
        // max_iter may ask for a long run: it stops on Ctrl-C.
        em::KalmanEmResult r =
            tl_py::unwrap(tl_py::interruptible([&] { return em::kalman_em(km, rows, cfg); }), "kalman_em failed: ");
        py::dict d;
        d["converged"] = r.converged;
        d["n_iter"] = r.n_iter;
        d["loglik_trace"] = floats(r.loglik_trace);
        // These four keys are copies as Python lists; changing them does not affect the model
        // returned beside them.
        d["f"] = matrix(r.model.f());
        d["h"] = matrix(r.model.h());
        d["q"] = matrix(r.model.q());
        d["r"] = matrix(r.model.r());
        // Must stay the last use of r.model: the move empties it, and the matrices above would be
        // read from a moved-from object if this came earlier.
        d["model"] = py::cast(PyKalmanModel{std::move(r.model)});
        return d;
      },
      py::arg("model"), py::arg("ys"), py::kw_only(), py::arg("max_iter") = 50, py::arg("tol") = 1e-6,
      py::arg("estimate_q") = true, py::arg("estimate_r") = true, py::arg("estimate_f") = false,
      py::arg("estimate_h") = false, py::arg("min_diag") = 1e-12,
      doc("kalman_em(model, ys, *, max_iter=50, tol=1e-6, estimate_q=True, estimate_r=True, estimate_f=False, "
          "estimate_h=False, min_diag=1e-12)",
          "Expectation-maximisation fit of Q and R (and with `estimate_f`/`estimate_h` of F and H) of a `KalmanModel` "
          "to `ys`, at most `max_iter` iterations, variances kept ≥ `min_diag`; `converged` is True only when the "
          "parameters have stopped changing to `tol`. Returns a dict: converged, n_iter, loglik_trace, f, h, q, r, "
          "model (the fitted `KalmanModel`).")
          .c_str());
}

// Runs the filter over ys, projects forward from its result, and adds intervals only on request.
// The scalar shortcut of kalman_filter is not used here, because the forecast needs the full
// filter result.
TL_PY_ENTRY(kalman_forecast, kalman_em) {
  m.def(
      "kalman_forecast",
      [](py::object model, py::object ys, py::object steps, py::object alpha) {
        const kf::KalmanModel& km = model_arg(model);
        const std::uint64_t n_steps = tl_py::arg_u64(steps, "steps");
        // A flag and a plain value rather than an optional: GCC's maybe-uninitialized analysis
        // loses track of an optional across the throwing calls below.
        const bool has_alpha = !alpha.is_none();
        // The 0.0 only fills the variable when no alpha was given and is not read in that case.
        // Converting here means that an alpha of the wrong type fails before the filter runs.
        const double a = has_alpha ? tl_py::arg_f64(alpha, "alpha") : 0.0;
        const std::vector<VectorXd> rows = observation_rows(ys).vectors();
        const kf::KalmanFilterResult r = run_filter(km, rows);
        const fc::KalmanForecastResult f =
            tl_py::unwrap(fc::kalman_forecast(km, r, n_steps), "kalman_forecast failed: ");
        py::dict d;
        d["state_means"] = vectors(f.state_means);
        d["state_covs"] = matrices(f.state_covs);
        d["obs_means"] = vectors(f.obs_means);
        d["obs_covs"] = matrices(f.obs_covs);
        // Without alpha these four keys are absent from the dict rather than set to None, so
        // callers should test for the key.
        if (has_alpha) {
          // Derived from the forecast f just computed, so the bounds belong to the same obs_means
          // and obs_covs that are returned.
          const fc::KalmanForecastIntervals iv =
              tl_py::unwrap(fc::kalman_forecast_intervals(f, a), "kalman_forecast_intervals failed: ");
          d["alpha"] = iv.alpha;
          d["z"] = iv.z;
          d["obs_lower"] = vectors(iv.obs_lower);
          d["obs_upper"] = vectors(iv.obs_upper);
        }
        return d;
      },
      py::arg("model"), py::arg("ys"), py::kw_only(), py::arg("steps") = 1, py::arg("alpha") = py::none(),
      doc("kalman_forecast(model, ys, *, steps=1, alpha=None)",
          "Forecasts `steps` periods past the end of `ys`: state and observation means and covariances, and with "
          "`alpha` (e.g. 0.05) the two-sided (1 − alpha) observation intervals. Returns a dict: state_means, "
          "state_covs, obs_means, obs_covs, alpha, z, obs_lower, obs_upper.")
          .c_str());
}

// Settles where the path starts, then leaves the random draws to the library. The seed has a fixed
// default, so repeated calls without one use the same seed, and separate paths need different
// seeds.
TL_PY_ENTRY(kalman_simulate, kalman_forecast) {
  m.def(
      "kalman_simulate",
      [](py::object model, py::object t_max, py::object seed, py::object init, py::object x0) {
        const kf::KalmanModel& km = model_arg(model);
        const std::uint64_t steps = tl_py::arg_u64(t_max, "t_max");
        const std::uint64_t s = tl_py::arg_u64(seed, "seed");
        const std::string how = tl_py::arg_str(init, "init");
        // Stays empty for "sample", which tells the simulation to draw the initial state itself.
        std::optional<VectorXd> start;
        // x0 is tested first and wins over init. The text of init is then not checked against the
        // accepted words, although it must still convert as a string above.
        if (!x0.is_none()) {
          start = tl_py::dvector_from_vec("x0", tl_py::arg_f64_seq(x0, "x0"));
        } else if (how == "mean") {
          // Copies the mean, so the model is not tied to the start vector passed on.
          start = km.m0();
        } else if (how != "sample") {
          throw py::value_error("init must be one of {'sample','mean'} (or pass x0=...)");
        }
        const sim::KalmanSimResult r =
            tl_py::unwrap(sim::kalman_simulate_with_x0(km, steps, s, start), "kalman_simulate failed: ");
        py::dict d;
        d["xs"] = vectors(r.xs);
        d["ys"] = vectors(r.ys);
        return d;
      },
      py::arg("model"), py::kw_only(), py::arg("t_max"), py::arg("seed") = 42, py::arg("init") = "sample",
      py::arg("x0") = py::none(),
      doc("kalman_simulate(model, *, t_max, seed=42, init=\"sample\", x0=None)",
          "Simulates `t_max` periods of the model: the initial state drawn from N(m0, P0) (`init`=\"sample\"), set to "
          "m0 (\"mean\") or given as `x0`. Returns a dict: xs, ys. "
          "Every draw comes from one generator seeded with seed, so different seeds give independent paths.")
          .c_str());
}

// Fits one return series, given as a flat list of numbers and not as the rows that the Kalman
// functions take. With omega 0.05, alpha 0.1 and beta 0.85 the recursion described below starts
// from 0.05 / (1 − 0.95) = 1.
TL_PY_ENTRY(garch11_fit, kalman_simulate) {
  m.def(
      "garch11_fit",
      [](py::object ys, py::object max_iter, py::object tol, py::object alpha_beta_max, py::object min_var) {
        const std::vector<double> y = tl_py::arg_f64_seq(ys, "ys");
        vol::Garch11Config cfg;
        cfg.optimizer = optimizer_settings(max_iter, tol);
        // The cap must stay below 1 for the starting variance to be finite, since its divisor is 1
        // − alpha − beta.
        cfg.alpha_beta_max = tl_py::arg_f64(alpha_beta_max, "alpha_beta_max");
        cfg.min_var = tl_py::arg_f64(min_var, "min_var");
        const vol::Garch11Fit r = tl_py::unwrap(vol::garch11_fit(y, cfg), "garch11_fit failed: ");
        py::dict params;
        params["mu"] = r.mu;
        params["omega"] = r.omega;
        params["alpha"] = r.alpha;
        params["beta"] = r.beta;
        py::dict d;
        // Parameters sit in their own dict, apart from the optimizer's figures at the top level;
        // the other volatility fits use the same layout.
        d["params"] = params;
        d["log_likelihood"] = r.log_likelihood;
        d["conditional_variance"] = floats(r.conditional_variance);
        // Derived from the variance list above, so both have the same length and index.
        d["conditional_sigma"] = sigmas(r.conditional_variance);
        put_optimization(d, r.optimization);
        return d;
      },
      py::arg("ys"), py::kw_only(), py::arg("max_iter") = 1000, py::arg("tol") = 1e-6,
      py::arg("alpha_beta_max") = 0.999, py::arg("min_var") = 1e-18,
      doc("garch11_fit(ys, *, max_iter=1000, tol=1e-6, alpha_beta_max=0.999, min_var=1e-18)",
          "GARCH(1,1) with a constant mean: y_t = mu + e_t, h_t = omega + alpha·e_{t−1}² + beta·h_{t−1}, Gaussian "
          "errors, fitted by maximum likelihood with alpha + beta ≤ `alpha_beta_max` and h_t ≥ `min_var`. The "
          "recursion starts from the unconditional variance omega/(1 − alpha − beta). Returns a dict: params (mu, "
          "omega, alpha, beta), log_likelihood (with its constants), conditional_variance, conditional_sigma, "
          "converged, n_iter, n_fev, n_gev, fval, message.")
          .c_str());
}

// Fits the volatility through a linear state-space form, so its output is a smoothed state rather
// than a conditional variance, and it has smoothed_h and smoothed_sigma where the GARCH fits have
// conditional_variance and conditional_sigma.
TL_PY_ENTRY(sv_logchi2_fit, garch11_fit) {
  m.def(
      "sv_logchi2_fit",
      [](py::object ys, py::object max_iter, py::object tol, py::object log_eps) {
        const std::vector<double> y = tl_py::arg_f64_seq(ys, "ys");
        vol::SvLogChi2Config cfg;
        cfg.optimizer = optimizer_settings(max_iter, tol);
        // Added to the squared return before the logarithm: with the default, a zero return gives
        // log(1e-12), about −27.6, instead of minus infinity.
        cfg.log_eps = tl_py::arg_f64(log_eps, "log_eps");
        const vol::SvLogChi2Fit r = tl_py::unwrap(vol::sv_logchi2_fit(y, cfg), "sv_logchi2_fit failed: ");
        py::dict params;
        params["mu"] = r.mu;
        params["phi"] = r.phi;
        params["sigma"] = r.sigma;
        py::dict d;
        d["params"] = params;
        d["log_likelihood"] = r.log_likelihood;
        d["smoothed_h"] = floats(r.smoothed_h);
        // Taken from the fit as it is and not passed through sigmas: smoothed_h is a log-variance,
        // which may well be negative, so a square root of it would be wrong.
        d["smoothed_sigma"] = floats(r.smoothed_sigma);
        put_optimization(d, r.optimization);
        return d;
      },
      py::arg("ys"), py::kw_only(), py::arg("max_iter") = 1000, py::arg("tol") = 1e-6, py::arg("log_eps") = 1e-12,
      doc("sv_logchi2_fit(ys, *, max_iter=1000, tol=1e-6, log_eps=1e-12)",
          "Stochastic volatility by the log-χ² state-space approximation: log(y_t² + eps) = h_t + noise, h_t = mu + "
          "phi·(h_{t−1} − mu) + sigma·η_t, fitted by the Kalman filter's likelihood; `log_eps` keeps the logarithm "
          "finite at zero returns. Returns a dict: params (mu, phi, sigma), log_likelihood, smoothed_h, "
          "smoothed_sigma, converged, n_iter, n_fev, n_gev, fval, message.")
          .c_str());
}

// Models the logarithm of the variance, so the variance is positive whatever the signs of the
// coefficients. This is why the function takes neither a variance floor nor a persistence cap,
// unlike the other two GARCH fits.
TL_PY_ENTRY(egarch11_fit, sv_logchi2_fit) {
  m.def(
      "egarch11_fit",
      [](py::object ys, py::object max_iter, py::object tol) {
        const std::vector<double> y = tl_py::arg_f64_seq(ys, "ys");
        vol::Egarch11Config cfg;
        cfg.optimizer = optimizer_settings(max_iter, tol);
        const vol::Egarch11Fit r = tl_py::unwrap(vol::egarch11_fit(y, cfg), "egarch11_fit failed: ");
        py::dict params;
        params["mu"] = r.mu;
        params["omega"] = r.omega;
        params["alpha"] = r.alpha;
        // Weights the signed residual, so with a negative gamma a fall raises the next variance
        // more than a rise of the same size.
        params["gamma"] = r.gamma;
        params["beta"] = r.beta;
        py::dict d;
        d["params"] = params;
        d["log_likelihood"] = r.log_likelihood;
        // Already on the variance scale like the other GARCH fits, not the logarithm, so sigmas
        // can take its root.
        d["conditional_variance"] = floats(r.conditional_variance);
        d["conditional_sigma"] = sigmas(r.conditional_variance);
        put_optimization(d, r.optimization);
        return d;
      },
      py::arg("ys"), py::kw_only(), py::arg("max_iter") = 1000, py::arg("tol") = 1e-6,
      doc("egarch11_fit(ys, *, max_iter=1000, tol=1e-6)",
          "EGARCH(1,1): log h_t = omega + alpha·(|z_{t−1}| − E|z|) + gamma·z_{t−1} + beta·log h_{t−1}, z the "
          "standardised residuals, Gaussian errors. Returns the same keys as `garch11_fit`, params (mu, omega, alpha, "
          "gamma, beta).")
          .c_str());
}

TL_PY_ENTRY(gjr_garch11_fit, egarch11_fit) {
  m.def(
      "gjr_garch11_fit",
      [](py::object ys, py::object max_iter, py::object tol, py::object persistence_max, py::object min_var) {
        const std::vector<double> y = tl_py::arg_f64_seq(ys, "ys");
        vol::GjrGarch11Config cfg;
        cfg.optimizer = optimizer_settings(max_iter, tol);
        // Plays the part of alpha_beta_max in garch11_fit under another name, because gamma enters
        // the sum as well.
        cfg.persistence_max = tl_py::arg_f64(persistence_max, "persistence_max");
        cfg.min_var = tl_py::arg_f64(min_var, "min_var");
        const vol::GjrGarch11Fit r = tl_py::unwrap(vol::gjr_garch11_fit(y, cfg), "gjr_garch11_fit failed: ");
        py::dict params;
        params["mu"] = r.mu;
        params["omega"] = r.omega;
        params["alpha"] = r.alpha;
        params["gamma"] = r.gamma;
        params["beta"] = r.beta;
        py::dict d;
        d["params"] = params;
        d["log_likelihood"] = r.log_likelihood;
        d["conditional_variance"] = floats(r.conditional_variance);
        d["conditional_sigma"] = sigmas(r.conditional_variance);
        put_optimization(d, r.optimization);
        return d;
      },
      py::arg("ys"), py::kw_only(), py::arg("max_iter") = 1000, py::arg("tol") = 1e-6,
      py::arg("persistence_max") = 0.999, py::arg("min_var") = 1e-18,
      doc("gjr_garch11_fit(ys, *, max_iter=1000, tol=1e-6, persistence_max=0.999, min_var=1e-18)",
          "GJR-GARCH(1,1): as `garch11_fit` with the leverage term gamma·e_{t−1}²·[e_{t−1} < 0] and alpha + beta + "
          "gamma/2 ≤ `persistence_max`. Returns the same keys, params (mu, omega, alpha, gamma, beta).")
          .c_str());
}
