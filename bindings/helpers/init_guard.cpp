#include "helpers/init_guard.hpp"

#include <cstring>
#include <string>

#include "helpers/convert.hpp"

namespace tl_py {

bool is_uninitialised(py::handle obj) {
  auto* inst = reinterpret_cast<py::detail::instance*>(obj.ptr());
  // A value borrowed from C++ (not owned) has no holder of its own but is constructed.
  if (!inst->owned) return false;
  for (const auto& vh : py::detail::values_and_holders(inst)) {
    if (!vh.holder_constructed()) return true;
  }
  return false;
}

void check_initialised(py::handle obj) {
  if (!is_uninitialised(obj)) return;
  const char* full = Py_TYPE(obj.ptr())->tp_name;
  const char* dot = std::strrchr(full, '.');
  const std::string name = dot ? dot + 1 : full;
  raise_type_error("'" + name + "' object is not initialized: " + name + ".__init__() was not called");
}

}  // namespace tl_py
