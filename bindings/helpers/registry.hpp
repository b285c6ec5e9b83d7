// Registration of module functions and classes. Each binding file registers its entries by
// name; the module adds them in the one fixed order of module.cpp, so the attribute order
// of the module does not depend on which files exist.
#pragma once

#include <pybind11/pybind11.h>

#include <string_view>

namespace tl_py {

namespace py = pybind11;

using RegisterFn = void (*)(py::module_&);

struct Registrar {
  Registrar(std::string_view name, RegisterFn fn);
};

// Looks up the registration function of an entry; nullptr when not built.
RegisterFn find_registration(std::string_view name);

// A class is created once per process: pybind11 keeps one registration per C++ type, so a
// second execution of the module (after its removal from sys.modules) adds the type object
// made by the first. reuse_class sets m.<name> to that object and returns true when there
// is one; remember_class keeps m.<name> when it is a type.
bool reuse_class(py::module_& m, const char* name);
void remember_class(py::module_& m, const char* name);

}  // namespace tl_py

#define TL_PY_CONCAT_INNER(a, b) a##b
#define TL_PY_CONCAT(a, b) TL_PY_CONCAT_INNER(a, b)
// TL_PY_ENTRY(name) { m.def("name", ...); }  -- `m` is the module being filled.
#define TL_PY_ENTRY(name)                                                                                            \
  static void TL_PY_CONCAT(tl_py_body_, name)(::pybind11::module_ & m);                                              \
  static void TL_PY_CONCAT(tl_py_register_, name)(::pybind11::module_ & m) {                                         \
    if (::tl_py::reuse_class(m, #name)) return;                                                                      \
    TL_PY_CONCAT(tl_py_body_, name)(m);                                                                              \
    ::tl_py::remember_class(m, #name);                                                                               \
  }                                                                                                                  \
  static const ::tl_py::Registrar TL_PY_CONCAT(tl_py_registrar_, name){#name, &TL_PY_CONCAT(tl_py_register_, name)}; \
  static void TL_PY_CONCAT(tl_py_body_, name)([[maybe_unused]] ::pybind11::module_ & m)
