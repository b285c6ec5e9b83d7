// The Python classes GammaRegressionModel and TweedieRegressionModel.
#include <Python.h>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <string>
#include <vector>

#include "dispatch.hpp"
#include "helpers/convert.hpp"
#include "helpers/registry.hpp"
#include "inference/regression/gamma_tweedie.hpp"
#include "model_ops.hpp"

namespace py = pybind11;

namespace {

using tl_inference::tweedie::GammaRegressionModel;
using tl_inference::tweedie::TweedieRegressionModel;
using tl_py::doc;

// Holds the model by value, so the Python object owns its fitted data and the model lives exactly
// as long as that object.
struct PyGammaRegressionModel {
  GammaRegressionModel model;
};
struct PyTweedieRegressionModel {
  TweedieRegressionModel model;
};

}  // namespace

TL_PY_BORROW_MODEL(PyGammaRegressionModel, GammaRegressionModel)
TL_PY_MODEL_OPS(GammaRegressionModel, GammaRegressionModel)
TL_PY_BORROW_MODEL(PyTweedieRegressionModel, TweedieRegressionModel)
TL_PY_MODEL_OPS(TweedieRegressionModel, TweedieRegressionModel)

TL_PY_ENTRY(GammaRegressionModel, NegativeBinomialRegressionModel) {
  tl_py::class_<PyGammaRegressionModel> cls(
      m, "GammaRegressionModel",
      doc("GammaRegressionModel(x, y, *, include_intercept=True)",
          "Python wrapper for `GammaRegressionModel` (Gamma GLM, log link).\n\n`x` is the n × p design matrix (a list "
          "of rows or a 2-D float array) and `y` the n responses; with `include_intercept` (default True) a column of "
          "ones is added in front, named \"intercept\". Responses are positive; mean exp(Xβ), shape exp(log_alpha).")
          .c_str());
  // The arguments arrive as plain py::object, so pybind11 itself converts nothing; the tl_py::arg_
  // helpers do it, each given the Python name of its argument. The kw_only marker below makes
  // include_intercept keyword-only.
  cls.def(py::init([](py::object x, py::object y, py::object include_intercept) {
            // Must stay a named local: create receives only xm.view(), so the matrix has to
            // outlive that call.
            const auto xm = tl_py::arg_matrix(x, "x");
            // Not const, unlike its neighbours, because the vector is moved into create.
            auto yv = tl_py::arg_f64_seq(y, "y");
            const bool icpt = tl_py::arg_bool(include_intercept, "include_intercept");
            // The result of create is unwrapped before the wrapper is built, so a failed creation
            // leaves no half-made Python object.
            return PyGammaRegressionModel{tl_py::unwrap(GammaRegressionModel::create(xm.view(), std::move(yv), icpt))};
          }),
          py::arg("x"), py::arg("y"), py::kw_only(), py::arg("include_intercept") = true,
          doc("__init__(self, x, y, *, include_intercept=True)").c_str());
  tl_py::def_model_methods(cls, tl_py::EvalErrorText::Bare);
}

TL_PY_ENTRY(TweedieRegressionModel, GammaRegressionModel) {
  tl_py::class_<PyTweedieRegressionModel> cls(
      m, "TweedieRegressionModel",
      doc("TweedieRegressionModel(x, y, *, p=1.5, include_intercept=True)",
          "Python wrapper for `TweedieRegressionModel` (Tweedie GLM, log link, p ∈ (1,2)).\n\n`x` is the n × p design "
          "matrix (a list of rows or a 2-D float array) and `y` the n responses; with `include_intercept` (default "
          "True) a column of ones is added in front, named \"intercept\". Responses are non-negative (zeros allowed); "
          "mean exp(Xβ), dispersion exp(log_phi), power `p` fixed.")
          .c_str());
  // Same conversion steps as the Gamma constructor, plus the power. With only x and y given, p is
  // 1.5 and include_intercept is True.
  cls.def(py::init([](py::object x, py::object y, py::object p, py::object include_intercept) {
            const auto xm = tl_py::arg_matrix(x, "x");
            auto yv = tl_py::arg_f64_seq(y, "y");
            const double power = tl_py::arg_f64(p, "p");
            const bool icpt = tl_py::arg_bool(include_intercept, "include_intercept");
            // The intercept flag goes before the power here, the reverse of the Python signature.
            // A bool and a double convert to each other implicitly, so swapping them would still
            // compile and would pass p=1.5 as true and the flag as a power of 1.0 or 0.0.
            return PyTweedieRegressionModel{
                tl_py::unwrap(TweedieRegressionModel::create(xm.view(), std::move(yv), icpt, power))};
          }),
          py::arg("x"), py::arg("y"), py::kw_only(), py::arg("p") = 1.5, py::arg("include_intercept") = true,
          doc("__init__(self, x, y, *, p=1.5, include_intercept=True)").c_str());
  // The extra callback receives the class being bound and adds power() on top of the shared model
  // methods; the Gamma class passes none.
  tl_py::def_model_methods(cls, tl_py::EvalErrorText::Bare, [](auto& c) {
    c.def(
        "power", [](const PyTweedieRegressionModel& s) { return s.model.power(); },
        doc("power($self)", "The Tweedie power p (fixed at construction, 1 < p < 2).").c_str());
  });
}
