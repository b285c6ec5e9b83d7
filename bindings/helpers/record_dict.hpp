// Result records into Python dictionaries, in the key order of their field table: the same
// declaration (json_record next to the struct, support/json_read.hpp) that reads and writes
// them as JSON. A field flagged omit_empty is left out when its optional is absent or its
// list or string is empty; any other absent optional becomes None. A field type outside these
// rules gives its Python form by a function found by argument-dependent lookup:
//   pybind11::object record_dict_value(const T&);
#pragma once

#include <pybind11/pybind11.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "helpers/convert.hpp"
#include "support/json_read.hpp"

namespace tl_py {

namespace record_dict_detail {

namespace jr = tl_support::json_read;

template <class T>
py::object to_py(const T& v);

template <class T>
bool is_empty(const T& v) {
  if constexpr (jr::is_std_optional<T>::value) {
    return !v.has_value();
  } else if constexpr (jr::is_std_vector<T>::value || std::is_same_v<T, std::string>) {
    return v.empty();
  } else {
    return false;
  }
}

template <class T>
py::dict record_to_dict(const T& r) {
  py::dict d;
  const auto def = json_record(jr::tag<T>{});
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              const auto& value = r.*(f.member);
              if ((f.flags & jr::omit_empty) != 0 && is_empty(value)) return;
              d[py::str(f.key.data(), f.key.size())] = to_py(value);
            }(),
            ...);
      },
      def.fields);
  return d;
}

template <class T>
concept CustomValue = requires(const T& v) {
  { record_dict_value(v) } -> std::convertible_to<py::object>;
};

template <class T>
py::object to_py(const T& v) {
  if constexpr (CustomValue<T>) {
    return record_dict_value(v);
  } else if constexpr (jr::JsonRecord<T>) {
    return record_to_dict(v);
  } else if constexpr (jr::is_std_optional<T>::value) {
    if (!v) return py::none();
    return to_py(*v);
  } else if constexpr (jr::is_std_vector<T>::value || jr::is_std_array<T>::value) {
    py::list out(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) out[i] = to_py(v[i]);
    return out;
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    return json_value_to_py(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    return py::bool_(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    return py::float_(static_cast<double>(v));
  } else if constexpr (std::is_integral_v<T>) {
    return py::int_(v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return py::str(v);
  } else {
    static_assert(jr::dependent_false<T>, "no Python form for this field type");
  }
}

}  // namespace record_dict_detail

// The record as a dict in declared key order; nested records become dicts, lists and arrays
// lists, optionals their value or None.
template <class T>
  requires tl_support::json_read::JsonRecord<T>
py::dict record_dict(const T& r) {
  return record_dict_detail::record_to_dict(r);
}

// A list of records as a list of dicts.
template <class T>
  requires tl_support::json_read::JsonRecord<T>
py::list record_dicts(const std::vector<T>& rows) {
  py::list out(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) out[i] = record_dict(rows[i]);
  return out;
}

}  // namespace tl_py
