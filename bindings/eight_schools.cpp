// The Python class EightSchoolsModel.
#include <pybind11/stl.h>

#include "dispatch.hpp"
#include "helpers/convert.hpp"
#include "helpers/registry.hpp"
#include "inference/reference/eight_schools.hpp"
#include "model_ops.hpp"

namespace py = pybind11;

namespace {

using tl_inference::eight_schools::EightSchoolsModel;
using tl_py::doc;

// Holds the core model by value, so the Python object owns it and it lives exactly as long. The
// constructor below fills the struct by brace initialisation, which relies on model being the
// first member.
struct PyEightSchoolsModel {
  EightSchoolsModel model;
};

}  // namespace

// Takes the wrapper type first and the core type second, so it has to follow the struct's
// definition.
TL_PY_BORROW_MODEL(PyEightSchoolsModel, EightSchoolsModel)
TL_PY_MODEL_OPS(EightSchoolsModel, EightSchoolsModel)

TL_PY_ENTRY(EightSchoolsModel, GpdModel) {
  tl_py::class_<PyEightSchoolsModel> cls(
      m, "EightSchoolsModel",
      doc("EightSchoolsModel(y, sigma, *, prior_mu_sigma=5.0, prior_tau_scale=5.0)",
          "Python wrapper for `EightSchoolsModel` (hierarchical, non-centered).\n\nThe eight-schools posterior: "
          "effects `y` with known standard errors `sigma`, θ_j = mu + tau·theta_raw[j], priors mu ~ Normal(0, "
          "`prior_mu_sigma`) and tau ~ half-Cauchy(0, `prior_tau_scale`), theta_raw ~ Normal(0, 1). Parameters \"mu\", "
          "\"tau\" (bounded below by 0) and \"theta_raw[j]\".")
          .c_str());
  cls.def(py::init([](py::object y, py::object sigma, py::object prior_mu_sigma, py::object prior_tau_scale) {
            // The two arrays are paired by index: sigma[j] is the standard error of y[j].
            std::vector<double> yv = tl_py::arg_f64_seq(y, "y");
            std::vector<double> sv = tl_py::arg_f64_seq(sigma, "sigma");
            const double pm = tl_py::arg_f64(prior_mu_sigma, "prior_mu_sigma");
            const double pt = tl_py::arg_f64(prior_tau_scale, "prior_tau_scale");
            // Both vectors are moved because they are not used again. The result of create is
            // unwrapped before the wrapper is built, so a failed creation leaves no half-made
            // Python object.
            return PyEightSchoolsModel{tl_py::unwrap(EightSchoolsModel::create(std::move(yv), std::move(sv), pm, pt))};
          }),
          py::arg("y"), py::arg("sigma"), py::kw_only(), py::arg("prior_mu_sigma") = 5.0,
          py::arg("prior_tau_scale") = 5.0,
          doc("__init__(self, y, sigma, *, prior_mu_sigma=5.0, prior_tau_scale=5.0)").c_str());
  // The error text style is chosen explicitly here, whereas the extreme value classes register
  // through def_core_model_methods, which takes no such choice.
  tl_py::def_model_methods(cls, tl_py::EvalErrorText::Bare);
}
