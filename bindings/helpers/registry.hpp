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

}  // namespace tl_py

#define TL_PY_CONCAT_INNER(a, b) a##b
#define TL_PY_CONCAT(a, b) TL_PY_CONCAT_INNER(a, b)
// TL_PY_ENTRY(name) { m.def("name", ...); }  -- `m` is the module being filled.
#define TL_PY_ENTRY(name)                                                                \
  static void TL_PY_CONCAT(tl_py_register_, name)(::pybind11::module_ & m);             \
  static const ::tl_py::Registrar TL_PY_CONCAT(tl_py_registrar_, name){                \
      #name, &TL_PY_CONCAT(tl_py_register_, name)};                                     \
  static void TL_PY_CONCAT(tl_py_register_, name)([[maybe_unused]] ::pybind11::module_ & m)
