// Refusal of instances whose __init__ never ran. `Cls.__new__(Cls)` gives an instance of a
// bound class without its C++ value; a method call on it (or handing it to a function that
// reads its value) would read uninitialised memory. Classes registered with tl_py::class_
// check `self` before every method and property; functions that take an instance as a plain
// object read it through cast_initialised. Both raise TypeError.
#pragma once

#include <pybind11/pybind11.h>

#include <string_view>
#include <type_traits>
#include <utility>

namespace tl_py {

namespace py = pybind11;

// True when obj (an instance of a bound class) owns a value that was never constructed.
bool is_uninitialised(py::handle obj);
// TypeError "'{Name}' object is not initialized: {Name}.__init__() was not called" when
// is_uninitialised(obj).
void check_initialised(py::handle obj);

// obj's value; obj must be an instance of T's class (checked by the caller).
template <class T>
const T& cast_initialised(py::handle obj) {
  check_initialised(obj);
  return py::cast<const T&>(obj);
}

// Function attribute: check_initialised on the first argument before the call.
struct require_init {};

}  // namespace tl_py

namespace pybind11::detail {

template <>
struct process_attribute<tl_py::require_init> : process_attribute_default<tl_py::require_init> {
  static void precall(function_call& call) {
    if (!call.args.empty()) tl_py::check_initialised(call.args[0]);
  }
};

}  // namespace pybind11::detail

namespace tl_py {

// py::class_ whose methods (except __init__) and properties refuse an uninitialised self.
template <class T>
class __attribute__((visibility("hidden"))) class_ : public py::class_<T> {
  using Base = py::class_<T>;

 public:
  using Base::Base;
  using Base::def;

  template <class Func, class... Extra>
  class_& def(const char* name, Func&& f, const Extra&... extra) {
    if (std::string_view(name) == "__init__") {
      Base::def(name, std::forward<Func>(f), extra...);
    } else {
      Base::def(name, std::forward<Func>(f), extra..., require_init{});
    }
    return *this;
  }

  template <class Func, class... Extra>
  class_& def_static(const char* name, Func&& f, const Extra&... extra) {
    Base::def_static(name, std::forward<Func>(f), extra...);
    return *this;
  }

  template <class Getter, class... Extra>
    requires(!std::is_same_v<std::decay_t<Getter>, py::cpp_function>)
  class_& def_property_readonly(const char* name, const Getter& fget, const Extra&... extra) {
    Base::def_property_readonly(name, py::cpp_function(py::method_adaptor<T>(fget), require_init{}),
                                py::return_value_policy::reference_internal, extra...);
    return *this;
  }
};

}  // namespace tl_py
