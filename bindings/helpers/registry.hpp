// Registration of module functions and classes. Each binding file registers its entries by
// name, each placed after the entry (or "__version__") it names; the module adds them along
// that chain, so its attribute order is stated once, by the registrations themselves, and does
// not depend on the order in which files are linked or initialised.
#pragma once

#include <pybind11/pybind11.h>

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace tl_py {

namespace py = pybind11;

using RegisterFn = void (*)(py::module_&);

struct Registrar {
  Registrar(std::string_view name, std::string_view after, RegisterFn fn);
};

// Looks up the registration function of an entry; nullptr when not built.
RegisterFn find_registration(std::string_view name);

// The registration functions in module order: the entry placed after `first`, the one placed
// after that, and so on. A name registered twice, two entries placed after the same one, or an
// entry the chain never reaches (placed after an unknown name, or in a cycle) is refused with a
// message naming it.
std::expected<std::vector<RegisterFn>, std::string> registration_order(std::string_view first);

// A class is created once per process: pybind11 keeps one registration per C++ type, so a
// second execution of the module (after its removal from sys.modules) adds the type object
// made by the first. reuse_class sets m.<name> to that object and returns true when there
// is one; remember_class keeps m.<name> when it is a type.
bool reuse_class(py::module_& m, const char* name);
void remember_class(py::module_& m, const char* name);

}  // namespace tl_py

#define TL_PY_CONCAT_INNER(a, b) a##b
#define TL_PY_CONCAT(a, b) TL_PY_CONCAT_INNER(a, b)
// TL_PY_ENTRY(name, after) { m.def("name", ...); }  -- `m` is the module being filled; the entry
// is added right after `after` (the entry before it in the module, or __version__ for the first).
#define TL_PY_ENTRY(name, after)                                                                              \
  static void TL_PY_CONCAT(tl_py_body_, name)(::pybind11::module_ & m);                                       \
  static void TL_PY_CONCAT(tl_py_register_, name)(::pybind11::module_ & m) {                                  \
    if (::tl_py::reuse_class(m, #name)) return;                                                               \
    TL_PY_CONCAT(tl_py_body_, name)(m);                                                                       \
    ::tl_py::remember_class(m, #name);                                                                        \
  }                                                                                                           \
  static const ::tl_py::Registrar TL_PY_CONCAT(tl_py_registrar_, name){#name, #after,                         \
                                                                       &TL_PY_CONCAT(tl_py_register_, name)}; \
  static void TL_PY_CONCAT(tl_py_body_, name)([[maybe_unused]] ::pybind11::module_ & m)
