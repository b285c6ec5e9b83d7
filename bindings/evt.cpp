// The Python classes GevModel and GpdModel.
#include <pybind11/stl.h>

#include <utility>
#include <vector>

#include "dispatch.hpp"
#include "helpers/convert.hpp"
#include "helpers/registry.hpp"
#include "inference/risk/evt.hpp"
#include "model_methods.hpp"
#include "model_ops.hpp"

namespace py = pybind11;

namespace {

using tl_inference::evt::GevModel;
using tl_inference::evt::GpdModel;
using tl_py::doc;

// Each wrapper owns its core model by value and gives pybind11 a distinct type to register. They
// stay separate structs because the two models have different parameter vectors and different
// static helpers.
struct PyGevModel {
  GevModel model;
};
struct PyGpdModel {
  GpdModel model;
};

}  // namespace

TL_PY_BORROW_MODEL(PyGevModel, GevModel)
TL_PY_MODEL_OPS(GevModel, GevModel)
TL_PY_BORROW_MODEL(PyGpdModel, GpdModel)
TL_PY_MODEL_OPS(GpdModel, GpdModel)

TL_PY_ENTRY(GevModel, TweedieRegressionModel) {
  tl_py::class_<PyGevModel> cls(
      m, "GevModel",
      doc("GevModel(data)",
          "Python wrapper for `GevModel` (Generalized Extreme Value).\n\nBlock maxima `data` from the GEV distribution "
          "with location \"mu\", scale exp(log_sigma) and shape \"xi\" (xi > 0 heavy tail; the sign convention "
          "opposite to scipy's `genextreme` c).")
          .c_str());
  cls.def(py::init([](py::object data) {
            // The converted vector is passed on as a temporary, so no std::move is needed. Each
            // element is one block maximum, not a raw observation.
            return PyGevModel{tl_py::unwrap(GevModel::create(tl_py::arg_f64_seq(data, "data")))};
          }),
          py::arg("data"), doc("__init__(self, data)").c_str());
  tl_py::def_core_model_methods(cls);
  // Static, because the level follows from the parameters alone and needs no fitted data or model
  // instance.
  cls.def_static(
      "return_level",
      [](py::object params, py::object return_period) {
        const std::vector<double> x = tl_py::arg_params(params);
        const double t = tl_py::arg_f64(return_period, "return_period");
        // The level is the 1 - 1/T quantile of the GEV distribution, so T has to exceed 1 for a
        // probability strictly between 0 and 1. With params = [0, 0, 0] and T = 100 it is
        // -ln(-ln(0.99)), about 4.60.
        return tl_py::unwrap(GevModel::return_level(x, t));
      },
      py::arg("params"), py::arg("return_period"),
      doc("return_level(params, return_period)",
          "The level exceeded on average once per `return_period` blocks, for GEV parameters `params` = [mu, "
          "log_sigma, xi] (in the units of the data).")
          .c_str());
}

TL_PY_ENTRY(GpdModel, GevModel) {
  tl_py::class_<PyGpdModel> cls(
      m, "GpdModel",
      doc("GpdModel(exceedances)",
          "Python wrapper for `GpdModel` (Generalized Pareto Distribution).\n\nThreshold excesses `exceedances` "
          "(values above the threshold minus the threshold, ≥ 0) from the generalized Pareto distribution with scale "
          "exp(log_sigma) and shape \"xi\" (as scipy's `genpareto` c, location 0).")
          .c_str());
  cls.def(py::init([](py::object exceedances) {
            // The threshold is not an argument, so the caller subtracts it first: observations 12
            // and 15 over a threshold of 10 are passed as [2, 5].
            return PyGpdModel{tl_py::unwrap(GpdModel::create(tl_py::arg_f64_seq(exceedances, "exceedances")))};
          }),
          py::arg("exceedances"), doc("__init__(self, exceedances)").c_str());
  tl_py::def_core_model_methods(cls);
  cls.def_static(
      "quantile",
      [](py::object params, py::object p) {
        // The vector has two entries and no location, so a GEV vector does not fit here. The scale
        // is given as its logarithm; a scale of 1 is passed as 0.
        const std::vector<double> x = tl_py::arg_params(params);
        const double pv = tl_py::arg_f64(p, "p");
        // For params = [0, 0.5] and p = 0.75 the quantile is (0.25^-0.5 - 1) / 0.5 = 2. This is an
        // excess, so with a threshold of 10 the value on the original scale is 12.
        return tl_py::unwrap(GpdModel::quantile(x, pv));
      },
      py::arg("params"), py::arg("p"),
      doc("quantile(params, p)",
          "The `p` quantile of the excesses for GPD parameters `params` = [log_sigma, xi] (in the units of the data).")
          .c_str());
}
