/*
 * Turns Python arguments into plain C++ vectors before any estimator runs, so the numeric code
 * sees no Python objects. Converters with a bulk path try the argument's buffer first and fall
 * back to reading it item by item, which also produces the error that names the argument. The
 * per-item route goes through one shared template that takes the scalar converter as a callable.
 */
#include "survival_args.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
#include <string>

#include "dispatch.hpp"
#include "helpers/convert.hpp"

namespace tl_py::survival_args {

namespace {

// item may run Python code that changes the list, so the size is read again on each pass and each
// element is held by its own reference while it is converted.
template <class T, class Item>
std::vector<T> items(py::handle obj, const char* name, Item item) {
  py::object fast = arg_fast_seq(obj, name);
  std::vector<T> out;
  out.reserve(static_cast<std::size_t>(PySequence_Fast_GET_SIZE(fast.ptr())));
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(fast.ptr()); ++i) {
    const py::object it = py::reinterpret_borrow<py::object>(PySequence_Fast_GET_ITEM(fast.ptr(), i));
    out.push_back(item(it));
  }
  return out;
}

}  // namespace

std::vector<double> times(py::handle obj, const char* name) { return arg_f64_seq(obj, name); }

std::vector<std::vector<double>> rows(py::handle obj, const char* name) {
  // Text and byte strings skip the buffer route, so arg_rows decides what happens to them.
  if (!PyUnicode_Check(obj.ptr()) && !PyBytes_Check(obj.ptr()) && !PyByteArray_Check(obj.ptr()) &&
      PyObject_CheckBuffer(obj.ptr())) {
    Py_buffer view;
    if (PyObject_GetBuffer(obj.ptr(), &view, PyBUF_FORMAT | PyBUF_C_CONTIGUOUS) == 0) {
      struct Release {
        // Releases the view on every exit from this block, including an allocation failure while
        // copying.
        Py_buffer* v;
        ~Release() { PyBuffer_Release(v); }
      } release{&view};
      // A null format means unsigned bytes in the buffer protocol, so it cannot match 'd' below.
      const char* f = view.format != nullptr ? view.format : "B";
      if (*f == '<' || *f == '=' || *f == '@') ++f;
      if (view.ndim == 2 && view.itemsize == 8 && f[0] == 'd' && f[1] == '\0') {
        const auto n = static_cast<std::size_t>(view.shape[0]);
        const auto p = static_cast<std::size_t>(view.shape[1]);
        const auto* data = static_cast<const double*>(view.buf);
        std::vector<std::vector<double>> out(n);
        // With shape 2×3, row 1 copies elements 3 to 5.
        for (std::size_t i = 0; i < n; ++i) out[i].assign(data + i * p, data + (i + 1) * p);
        return out;
      }
    } else {
      // A refused buffer, such as a strided array, is no failure yet: the pending error must go
      // before arg_rows calls Python again.
      PyErr_Clear();
    }
  }
  return arg_rows(obj, name);
}

std::vector<std::uint8_t> flags(py::handle obj, const char* name) {
  if (auto v = buffer_items<std::uint8_t>(obj, "?")) {
    for (auto& b : *v) b = b != 0 ? 1 : 0;
    return std::move(*v);
  }
  // A 0/1 integer array (the usual form of an event column) in one pass; any other value is
  // read item by item below, which names it.
  if (auto v = buffer_items<std::int64_t>(obj, "lq")) {
    // An empty array passes this test and gives an empty result.
    if (std::all_of(v->begin(), v->end(), [](std::int64_t b) { return b == 0 || b == 1; })) {
      return std::vector<std::uint8_t>(v->begin(), v->end());
    }
  }
  if (auto v = buffer_items<std::uint8_t>(obj, "B")) {
    if (std::all_of(v->begin(), v->end(), [](std::uint8_t b) { return b <= 1; })) return std::move(*v);
  }
  return items<std::uint8_t>(obj, name, [&](py::handle it) -> std::uint8_t { return arg_flag(it, name) ? 1 : 0; });
}

std::uint32_t code(py::handle obj, const char* name) {
  const std::uint64_t v = arg_u64(obj, name);
  // Without this check 4294967296 would wrap to 0, the code for a censored row; 4294967295 is the
  // largest value accepted.
  if (v > std::numeric_limits<std::uint32_t>::max()) raise_overflow_error("value too large to convert to u32");
  return static_cast<std::uint32_t>(v);
}

std::vector<std::uint32_t> codes(py::handle obj, const char* name) {
  return items<std::uint32_t>(obj, name, [&](py::handle it) { return code(it, name); });
}

std::vector<std::int64_t> labels_i64(py::handle obj, const char* name) {
  if (auto v = buffer_items<std::int64_t>(obj, "lq")) return std::move(*v);
  return items<std::int64_t>(obj, name, [&](py::handle it) { return arg_i64(it, name); });
}

std::vector<std::uint64_t> labels_u64(py::handle obj, const char* name) {
  return items<std::uint64_t>(obj, name, [&](py::handle it) { return arg_u64(it, name); });
}

std::vector<std::string> censor_texts(py::handle obj, const char* name) {
  return items<std::string>(obj, name, [&](py::handle it) { return arg_str(it, name); });
}

std::vector<tl_inference::survival::CensoringType> parse_kinds(const std::vector<std::string>& texts) {
  return unwrap(tl_inference::survival::parse_censoring_types(texts));
}

}  // namespace tl_py::survival_args
