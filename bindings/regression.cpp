// The Python regression classes (linear, logistic, Poisson, negative binomial) and ols_fit.
#include <pybind11/stl.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dispatch.hpp"
#include "helpers/convert.hpp"
#include "helpers/registry.hpp"
#include "inference/regression/linear.hpp"
#include "inference/regression/logistic.hpp"
#include "inference/regression/negbin.hpp"
#include "inference/regression/ols.hpp"
#include "inference/regression/poisson.hpp"
#include "model_ops.hpp"

namespace py = pybind11;

namespace {

using tl_inference::regression::LinearRegressionModel;
using tl_inference::regression::LogisticRegressionModel;
using tl_inference::regression::NegativeBinomialRegressionModel;
using tl_inference::regression::PoissonRegressionModel;
using tl_py::doc;

// Wraps four regression models as Python classes and adds a closed-form least-squares function.
// Each constructor turns x into a matrix and y into the element type its model wants, then passes
// a view of the matrix to the engine's create. The two count models share one registration
// template because their signatures agree, including the offset. Fitting code reaches the engine
// model inside a Python object through borrow_model, which for the logistic model also refreshes a
// flag read from the environment.
struct PyLinearRegressionModel {
  LinearRegressionModel model;
};
// Holds its model like the other wrappers, but is borrowed through a hand-written function below
// because its model carries state that must be renewed on each borrow.
struct PyLogisticRegressionModel {
  LogisticRegressionModel model;
};
struct PyPoissonRegressionModel {
  PoissonRegressionModel model;
};
struct PyNegativeBinomialRegressionModel {
  NegativeBinomialRegressionModel model;
};

using tl_py::arg_u64_seq;
using tl_py::arg_u8_seq;

}  // namespace

// The logistic model is left out on purpose: its borrow_model is specialised by hand below, and a
// macro line for it would define the same specialisation twice.
TL_PY_BORROW_MODEL(PyLinearRegressionModel, LinearRegressionModel)
TL_PY_BORROW_MODEL(PyPoissonRegressionModel, PoissonRegressionModel)
TL_PY_BORROW_MODEL(PyNegativeBinomialRegressionModel, NegativeBinomialRegressionModel)

// Every engine run copies the model it borrows here, under the interpreter lock: the
// environment switch of the matrix-vector path is read now and travels with the copy.
template <>
const LogisticRegressionModel* tl_py::borrow_model<LogisticRegressionModel>(py::handle obj) {
  // A null result means that the object is of another class. It is not an error, and no exception
  // is raised for it.
  if (!py::isinstance<PyLogisticRegressionModel>(obj)) return nullptr;
  // The reference points into the Python object, so the pointer returned below is good for as long
  // as that object lives; the caller must keep the object or copy the model.
  const LogisticRegressionModel& m = tl_py::cast_initialised<PyLogisticRegressionModel>(obj).model;
  // Must come before the return, or the caller would copy the flag left by the previous borrow. A
  // change to the environment after construction therefore takes effect at the next borrow.
  m.refresh_env_flag();
  return &m;
}

// Keep these lines below the borrow_model specialisations: C++ requires an explicit specialisation
// to be declared before the first use that would otherwise instantiate the general template.
TL_PY_MODEL_OPS(LinearRegressionModel, LinearRegressionModel)
TL_PY_MODEL_OPS(LogisticRegressionModel, LogisticRegressionModel)
TL_PY_MODEL_OPS(PoissonRegressionModel, PoissonRegressionModel)
TL_PY_MODEL_OPS(NegativeBinomialRegressionModel, NegativeBinomialRegressionModel)

TL_PY_ENTRY(ols_fit, rk4_linear_dde) {
  m.def(
      "ols_fit",
      [](py::object x, py::object y, py::object include_intercept) {
        // The matrix is kept in a named local because view() refers to its storage, which has to
        // outlast the ols_fit call. Arguments are converted in signature order, so a bad x is
        // reported before a bad y.
        const auto xm = tl_py::arg_matrix(x, "x");
        auto yv = tl_py::arg_f64_seq(y, "y");
        const bool ic = tl_py::arg_bool(include_intercept, "include_intercept");
        return tl_py::unwrap(tl_inference::regression::ols_fit(xm.view(), std::move(yv), ic));
      },
      py::arg("x"), py::arg("y"), py::kw_only(), py::arg("include_intercept") = true,
      doc("ols_fit(x, y, *, include_intercept=True)",
          "Closed-form OLS fit for linear regression fixtures and baselines.")
          .c_str());
}

TL_PY_ENTRY(LinearRegressionModel, StdNormalModel) {
  tl_py::class_<PyLinearRegressionModel> cls(
      m, "LinearRegressionModel",
      doc("LinearRegressionModel(x, y, *, include_intercept=True)",
          "Python wrapper for `LinearRegressionModel` (Gaussian, sigma fixed to 1).\n\n`x` is the n × p design matrix "
          "(a list of rows or a 2-D float array) and `y` the n responses; with `include_intercept` (default True) a "
          "column of ones is added in front, named \"intercept\". The NLL is ½·Σ(y − Xβ)², without ½·n·log 2π: the "
          "noise SD is fixed to 1, so the standard errors of a fit are those of σ = 1.")
          .c_str());
  cls.def(py::init([](py::object x, py::object y, py::object include_intercept) {
            const auto xm = tl_py::arg_matrix(x, "x");
            auto yv = tl_py::arg_f64_seq(y, "y");
            const bool ic = tl_py::arg_bool(include_intercept, "include_intercept");
            // With the intercept, a design matrix of 3 columns gives 4 coefficients, the intercept
            // first. In the docstring's NLL, residuals of 1 and 2 give ½ * (1 + 4) = 2.5; no sigma
            // is estimated.
            return PyLinearRegressionModel{tl_py::unwrap(LinearRegressionModel::create(xm.view(), std::move(yv), ic))};
          }),
          py::arg("x"), py::arg("y"), py::kw_only(), py::arg("include_intercept") = true,
          doc("__init__(self, x, y, *, include_intercept=True)").c_str());
  tl_py::def_model_methods(cls);
}

TL_PY_ENTRY(LogisticRegressionModel, LinearRegressionModel) {
  tl_py::class_<PyLogisticRegressionModel> cls(
      m, "LogisticRegressionModel",
      doc("LogisticRegressionModel(x, y, *, include_intercept=True)",
          "Python wrapper for `LogisticRegressionModel`.\n\n`x` is the n × p design matrix (a list of rows or a 2-D "
          "float array) and `y` the n responses; with `include_intercept` (default True) a column of ones is added in "
          "front, named \"intercept\". Responses are 0/1 (or booleans); the NLL is the Bernoulli negative "
          "log-likelihood with the logit link.")
          .c_str());
  cls.def(
      py::init([](py::object x, py::object y, py::object include_intercept) {
        const auto xm = tl_py::arg_matrix(x, "x");
        // Responses are read as bytes here, not as doubles as in the linear class. That they must
        // be 0 or 1 is not tested at this point; the values go to create as converted.
        auto yv = arg_u8_seq(y, "y");
        const bool ic = tl_py::arg_bool(include_intercept, "include_intercept");
        return PyLogisticRegressionModel{tl_py::unwrap(LogisticRegressionModel::create(xm.view(), std::move(yv), ic))};
      }),
      py::arg("x"), py::arg("y"), py::kw_only(), py::arg("include_intercept") = true,
      doc("__init__(self, x, y, *, include_intercept=True)").c_str());
  tl_py::def_model_methods(cls);
}

namespace {

// Registers a count model from its wrapper type Py and engine type M. Py must be an aggregate
// whose first member is the model, and M::create must take the view, the counts, the intercept
// flag and the offset in that order. A model with another signature needs its own registration, as
// the linear and logistic classes have.
template <class Py, class M>
void def_count_class(py::module_& m, const char* name, const char* sig, const char* docstring) {
  tl_py::class_<Py> cls(m, name, doc(sig, docstring).c_str());
  cls.def(py::init([](py::object x, py::object y, py::object include_intercept, py::object offset) {
            const auto xm = tl_py::arg_matrix(x, "x");
            // Counts are read as unsigned 64-bit integers, so negative or fractional responses
            // have no representation here.
            auto yv = arg_u64_seq(y, "y");
            const bool ic = tl_py::arg_bool(include_intercept, "include_intercept");
            // None gives an empty optional, so the engine can tell a missing offset from a list of
            // zeros. The offset is added on the log scale: a value of log 2 for a row doubles that
            // row's mean.
            auto off = tl_py::arg_opt_f64_seq(offset, "offset");
            return Py{tl_py::unwrap(M::create(xm.view(), std::move(yv), ic, std::move(off)))};
          }),
          py::arg("x"), py::arg("y"), py::kw_only(), py::arg("include_intercept") = true,
          py::arg("offset") = py::none(), doc("__init__(self, x, y, *, include_intercept=True, offset=None)").c_str());
  tl_py::def_model_methods(cls);
}

}  // namespace

// The log y! left out of the NLL does not depend on the coefficients, so the minimum stays where
// it is; the NLL value itself differs from the full negative log-likelihood by that sum.
TL_PY_ENTRY(PoissonRegressionModel, OrderedProbitModel) {
  def_count_class<PyPoissonRegressionModel, PoissonRegressionModel>(
      m, "PoissonRegressionModel", "PoissonRegressionModel(x, y, *, include_intercept=True, offset=None)",
      "Python wrapper for `PoissonRegressionModel`.\n\n`x` is the n × p design matrix (a list of rows or a 2-D float "
      "array) and `y` the n responses; with `include_intercept` (default True) a column of ones is added in front, "
      "named \"intercept\". Responses are counts; mean exp(Xβ + offset) with the optional per-row `offset`; the NLL "
      "leaves out log y!.");
}

// The dispersion is a parameter on the log scale, which keeps α positive for any real log_alpha.
// By the docstring's formula, a mean of 4 with α = 0.5 has variance 4 + 0.5 * 16 = 12, where a
// Poisson model would have 4.
TL_PY_ENTRY(NegativeBinomialRegressionModel, PoissonRegressionModel) {
  def_count_class<PyNegativeBinomialRegressionModel, NegativeBinomialRegressionModel>(
      m, "NegativeBinomialRegressionModel",
      "NegativeBinomialRegressionModel(x, y, *, include_intercept=True, offset=None)",
      "Python wrapper for `NegativeBinomialRegressionModel` (NB2 mean/dispersion).\n\n`x` is the n × p design matrix "
      "(a list of rows or a 2-D float array) and `y` the n responses; with `include_intercept` (default True) a column "
      "of ones is added in front, named \"intercept\". Counts with mean μ = exp(Xβ + offset) and variance μ + α·μ², α "
      "= exp(log_alpha); the NLL leaves out log y!.");
}
