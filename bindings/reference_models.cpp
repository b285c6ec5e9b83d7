// Python classes of the reference densities: StdNormalModel, FunnelModel, FunnelNcpModel and
// GaussianMeanModel.
#include <pybind11/stl.h>

#include "dispatch.hpp"
#include "helpers/convert.hpp"
#include "helpers/registry.hpp"
#include "inference/reference/reference.hpp"
#include "model_ops.hpp"

namespace py = pybind11;

namespace {

using tl_inference::reference::FunnelModel;
using tl_inference::reference::FunnelNcpModel;
using tl_inference::reference::GaussianMeanModel;
using tl_inference::reference::StdNormalModel;
using tl_py::doc;

// Exposes four densities with known formulas as Python classes, each a thin wrapper that holds its
// engine model by value. A constructor converts its arguments, asks the engine's create for a
// model and raises if that fails, so no wrapper is built around a failed result. The borrow and
// ops macros connect each wrapper to the code that works on models in general, and
// def_model_methods gives the four classes the same methods.
struct PyStdNormalModel {
  StdNormalModel model;
};
// Shares its layout with the other wrappers: one member named model, which the braces in the
// constructor lambda fill. Adding a member in front of it would break that initialisation.
struct PyFunnelModel {
  FunnelModel model;
};
struct PyFunnelNcpModel {
  FunnelNcpModel model;
};
struct PyGaussianMeanModel {
  GaussianMeanModel model;
};

// The funnel classes refuse a small dimension with the message alone.
template <class M>
M funnel_or_raise(tl_core::Result<M>&& r) {
  // Used by both funnel constructors in place of tl_py::unwrap, which the other two classes go
  // through. Replacing it with unwrap could change the exception text that Python callers see.
  if (!r) throw py::value_error(r.error().message());
  return std::move(*r);
}

}  // namespace

// These stand outside the unnamed namespace because a specialisation of a tl_py template has to be
// declared in a namespace that encloses tl_py.
TL_PY_BORROW_MODEL(PyStdNormalModel, StdNormalModel)
TL_PY_BORROW_MODEL(PyFunnelModel, FunnelModel)
TL_PY_BORROW_MODEL(PyFunnelNcpModel, FunnelNcpModel)
TL_PY_BORROW_MODEL(PyGaussianMeanModel, GaussianMeanModel)

TL_PY_MODEL_OPS(StdNormalModel, StdNormalModel)
TL_PY_MODEL_OPS(FunnelModel, FunnelModel)
TL_PY_MODEL_OPS(FunnelNcpModel, FunnelNcpModel)
TL_PY_MODEL_OPS(GaussianMeanModel, GaussianMeanModel)

TL_PY_ENTRY(StdNormalModel, FunnelNcpModel) {
  tl_py::class_<PyStdNormalModel> cls(
      m, "StdNormalModel",
      doc("StdNormalModel(dim=1)",
          "Python wrapper for `StdNormalModel` (standard normal in R^d).\n\nThe standard normal density in `dim` "
          "dimensions (parameters \"x0\" …), NLL ½·|x|².")
          .c_str());
  cls.def(py::init([](py::object dim) {
            // The dimension is read as an unsigned 64-bit integer before create sees it, so a bad
            // type and a refused value raise at different steps.
            return PyStdNormalModel{tl_py::unwrap(StdNormalModel::create(tl_py::arg_u64(dim, "dim")))};
          }),
          py::arg("dim") = 1, doc("__init__(self, dim=1)").c_str());
  tl_py::def_model_methods(cls);
}

TL_PY_ENTRY(FunnelModel, GaussianMeanModel) {
  tl_py::class_<PyFunnelModel> cls(
      m, "FunnelModel",
      doc("FunnelModel(dim=2)",
          "Python wrapper for FunnelModel (Neal's funnel, N-dimensional).\n\ny ~ Normal(0, 3) and x[i] ~ Normal(0, "
          "exp(y/2)) for i = 1 … dim − 1: a sampler test target with a neck.")
          .c_str());
  cls.def(py::init([](py::object dim) {
            // The default of 2 gives y and a single x[1], because i runs from 1 to dim - 1.
            return PyFunnelModel{funnel_or_raise(FunnelModel::create(tl_py::arg_u64(dim, "dim")))};
          }),
          py::arg("dim") = 2, doc("__init__(self, dim=2)").c_str());
  tl_py::def_model_methods(cls);
}

TL_PY_ENTRY(FunnelNcpModel, FunnelModel) {
  tl_py::class_<PyFunnelNcpModel> cls(
      m, "FunnelNcpModel",
      doc("FunnelNcpModel(dim=10)",
          "Python wrapper for FunnelNcpModel (Neal's funnel, non-centered parameterization).\n\nThe funnel in "
          "non-centred form: v ~ Normal(0, 3) and z[i] ~ Normal(0, 1), x[i] = exp(v/2)·z[i].")
          .c_str());
  cls.def(py::init([](py::object dim) {
            return PyFunnelNcpModel{funnel_or_raise(FunnelNcpModel::create(tl_py::arg_u64(dim, "dim")))};
          }),
          py::arg("dim") = 10, doc("__init__(self, dim=10)").c_str());
  tl_py::def_model_methods(cls);
}

TL_PY_ENTRY(GaussianMeanModel, KalmanModel) {
  tl_py::class_<PyGaussianMeanModel> cls(
      m, "GaussianMeanModel",
      doc("GaussianMeanModel(y, sigma)",
          "Python wrapper for GaussianMeanModel.\n\nThe mean \"mu\" of observations `y` with known standard deviation "
          "`sigma`; NLL ½·Σ((y − mu)/sigma)², constants left out.")
          .c_str());
  cls.def(py::init([](py::object y, py::object sigma) {
            // Observations are converted before sigma, so they are reported first when both are
            // bad. No value is tested here; rules on them belong to create. By the docstring's
            // formula, y of 1 and 5 with sigma 2 and mu 3 give ½ * (1 + 1) = 1.
            std::vector<double> yv = tl_py::arg_f64_seq(y, "y");
            const double s = tl_py::arg_f64(sigma, "sigma");
            return PyGaussianMeanModel{tl_py::unwrap(GaussianMeanModel::create(std::move(yv), s))};
          }),
          py::arg("y"), py::arg("sigma"), doc("__init__(self, y, sigma)").c_str());
  tl_py::def_model_methods(cls);
}
