#include "helpers/registry.hpp"

#include <map>
#include <string>

namespace tl_py {
namespace {
std::map<std::string, RegisterFn, std::less<>>& table() {
  static std::map<std::string, RegisterFn, std::less<>> t;
  return t;
}
}  // namespace

Registrar::Registrar(std::string_view name, RegisterFn fn) { table().emplace(std::string(name), fn); }

// The type objects made by the first execution of the module, by entry name. The
// references are kept for the life of the process, as pybind11 keeps the types.
namespace {
std::map<std::string, PyObject*, std::less<>>& classes() {
  static std::map<std::string, PyObject*, std::less<>> t;
  return t;
}
}  // namespace

bool reuse_class(py::module_& m, const char* name) {
  auto& c = classes();
  auto it = c.find(std::string_view(name));
  if (it == c.end()) return false;
  m.attr(name) = py::reinterpret_borrow<py::object>(it->second);
  return true;
}

void remember_class(py::module_& m, const char* name) {
  if (!py::hasattr(m, name)) return;
  py::object obj = m.attr(name);
  if (PyType_Check(obj.ptr())) classes().emplace(name, obj.release().ptr());
}

RegisterFn find_registration(std::string_view name) {
  auto& t = table();
  auto it = t.find(name);
  return it == t.end() ? nullptr : it->second;
}

}  // namespace tl_py
