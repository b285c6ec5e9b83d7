// The Python classes OrderedLogitModel and OrderedProbitModel.
#include <Python.h>

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <string>
#include <vector>

#include "dispatch.hpp"
#include "helpers/convert.hpp"
#include "helpers/registry.hpp"
#include "inference/regression/ordinal.hpp"
#include "model_ops.hpp"

namespace py = pybind11;

namespace {

using tl_inference::ordinal::OrderedLogitModel;
using tl_inference::ordinal::OrderedProbitModel;
using tl_py::doc;

struct PyOrderedLogitModel {
  OrderedLogitModel model;
};
struct PyOrderedProbitModel {
  OrderedProbitModel model;
};

// Level codes: the bytes of a bytes or bytearray object, or a sequence of ints in 0 … 255
// (OverflowError outside that range, TypeError for a non-integer).
std::vector<std::uint8_t> arg_codes(py::handle obj, const char* name) {
  if (auto b = tl_py::bytes_contents(obj)) return std::move(*b);
  // A uint8 array in one copy (its items are in range by their type).
  if (PySequence_Check(obj.ptr())) {
    if (auto v = tl_py::buffer_items<std::uint8_t>(obj, "B")) return std::move(*v);
  }
  py::object fast = tl_py::arg_fast_seq(obj, name);
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.ptr());
  std::vector<std::uint8_t> codes;
  codes.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    const std::uint64_t v = tl_py::arg_u64(PySequence_Fast_GET_ITEM(fast.ptr(), i), name);
    if (v > 255) {
      PyErr_SetString(PyExc_OverflowError, (std::string("argument '") + name + "': level code " + std::to_string(v) +
                                            " does not fit in an unsigned byte")
                                               .c_str());
      throw py::error_already_set();
    }
    codes.push_back(static_cast<std::uint8_t>(v));
  }
  return codes;
}

template <class PyClass, class M>
void register_ordered(py::module_& m, const char* name, const char* what) {
  const std::string sig = std::string(name) + "(x, y, *, n_levels)";
  const std::string body =
      std::string("Python wrapper for `") + name + "` (" + what +
      ").\n\n`x` is the n × p design matrix (no intercept: the cut points play its part) and `y` the levels, "
      "integers 0 … n_levels − 1. Parameters: the coefficients \"beta{}\" and n_levels − 1 raw cut points "
      "\"cut_raw{}\" (c_1 = cut_raw1, c_j = c_{j-1} + softplus(cut_raw{j}): the cut points stay ordered).";
  tl_py::class_<PyClass> cls(m, name, doc(sig, body).c_str());
  cls.def(py::init([](py::object x, py::object y, py::object n_levels) {
            const auto xm = tl_py::arg_matrix(x, "x");
            auto codes = arg_codes(y, "y");
            const std::uint64_t k = tl_py::arg_u64(n_levels, "n_levels");
            return PyClass{tl_py::unwrap(M::create(xm.view(), std::move(codes), k))};
          }),
          py::arg("x"), py::arg("y"), py::kw_only(), py::arg("n_levels"),
          doc("__init__(self, x, y, *, n_levels)").c_str());
  tl_py::def_model_methods(cls);
}

}  // namespace

TL_PY_BORROW_MODEL(PyOrderedLogitModel, OrderedLogitModel)
TL_PY_MODEL_OPS(OrderedLogitModel, OrderedLogitModel)
TL_PY_BORROW_MODEL(PyOrderedProbitModel, OrderedProbitModel)
TL_PY_MODEL_OPS(OrderedProbitModel, OrderedProbitModel)

TL_PY_ENTRY(OrderedLogitModel, LogisticRegressionModel) {
  register_ordered<PyOrderedLogitModel, OrderedLogitModel>(m, "OrderedLogitModel", "ordinal logistic regression");
}

TL_PY_ENTRY(OrderedProbitModel, OrderedLogitModel) {
  register_ordered<PyOrderedProbitModel, OrderedProbitModel>(m, "OrderedProbitModel", "ordinal probit regression");
}
