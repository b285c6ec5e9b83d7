// The Python ODE functions: lsoda and lsoda_callback, forward_sensitivity_solve and
// forward_sensitivity_solve_callback, rk4_linear and rk4_linear_dde. Each keeps the
// interpreter lock for its whole run, so callbacks are called on the calling thread.
//
// Callback failures cannot travel through the solvers (systems have no error channel). An
// exception or a result of the wrong shape goes into the call's error slot (the first one
// is kept), the solver receives zeros and runs on, and the call raises it afterwards. A
// result of the right shape holding NaN or an infinity goes to the solver unchanged, so the
// attempt fails its error or Newton test and is retried smaller; its message is kept aside
// and raised only when the solve then fails.
#include <Python.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "dispatch.hpp"
#include "helpers/convert.hpp"
#include "helpers/registry.hpp"
#include "inference/ode/linear_param_system.hpp"
#include "inference/ode/linear_system.hpp"
#include "inference/ode/lsoda.hpp"
#include "inference/ode/options.hpp"
#include "inference/ode/rk4_linear.hpp"
#include "inference/ode/rk4_linear_dde.hpp"
#include "inference/ode/sensitivity.hpp"

namespace py = pybind11;

namespace {

namespace oa = tl_inference::ode_adaptive;
using tl_inference::ode::OdeSolution;
using tl_py::doc;

constexpr double kInf = std::numeric_limits<double>::infinity();

// ---- callback failures ---------------------------------------------------------------

// The failures of one call: the slot (first hard failure) and the first non-finite result.
struct CallbackErrors {
  // Made anew for each CallbackErrors, so a failure in one solve cannot show up in the next.
  tl_py::CallbackErrorSlotPtr slot = std::make_shared<tl_py::CallbackErrorSlot>();
  // Ranks below the slot: finish_callback_solve reads it only when the slot gave nothing and the
  // solve itself failed.
  std::optional<std::string> non_finite;

  // Without an interrupt this is an ordinary failure, and later callbacks are still called,
  // because the eval functions stop only on interrupted().
  void fail(std::string message, py::object interrupt = {}) {
    tl_py::set_callback_error(slot, std::move(message), std::move(interrupt));
  }
  // Once the user interrupted a callback, the rest of the run calls none.
  bool interrupted() const { return slot->has_interrupt(); }
  void note_non_finite(std::string message) {
    if (!non_finite) non_finite = std::move(message);
  }
};

// The pending Python exception as "<type qualname>: <str>", clearing it. An exception that is
// not an Exception (KeyboardInterrupt, SystemExit) is also handed out in `interrupt`.
std::string take_exception_text(py::object* interrupt = nullptr) {
  // PyErr_Fetch clears the pending error and hands over three references, any of which may be
  // null; they are released at the end. Normalising turns value into a real exception instance,
  // which the type test and str() below rely on.
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  if (interrupt && value && !PyErr_GivenExceptionMatches(value, PyExc_Exception)) {
    // Fetch returns the traceback apart from the exception, so it is attached again; otherwise the
    // interrupt raised after the solve would not show where in the callback it arose.
    if (tb) PyException_SetTraceback(value, tb);
    *interrupt = py::reinterpret_borrow<py::object>(value);
  }
  // Stays in place when no type was fetched or its name cannot be read. In the usual case
  // ValueError("bad") becomes "ValueError: bad".
  std::string name = "<unknown>";
  if (type) {
    if (PyObject* qn = PyObject_GetAttrString(type, "__qualname__")) {
      if (const char* c = PyUnicode_Check(qn) ? PyUnicode_AsUTF8(qn) : nullptr) name = c;
      Py_DECREF(qn);
    }
    // A failed name lookup or encoding leaves an error of its own, which must be gone before
    // PyObject_Str runs more Python code.
    PyErr_Clear();
  }
  std::string text = "<exception str() failed>";
  // str() may run a user's __str__ and raise itself; the placeholder text then remains and the new
  // error is cleared below.
  if (PyObject* s = value ? PyObject_Str(value) : nullptr) {
    // The characters belong to s, so they are copied into text before s is released. A string that
    // cannot be encoded as UTF-8 gives null and keeps the placeholder.
    if (const char* c = PyUnicode_AsUTF8(s)) text = c;
    Py_DECREF(s);
  }
  PyErr_Clear();
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(tb);
  return name + ": " + text;
}

// Takes the interpreter lock when the calling thread does not hold it.
class EnsureGil {
 public:
  // Remembers whether the lock was already held. The destructor releases it only if it was taken
  // here, so a caller that holds the lock still holds it afterwards.
  EnsureGil() : held_(PyGILState_Check() != 0) {
    if (!held_) state_ = PyGILState_Ensure();
  }
  ~EnsureGil() {
    if (!held_) PyGILState_Release(state_);
  }
  // A copy would release the same state a second time.
  EnsureGil(const EnsureGil&) = delete;
  EnsureGil& operator=(const EnsureGil&) = delete;

 private:
  bool held_;
  PyGILState_STATE state_{};
};

// A new list of floats, or nullptr with a Python error pending.
PyObject* new_float_list(std::span<const double> v) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(v.size()));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < v.size(); ++i) {
    PyObject* f = PyFloat_FromDouble(v[i]);
    if (!f) {
      // The list may be partly filled at this point; slots not yet set are null, which list
      // deallocation accepts.
      Py_DECREF(list);
      return nullptr;
    }
    // Takes over the reference to f, so f is not released here.
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), f);
  }
  return list;
}

// fn(t, list(a)[, list(b)]) as a new reference, or nullptr with a Python error pending.
PyObject* call_callback(PyObject* fn, double t, std::span<const double> a, const std::span<const double>* b) {
  // Builds new objects for each call, so a callback may keep or change its lists without touching
  // the solver's arrays. The array owns its references; entries left null by a failed allocation
  // are tested before the call and skipped on release.
  PyObject* args[3] = {PyFloat_FromDouble(t), new_float_list(a), nullptr};
  std::size_t nargs = 2;
  // The pointer, not the span's length, chooses the form: null gives fn(t, y), while an empty
  // parameter span gives fn(t, y, []).
  if (b) {
    args[2] = new_float_list(*b);
    nargs = 3;
  }
  PyObject* out = nullptr;
  if (args[0] && args[1] && (!b || args[2])) out = PyObject_Vectorcall(fn, args, nargs, nullptr);
  for (PyObject* o : args) Py_XDECREF(o);
  return out;
}

// Floats of a sequence into out (resized), false with a Python error pending. An item's
// __float__ may run Python code that changes the sequence, so the size is read again for
// every item and the item is held while it converts.
bool read_floats(PyObject* obj, std::vector<double>& out) {
  // A float64 array, the usual result, in one copy (item by item, each item would become a
  // Python float first).
  if (tl_py::buffer_items_into<double>(obj, "d", out)) return true;
  // For a list or tuple this is the object itself and not a copy, so a callback's own list can
  // still change while it is read. Other iterables are first gathered into a new list.
  PyObject* fast = PySequence_Fast(obj, "expected a sequence of floats");
  if (!fast) return false;
  out.clear();
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(fast); ++i) {
    PyObject* item = PySequence_Fast_GET_ITEM(fast, i);
    double v;
    // An exact float converts without running Python code, so the borrowed reference is enough.
    // Subclasses and other numbers take the branch that holds the item.
    if (PyFloat_CheckExact(item)) {
      v = PyFloat_AS_DOUBLE(item);
    } else {
      Py_INCREF(item);
      v = PyFloat_AsDouble(item);
      Py_DECREF(item);
      // -1.0 is both a legal value and the error return, so only a pending error tells them apart.
      if (v == -1.0 && PyErr_Occurred()) {
        Py_DECREF(fast);
        return false;
      }
    }
    out.push_back(v);
  }
  Py_DECREF(fast);
  return true;
}

// Rows of floats, false with a Python error pending; each row is held while it is read.
bool read_rows(PyObject* obj, std::vector<std::vector<double>>& rows) {
  PyObject* fast = PySequence_Fast(obj, "expected a sequence of sequences of floats");
  if (!fast) return false;
  std::size_t count = 0;
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(fast); ++i, ++count) {
    // Rows from the previous call are reused, and their storage with them; the vector grows only
    // when this result has more rows than it holds.
    if (rows.size() <= count) rows.emplace_back();
    PyObject* row = PySequence_Fast_GET_ITEM(fast, i);
    Py_INCREF(row);
    const bool ok = read_floats(row, rows[count]);
    Py_DECREF(row);
    if (!ok) {
      Py_DECREF(fast);
      return false;
    }
  }
  // Drops rows left from an earlier, longer result. With 3 rows stored and 2 read, count is 2 and
  // the third goes, so the shape check sees what the callback really returned.
  rows.resize(count);
  Py_DECREF(fast);
  return true;
}

// An empty span counts as finite.
bool all_finite(std::span<const double> v) {
  for (double x : v) {
    if (!std::isfinite(x)) return false;
  }
  return true;
}

// Calls a vector-valued callback and writes its n values into out. A hard failure records
// its message and writes zeros.
void eval_vector_callback(PyObject* fn, const char* name, double t, std::span<const double> y,
                          const std::span<const double>* p, std::span<double> out, std::vector<double>& buf,
                          CallbackErrors& errors) {
  // Declared first so that it is destroyed last: the Python references below, the interrupt object
  // among them, are released while the lock is still held.
  EnsureGil gil;
  const auto zero = [&] {
    for (double& v : out) v = 0.0;
  };
  // The slot already holds the interrupt, so nothing is recorded here; the zeros just let the
  // solver run to its end without entering Python again.
  if (errors.interrupted()) return zero();
  PyObject* res = call_callback(fn, t, y, p);
  // read_floats runs only if the call returned an object. Either failure leaves a Python error
  // pending, so one branch below handles both.
  const bool ok = res && read_floats(res, buf);
  Py_XDECREF(res);
  if (!ok) {
    // Filled only for exceptions outside Exception. A KeyboardInterrupt stored this way stops
    // later callbacks, whereas a ValueError leaves just its text.
    py::object interrupt;
    std::string text = take_exception_text(&interrupt);
    errors.fail(std::string(name) + " callback failed: " + text, std::move(interrupt));
    return zero();
  }
  // Has to precede the copy, since out has room for exactly its own length. A two-state system
  // whose rhs returns three values records "rhs returned length 3, expected 2".
  if (buf.size() != out.size()) {
    errors.fail(std::string(name) + " returned length " + std::to_string(buf.size()) + ", expected " +
                std::to_string(out.size()));
    return zero();
  }
  // Only noted: the values are still copied to the solver, which can reject the step and try a
  // smaller one.
  if (!all_finite(buf)) errors.note_non_finite(std::string(name) + " returned non-finite values");
  std::copy(buf.begin(), buf.end(), out.begin());
}

// Calls a matrix-valued callback; on success the rows (n_rows x n_cols) are left in rows and
// true is returned. Exceptions, shape failures and non-finite entries are recorded.
bool eval_matrix_callback(PyObject* fn, const char* name, double t, std::span<const double> y,
                          const std::span<const double>* p, std::size_t n_rows, std::size_t n_cols,
                          std::vector<std::vector<double>>& rows, CallbackErrors& errors) {
  EnsureGil gil;
  // Returns false without a new message, as the slot holds the interrupt; the caller then supplies
  // its fallback matrix.
  if (errors.interrupted()) return false;
  PyObject* res = call_callback(fn, t, y, p);
  const bool ok = res && read_rows(res, rows);
  Py_XDECREF(res);
  if (!ok) {
    py::object interrupt;
    std::string text = take_exception_text(&interrupt);
    errors.fail(std::string(name) + " callback failed: " + text, std::move(interrupt));
    return false;
  }
  // A wrong shape or a non-finite entry fails the call: a Jacobian with NaN in it is no Jacobian.
  if (std::optional<std::string> msg = tl_py::validate_mat_finite(name, rows, n_rows, n_cols)) {
    // Goes to the slot and not to note_non_finite, so the call raises even if the solver reaches
    // t1.
    errors.fail(std::move(*msg));
    return false;
  }
  return true;
}

// ---- systems over Python callables -----------------------------------------------------

// dy/dt = rhs(t, y), with the Jacobian from jac(t, y) when given, else central differences
// through rhs.
class PythonOdeCallbackSystem {
 public:
  // Keeps a reference to errors, so that object must be created before the system and outlive it.
  // The callables are owned.
  PythonOdeCallbackSystem(py::object rhs, py::object jac, std::size_t n, CallbackErrors& errors)
      : rhs_(std::move(rhs)), jac_(std::move(jac)), n_(n), errors_(errors) {}

  std::size_t ndim() const { return n_; }

  void rhs(double t, std::span<const double> y, std::span<double> dydt) const {
    // The null parameter pointer selects the two-argument call rhs(t, y). Both spans are cut to
    // n_, so they must be at least that long.
    eval_vector_callback(rhs_.ptr(), "rhs", t, y.first(n_), nullptr, dydt.first(n_), buf_, errors_);
  }

  void jacobian(double t, std::span<const double> y, oa::JacobianRows& out) const {
    // The differences are taken through this same object, so a failing rhs is recorded in the same
    // slot as in an ordinary step.
    if (jac_.is_none()) return oa::default_jacobian(*this, t, y, out);
    if (eval_matrix_callback(jac_.ptr(), "jac", t, y.first(n_), nullptr, n_, n_, rows_, errors_)) {
      // Hands the rows over without copying and gets the old storage of out in return, which the
      // next read_rows overwrites and trims.
      out.swap(rows_);
    } else {
      // The solver reads out even after a failure, so it must leave here with n_ by n_ entries
      // whatever came in.
      oa::resize_jacobian(out, n_);
    }
  }

 private:
  py::object rhs_;
  py::object jac_;  // None: central differences
  std::size_t n_;
  CallbackErrors& errors_;
  // Working storage kept between calls to spare allocations. It is mutable because the system's
  // methods are const, so one instance serves one solve at a time.
  mutable std::vector<double> buf_;
  mutable std::vector<std::vector<double>> rows_;
};

// dy/dt = rhs(t, y, params), with optional jac_y(t, y, params) and jac_params(t, y, params).
class PythonParamOdeCallbackSystem {
 public:
  PythonParamOdeCallbackSystem(py::object rhs, py::object jac_y, py::object jac_params, std::size_t n, std::size_t np,
                               CallbackErrors& errors)
      : rhs_(std::move(rhs)),
        jac_y_(std::move(jac_y)),
        jac_params_(std::move(jac_params)),
        n_(n),
        np_(np),
        errors_(errors),
        scratch_(n, np) {}

  std::size_t ndim() const { return n_; }
  std::size_t nparams() const { return np_; }

  void rhs_param(double t, std::span<const double> y, std::span<const double> p, std::span<double> dydt) const {
    // Passing the address of p selects the three-argument call rhs(t, y, params).
    eval_vector_callback(rhs_.ptr(), "rhs", t, y, &p, dydt, buf_, errors_);
  }

  void jac_y(double t, std::span<const double> y, std::span<const double> p, std::span<double> jac) const {
    // The default needs working arrays sized for n_ states and np_ parameters; scratch_ is built
    // once and reused for both default Jacobians.
    if (jac_y_.is_none()) return oa::default_jac_y(*this, t, y, p, jac, scratch_);
    copy_rows(jac_y_.ptr(), "jac_y", t, y, p, n_, jac);
  }

  void jac_params(double t, std::span<const double> y, std::span<const double> p, std::span<double> jac) const {
    if (jac_params_.is_none()) return oa::default_jac_params(*this, t, y, p, jac, scratch_);
    // Here the matrix has np_ columns, one per parameter, against n_ columns in jac_y; both have
    // n_ rows.
    copy_rows(jac_params_.ptr(), "jac_params", t, y, p, np_, jac);
  }

 private:
  // On failure jac stays as it came (all zero).
  void copy_rows(PyObject* fn, const char* name, double t, std::span<const double> y, std::span<const double> p,
                 std::size_t cols, std::span<double> jac) const {
    if (!eval_matrix_callback(fn, name, t, y, &p, n_, cols, rows_, errors_)) return;
    // jac is flat, row after row. With 2 states and 3 parameters, row 0 fills entries 0 to 2 and
    // row 1 starts at 1 * 3 = 3. The shape check in eval_matrix_callback guarantees n_ rows of
    // cols entries before this copy.
    for (std::size_t i = 0; i < n_; ++i) std::copy(rows_[i].begin(), rows_[i].end(), jac.begin() + i * cols);
  }

  py::object rhs_, jac_y_, jac_params_;
  std::size_t n_, np_;
  CallbackErrors& errors_;
  mutable std::vector<double> buf_;
  mutable std::vector<std::vector<double>> rows_;
  mutable oa::ParamJacobianScratch scratch_;
};

// ---- arguments and results ---------------------------------------------------------------

oa::OdeOptions options_from(py::handle rtol, py::handle atol, py::handle h0, py::handle h_min, py::handle h_max,
                            py::handle max_steps, py::handle dense_output) {
  // Converted in the order of the Python signature, so of several bad options the first one is
  // reported.
  oa::OdeOptions o;
  o.rtol = tl_py::arg_f64(rtol, "rtol");
  o.atol = tl_py::arg_f64(atol, "atol");
  o.h0 = tl_py::arg_f64(h0, "h0");
  o.h_min = tl_py::arg_f64(h_min, "h_min");
  // None (the default) leaves the step unbounded.
  o.h_max = h_max.is_none() ? kInf : tl_py::arg_f64(h_max, "h_max");
  o.max_steps = tl_py::arg_u64(max_steps, "max_steps");
  o.dense_output = tl_py::arg_bool(dense_output, "dense_output");
  return o;
}

// With optional set, None passes and stands for the built-in differences. Testing before the solve
// reports a wrong argument directly, not as a failed callback in the middle of a run.
void require_callable(py::handle obj, const char* name, bool optional) {
  if (optional && obj.is_none()) return;
  if (!PyCallable_Check(obj.ptr())) throw py::value_error(std::string(name) + " must be callable");
}

py::list float_list(std::span<const double> v) {
  PyObject* list = new_float_list(v);
  if (!list) throw py::error_already_set();
  // Takes over the single reference that new_float_list created, without adding another.
  return py::reinterpret_steal<py::list>(list);
}

// One list of floats per row (a std::vector or a span each).
template <class Rows>
py::list rows_list(const Rows& rows) {
  py::list out(rows.size());
  // The list starts with empty slots. SET_ITEM takes ownership, hence release(); if a row throws,
  // out frees the rows already placed.
  for (std::size_t i = 0; i < rows.size(); ++i)
    PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), float_list(rows[i]).release().ptr());
  return out;
}

py::dict solution_dict(const OdeSolution& s) {
  py::dict d;
  d["t"] = float_list(s.t);
  d["y"] = rows_list(s.y);
  return d;
}

// Raises the call's callback failure, if any: a hard one always, a non-finite result only
// when the solve failed.
template <class T>
T finish_callback_solve(tl_core::Result<T>&& r, CallbackErrors& errors, const char* callback_prefix,
                        const char* failed_prefix) {
  // The order matters. An interrupt comes before any message, and both come before r, because
  // after a hard failure the solver went on with zeros and may report success for a meaningless
  // solution.
  tl_py::raise_callback_interrupt(errors.slot);
  if (std::optional<std::string> msg = tl_py::take_callback_error(errors.slot)) {
    throw py::value_error(callback_prefix + *msg);
  }
  if (!r) {
    // Reached only when the solve failed. If rhs returns NaN once and the retried step succeeds,
    // nothing is raised; if the solve gives up, the user reads "rhs returned non-finite values"
    // behind the prefix instead of the solver's own error.
    if (errors.non_finite) throw py::value_error(callback_prefix + *errors.non_finite);
    tl_py::raise_value_error(r.error(), failed_prefix);
  }
  return std::move(*r);
}

// Lower-cases ASCII letters only.
std::string ascii_lower(std::string s) {
  // Done by hand, since std::tolower depends on the locale. "RK45" becomes "rk45", and bytes
  // outside A to Z are left as they are.
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// Accepts any letter case. The error shows the lower-cased name, so "Euler" is reported as
// 'euler'.
oa::SensitivitySolver parse_solver(const std::string& name) {
  const std::string s = ascii_lower(name);
  if (s == "rk45") return oa::SensitivitySolver::Rk45;
  if (s == "esdirk4") return oa::SensitivitySolver::Esdirk4;
  if (s == "lsoda") return oa::SensitivitySolver::Lsoda;
  throw py::value_error("unknown solver '" + s + "'; expected 'rk45', 'esdirk4', or 'lsoda'");
}

py::dict sensitivity_dict(const oa::OdeSensitivitySolution& s) {
  py::dict d;
  d["t"] = float_list(s.t);
  d["y"] = rows_list(s.y);
  // One level deeper than y: sens[k] is itself a list of rows, and each row a list of floats.
  py::list sens(s.sens.size());
  for (std::size_t k = 0; k < s.sens.size(); ++k) {
    PyList_SET_ITEM(sens.ptr(), static_cast<Py_ssize_t>(k), rows_list(s.sens[k]).release().ptr());
  }
  d["sens"] = sens;
  return d;
}

// Shared by the four adaptive functions. The module turns off pybind11's generated signatures, so
// the text in TL_ODE_OPTION_SIG is the only place users see these defaults; a default changed here
// must be changed there too.
#define TL_ODE_OPTION_ARGS                                                                       \
  py::arg("rtol") = 1e-6, py::arg("atol") = 1e-9, py::arg("h0") = 0.0, py::arg("h_min") = 1e-14, \
  py::arg("h_max") = py::none(), py::arg("max_steps") = 100000, py::arg("dense_output") = true
// Must stay a plain string literal, because it is joined to its neighbours at compile time.
#define TL_ODE_OPTION_SIG "rtol=1e-6, atol=1e-9, h0=0.0, h_min=1e-14, h_max=None, max_steps=100000, dense_output=True"

}  // namespace

// The second name is the entry this one is registered after. In this file the chain runs from
// lsoda to rk4_linear_dde, so renaming or removing an entry means updating the one that follows
// it.
TL_PY_ENTRY(lsoda, ranking) {
  m.def(
      "lsoda",
      [](py::object a, py::object y0, py::object t0, py::object t1, py::object rtol, py::object atol, py::object h0,
         py::object h_min, py::object h_max, py::object max_steps, py::object dense_output) {
        // The arguments arrive as plain objects and are converted by hand, so that messages can
        // name them. All conversions come before the shape checks, so a wrong type is reported
        // ahead of a wrong size.
        std::vector<std::vector<double>> rows = tl_py::arg_rows(a, "a");
        const std::vector<double> y = tl_py::arg_f64_seq(y0, "y0");
        const double t_0 = tl_py::arg_f64(t0, "t0");
        const double t_1 = tl_py::arg_f64(t1, "t1");
        const oa::OdeOptions opts = options_from(rtol, atol, h0, h_min, h_max, max_steps, dense_output);
        // Messages about the matrix use "A", as in the formula, while those about the argument
        // conversion use "a". The rows are moved and not used again.
        const Eigen::MatrixXd mat = tl_py::dmatrix_from_nested("A", std::move(rows));
        if (mat.rows() != mat.cols()) throw py::value_error("A must be square");
        const auto n = static_cast<std::size_t>(mat.rows());
        // The matrix fixes the dimension: a 3x3 matrix with two start values raises "y0 length (2)
        // must match system dimension (3)".
        if (y.size() != n) {
          throw py::value_error("y0 length (" + std::to_string(y.size()) + ") must match system dimension (" +
                                std::to_string(n) + ")");
        }
        const oa::LinearOdeSystem sys(mat);
        // No Python code is called back during this solve, so the solver's own result is the only
        // source of errors and a plain unwrap is enough.
        return solution_dict(tl_py::unwrap(oa::lsoda(sys, y, t_0, t_1, opts), "lsoda failed: "));
      },
      py::arg("a"), py::arg("y0"), py::arg("t0"), py::arg("t1"), py::kw_only(), TL_ODE_OPTION_ARGS,
      doc("lsoda(a, y0, t0, t1, *, " TL_ODE_OPTION_SIG ")",
          "LSODA-style adaptive integration for linear systems `dy/dt = A y`.")
          .c_str());
}

TL_PY_ENTRY(lsoda_callback, lsoda) {
  m.def(
      "lsoda_callback",
      [](py::object rhs, py::object y0, py::object t0, py::object t1, py::object jac, py::object rtol, py::object atol,
         py::object h0, py::object h_min, py::object h_max, py::object max_steps, py::object dense_output) {
        const std::vector<double> y = tl_py::arg_f64_seq(y0, "y0");
        const double t_0 = tl_py::arg_f64(t0, "t0");
        const double t_1 = tl_py::arg_f64(t1, "t1");
        const oa::OdeOptions opts = options_from(rtol, atol, h0, h_min, h_max, max_steps, dense_output);
        // The length of y0 is the only statement of the system's size here, as there is no matrix
        // to compare it with.
        if (y.empty()) throw py::value_error("y0 must not be empty");
        require_callable(rhs, "rhs", false);
        require_callable(jac, "jac", true);
        // Declared before sys, which refers to it, so it is destroyed after it.
        CallbackErrors errors;
        const PythonOdeCallbackSystem sys(rhs, jac, y.size(), errors);
        // Kept as a Result and not unwrapped at once: a callback failure must be looked for first,
        // and it counts even when this holds a solution.
        auto solved = oa::lsoda(sys, y, t_0, t_1, opts);
        return solution_dict(
            finish_callback_solve(std::move(solved), errors, "lsoda callback error: ", "lsoda failed: "));
      },
      py::arg("rhs"), py::arg("y0"), py::arg("t0"), py::arg("t1"), py::kw_only(), py::arg("jac") = py::none(),
      TL_ODE_OPTION_ARGS,
      doc("lsoda_callback(rhs, y0, t0, t1, *, jac=None, " TL_ODE_OPTION_SIG ")",
          "LSODA-style adaptive integration using Python callbacks.\n"
          "\n"
          "`rhs(t, y) -> list[float]` is required.\n"
          "Optional `jac(t, y) -> list[list[float]]` supplies `\u2202f/\u2202y`.")
          .c_str());
}

TL_PY_ENTRY(forward_sensitivity_solve, lsoda_callback) {
  m.def(
      "forward_sensitivity_solve",
      [](py::object a_params, py::object params, py::object y0, py::object t0, py::object t1, py::object solver,
         py::object rtol, py::object atol, py::object h0, py::object h_min, py::object h_max, py::object max_steps,
         py::object dense_output) {
        const py::object mats_seq = tl_py::arg_fast_seq(a_params, "a_params");
        std::vector<std::vector<std::vector<double>>> mats;
        // The size is read again on every round and the item is held, because converting a matrix
        // can run Python code that changes the outer sequence.
        for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(mats_seq.ptr()); ++i) {
          const py::object item = py::reinterpret_borrow<py::object>(PySequence_Fast_GET_ITEM(mats_seq.ptr(), i));
          mats.push_back(tl_py::arg_rows(item, "a_params"));
        }
        const std::vector<double> p = tl_py::arg_f64_seq(params, "params");
        const std::vector<double> y = tl_py::arg_f64_seq(y0, "y0");
        const double t_0 = tl_py::arg_f64(t0, "t0");
        const double t_1 = tl_py::arg_f64(t1, "t1");
        const std::string solver_name = tl_py::arg_str(solver, "solver");
        const oa::OdeOptions opts = options_from(rtol, atol, h0, h_min, h_max, max_steps, dense_output);
        // Needed before a[0] is read for the dimension below.
        if (mats.empty()) throw py::value_error("a_params must not be empty");
        // One weight per matrix, as the system matrix is the sum of params[p] * A_p. Two
        // parameters with three matrices are refused.
        if (p.size() != mats.size()) {
          throw py::value_error("params length (" + std::to_string(p.size()) + ") must equal number of A_p matrices (" +
                                std::to_string(mats.size()) + ")");
        }
        std::vector<Eigen::MatrixXd> a;
        a.reserve(mats.size());
        for (std::size_t i = 0; i < mats.size(); ++i) {
          // Carries the index, so a ragged matrix is reported as, say, a_params[1].
          const std::string name = "a_params[" + std::to_string(i) + "]";
          a.push_back(tl_py::dmatrix_from_nested(name.c_str(), std::move(mats[i])));
        }
        // The first matrix sets the dimension and the rest are held to it. After a 2x2 first
        // matrix, a 3x3 second one raises "a_params[1] must be 2x2, got 3x3".
        const Eigen::Index n = a[0].rows();
        if (a[0].cols() != n) throw py::value_error("a_params[0] must be square");
        for (std::size_t i = 0; i < a.size(); ++i) {
          if (a[i].rows() != n || a[i].cols() != n) {
            throw py::value_error("a_params[" + std::to_string(i) + "] must be " + std::to_string(n) + "x" +
                                  std::to_string(n) + ", got " + std::to_string(a[i].rows()) + "x" +
                                  std::to_string(a[i].cols()));
          }
        }
        if (y.size() != static_cast<std::size_t>(n)) {
          throw py::value_error("y0 length (" + std::to_string(y.size()) + ") must match state dimension (" +
                                std::to_string(n) + ")");
        }
        const oa::LinearParamOdeSystem sys(a);
        // Parsed after the shape checks, so a call with both a bad matrix and an unknown solver
        // reports the matrix.
        const oa::SensitivitySolver which = parse_solver(solver_name);
        return sensitivity_dict(tl_py::unwrap(oa::forward_sensitivity_solve(sys, p, y, t_0, t_1, opts, which),
                                              "forward_sensitivity_solve failed: "));
      },
      py::arg("a_params"), py::arg("params"), py::arg("y0"), py::arg("t0"), py::arg("t1"), py::kw_only(),
      py::arg("solver") = "lsoda", TL_ODE_OPTION_ARGS,
      doc("forward_sensitivity_solve(a_params, params, y0, t0, t1, *, solver=\"lsoda\", " TL_ODE_OPTION_SIG ")",
          "Forward sensitivity solve for linear parametric systems:\n"
          "`dy/dt = (sum_p params[p] * A_p) y`.")
          .c_str());
}

TL_PY_ENTRY(forward_sensitivity_solve_callback, forward_sensitivity_solve) {
  m.def(
      "forward_sensitivity_solve_callback",
      [](py::object rhs, py::object params, py::object y0, py::object t0, py::object t1, py::object jac_y,
         py::object jac_params, py::object solver, py::object rtol, py::object atol, py::object h0, py::object h_min,
         py::object h_max, py::object max_steps, py::object dense_output) {
        const std::vector<double> p = tl_py::arg_f64_seq(params, "params");
        const std::vector<double> y = tl_py::arg_f64_seq(y0, "y0");
        const double t_0 = tl_py::arg_f64(t0, "t0");
        const double t_1 = tl_py::arg_f64(t1, "t1");
        const std::string solver_name = tl_py::arg_str(solver, "solver");
        const oa::OdeOptions opts = options_from(rtol, atol, h0, h_min, h_max, max_steps, dense_output);
        if (y.empty()) throw py::value_error("y0 must not be empty");
        // Only rhs is required. Either Jacobian may be None on its own, and that one alone is then
        // formed by differences through rhs.
        require_callable(rhs, "rhs", false);
        require_callable(jac_y, "jac_y", true);
        require_callable(jac_params, "jac_params", true);
        // An unknown solver name is refused before the system exists, so no callback has run by
        // then.
        const oa::SensitivitySolver which = parse_solver(solver_name);
        CallbackErrors errors;
        // y0 gives the number of states and params the number of parameters; these two sizes are
        // what the callback results are checked against.
        const PythonParamOdeCallbackSystem sys(rhs, jac_y, jac_params, y.size(), p.size(), errors);
        auto solved = oa::forward_sensitivity_solve(sys, p, y, t_0, t_1, opts, which);
        // The failure slot is consulted before the solver's result, so a solution computed from
        // substituted zeros is not returned.
        return sensitivity_dict(
            finish_callback_solve(std::move(solved), errors,
                                  "forward_sensitivity_solve callback error: ", "forward_sensitivity_solve failed: "));
      },
      py::arg("rhs"), py::arg("params"), py::arg("y0"), py::arg("t0"), py::arg("t1"), py::kw_only(),
      py::arg("jac_y") = py::none(), py::arg("jac_params") = py::none(), py::arg("solver") = "lsoda",
      TL_ODE_OPTION_ARGS,
      doc("forward_sensitivity_solve_callback(rhs, params, y0, t0, t1, *, jac_y=None, jac_params=None, "
          "solver=\"lsoda\", " TL_ODE_OPTION_SIG ")",
          "Forward sensitivity solve using Python callbacks.\n"
          "\n"
          "Required callback:\n"
          "- `rhs(t, y, params) -> list[float]`\n"
          "\n"
          "Optional Jacobian callbacks:\n"
          "- `jac_y(t, y, params) -> list[list[float]]`\n"
          "- `jac_params(t, y, params) -> list[list[float]]`")
          .c_str());
}

TL_PY_ENTRY(rk4_linear, forward_sensitivity_solve_callback) {
  m.def(
      "rk4_linear",
      [](py::object a, py::object y0, py::object t0, py::object t1, py::object dt, py::object max_steps) {
        std::vector<std::vector<double>> rows = tl_py::arg_rows(a, "a");
        const std::vector<double> y = tl_py::arg_f64_seq(y0, "y0");
        const double t_0 = tl_py::arg_f64(t0, "t0");
        const double t_1 = tl_py::arg_f64(t1, "t1");
        // The step is set by the caller and there are no tolerances: from 0 to 1 with dt=0.1 takes
        // ten steps, well within the default max_steps.
        const double h = tl_py::arg_f64(dt, "dt");
        const std::uint64_t steps = tl_py::arg_u64(max_steps, "max_steps");
        const Eigen::MatrixXd mat = tl_py::dmatrix_from_nested("A", std::move(rows));
        // Unlike lsoda, this wrapper compares no shapes itself; what the integrator refuses comes
        // back through unwrap as "rk4_linear failed: ...".
        return solution_dict(
            tl_py::unwrap(tl_inference::ode::rk4_linear(mat, y, t_0, t_1, h, steps), "rk4_linear failed: "));
      },
      py::arg("a"), py::arg("y0"), py::arg("t0"), py::arg("t1"), py::arg("dt"), py::kw_only(),
      py::arg("max_steps") = 100000,
      doc("rk4_linear(a, y0, t0, t1, dt, *, max_steps=100000)",
          "Fixed-step RK4 integration for a linear ODE system `dy/dt = A y`.\n"
          "\n"
          "Returns a dict: `{\"t\": [...], \"y\": [[...], ...]}`.")
          .c_str());
}

TL_PY_ENTRY(rk4_linear_dde, rk4_linear) {
  m.def(
      "rk4_linear_dde",
      [](py::object a, py::object b, py::object y0, py::object y_history, py::object t0, py::object t1, py::object tau,
         py::object dt, py::object max_steps) {
        std::vector<std::vector<double>> a_rows = tl_py::arg_rows(a, "a");
        std::vector<std::vector<double>> b_rows = tl_py::arg_rows(b, "b");
        const std::vector<double> y = tl_py::arg_f64_seq(y0, "y0");
        // Stands in for the delayed state before t0. With t0=0 and tau=0.5, the term B y(t - tau)
        // uses these constant values until t reaches 0.5, and the computed solution after that.
        const std::vector<double> hist = tl_py::arg_f64_seq(y_history, "y_history");
        const double t_0 = tl_py::arg_f64(t0, "t0");
        const double t_1 = tl_py::arg_f64(t1, "t1");
        const double delay = tl_py::arg_f64(tau, "tau");
        const double h = tl_py::arg_f64(dt, "dt");
        const std::uint64_t steps = tl_py::arg_u64(max_steps, "max_steps");
        // The two matrices are converted under separate names, so a ragged one is reported as A or
        // B.
        const Eigen::MatrixXd am = tl_py::dmatrix_from_nested("A", std::move(a_rows));
        const Eigen::MatrixXd bm = tl_py::dmatrix_from_nested("B", std::move(b_rows));
        return solution_dict(
            tl_py::unwrap(tl_inference::ode_dde::rk4_linear_dde(am, bm, y, hist, t_0, t_1, delay, h, steps),
                          "rk4_linear_dde failed: "));
      },
      py::arg("a"), py::arg("b"), py::arg("y0"), py::arg("y_history"), py::arg("t0"), py::arg("t1"), py::arg("tau"),
      py::arg("dt"), py::kw_only(), py::arg("max_steps") = 100000,
      doc("rk4_linear_dde(a, b, y0, y_history, t0, t1, tau, dt, *, max_steps=100000)",
          "Fixed-step RK4 integration for a linear fixed-delay DDE system:\n"
          "\n"
          "`dy/dt = A y(t) + B y(t - tau)`, with constant pre-history `y(t<=t0)=y_history`.\n"
          "\n"
          "Returns a dict: `{\"t\": [...], \"y\": [[...], ...]}`.")
          .c_str());
}
