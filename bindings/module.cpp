// Module entry point: multi-phase initialisation whose execution step registers every
// function and class in the order their registrations state, then the aliases.
#include <Python.h>

#include <pybind11/pybind11.h>

#include "helpers/logging.hpp"
#include "helpers/registry.hpp"

namespace py = pybind11;

namespace {

constexpr const char* kVersion = TL_VERSION;

int register_module(py::module_ m) {
  py::options options;
  options.disable_function_signatures();
  m.attr("__version__") = kVersion;
  // Each binding file places its entries after the ones they follow; the chain starts here.
  const auto order = tl_py::registration_order("__version__");
  if (!order) throw py::import_error(order.error());
  for (const tl_py::RegisterFn fn : *order) fn(m);
  const std::pair<const char*, const char*> aliases[] = {
      {"PyModel", "HistFactoryModel"}, {"PyFitResult", "FitResult"}, {"PyFitMinimumResult", "FitMinimumResult"}};
  for (const auto& [alias, target] : aliases) {
    if (py::hasattr(m, target)) m.attr(alias) = m.attr(target);
  }
  tl_py::install_log_sink();
  return 0;
}

int exec_core(PyObject* module) {
  if (!PyModule_Check(module)) {
    PyErr_SetString(PyExc_TypeError, "'object' cannot be converted to 'PyModule'");
    return -1;
  }
  try {
    py::detail::get_internals();
    return register_module(py::reinterpret_borrow<py::module_>(module));
  } catch (py::error_already_set& e) {
    e.restore();
  } catch (const py::builtin_exception& e) {
    e.set_error();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_ImportError, e.what());
  }
  return -1;
}

PyModuleDef_Slot core_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&exec_core)},
    {0, nullptr},
};

PyModuleDef core_def = {
    PyModuleDef_HEAD_INIT,
    "_core",
    "Python submodule: talvoris._core",
    0,
    nullptr,
    core_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__core() { return PyModuleDef_Init(&core_def); }
