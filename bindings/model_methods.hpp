// The method surface of the model classes that publish no n_params (PK and extreme-value
// classes); the other classes use def_model_methods of dispatch.hpp.
#pragma once

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <vector>

#include "dispatch.hpp"
#include "helpers/convert.hpp"
#include "helpers/registry.hpp"

namespace tl_py {

// dim, parameter_names, suggested_init, suggested_bounds, nll, grad_nll, in this order; model
// errors are raised behind the given prefixes (string literals).
template <class Cls>
void def_core_model_methods(Cls& cls, const char* nll_prefix = "", const char* grad_prefix = "") {
  namespace py = pybind11;
  using PyClass = typename Cls::type;
  cls.def("dim", [](const PyClass& s) { return s.model.dim(); }, doc("dim($self)", model_doc::dim).c_str());
  cls.def(
      "parameter_names", [](const PyClass& s) { return py::cast(s.model.parameter_names()); },
      doc("parameter_names($self)", model_doc::parameter_names).c_str());
  cls.def(
      "suggested_init", [](const PyClass& s) { return py::cast(s.model.parameter_init()); },
      doc("suggested_init($self)", model_doc::suggested_init).c_str());
  cls.def(
      "suggested_bounds", [](const PyClass& s) { return bounds_to_py(s.model.parameter_bounds()); },
      doc("suggested_bounds($self)", model_doc::suggested_bounds).c_str());
  cls.def(
      "nll",
      [nll_prefix](const PyClass& s, py::object params) {
        const std::vector<double> x = arg_params(params);
        return unwrap(s.model.nll(x), nll_prefix);
      },
      py::arg("params"), doc("nll($self, params)", model_doc::nll).c_str());
  cls.def(
      "grad_nll",
      [grad_prefix](const PyClass& s, py::object params) {
        const std::vector<double> x = arg_params(params);
        std::vector<double> g(s.model.dim(), 0.0);
        unwrap(s.model.grad_nll(x, g), grad_prefix);
        return py::cast(g);
      },
      py::arg("params"), doc("grad_nll($self, params)", model_doc::grad_nll).c_str());
}

}  // namespace tl_py
