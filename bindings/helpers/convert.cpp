/*
 * Turns Python arguments into C++ values and C++ values back into Python objects, reporting bad
 * input as Python exceptions. The scalar readers call the C API and pass a failure to one helper,
 * which puts the argument name in front of the pending error; integers first go through a shared
 * index step. Vectors are read from a buffer of doubles where possible and item by item otherwise,
 * and the Eigen builders then check shape and finiteness. The callback slot keeps one error under
 * a mutex until the caller of an engine run takes it out. Code here that touches Python objects
 * needs the interpreter lock held.
 */
#include "helpers/convert.hpp"

#include <cmath>
#include <cstring>

#include "support/huge_pages.hpp"

namespace tl_py {

// The signature must start with the function's name and an opening parenthesis, or Python treats
// the whole text as plain documentation. For example, "f(x)" and "Adds." give "f(x)\n--\n\nAdds.".
std::string doc(std::string_view signature, std::string_view body) {
  std::string out(signature);
  out += "\n--\n\n";
  out += body;
  return out;
}

// ---- errors -------------------------------------------------------------------------

py::value_error to_value_error(const tl_core::Error& e) { return py::value_error(e.display()); }

void raise_value_error(const tl_core::Error& e, std::string_view prefix) {
  // A run stopped by an interrupt (of a call on another thread) ends as the interrupt does.
  if (e.kind() == tl_core::ErrorKind::Cancelled) {
    // The interrupt carries no text, so the prefix and the display text are dropped on this path.
    // error_already_set picks up the pending error when it is constructed, so the error has to be
    // set first.
    PyErr_SetNone(PyExc_KeyboardInterrupt);
    throw py::error_already_set();
  }
  std::string msg(prefix);
  msg += e.display();
  throw py::value_error(msg);
}

void raise_type_error(const std::string& msg) { throw py::type_error(msg); }

// Sets the error through the C API and lets error_already_set carry it through the C++ frames, in
// the same order as the interrupt above.
void raise_overflow_error(const std::string& msg) {
  PyErr_SetString(PyExc_OverflowError, msg.c_str());
  throw py::error_already_set();
}

namespace {

// For types defined in C this is the dotted name, such as "numpy.float64", while a class written
// in Python gives its bare name. The numpy tests below rely on the dotted form.
std::string type_name(py::handle obj) { return Py_TYPE(obj.ptr())->tp_name; }

// Re-raises the pending Python error with the argument name in front of its message, as
// `raise_as` when given, else as the pending error's own type.
[[noreturn]] void reraise_with_arg(const char* name, PyObject* raise_as = nullptr) {
  PyObject *type, *value, *tb;
  // Fetch clears the pending error and hands over three owned references, any of which may be
  // null. Normalizing turns the value into a real exception instance, so that its str() is the
  // message. Reading "abc" as a float for x ends as "argument 'x': must be real number, not str".
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  std::string msg = std::string("argument '") + name + "': ";
  if (value) {
    PyObject* s = PyObject_Str(value);
    if (s) {
      const char* c = PyUnicode_AsUTF8(s);
      if (c) msg += c;
      Py_DECREF(s);
    }
  }
  // Formatting the old message can itself fail and leave a new error pending; it is dropped, and
  // the message then holds just the argument name.
  PyErr_Clear();
  // raise_as may now borrow from type, so type must not be released until PyErr_SetString has run.
  if (!raise_as) raise_as = type ? type : PyExc_TypeError;
  // A Unicode error cannot be built from a message alone: raise its plain base class.
  if (PyErr_GivenExceptionMatches(raise_as, PyExc_UnicodeError)) raise_as = PyExc_UnicodeError;
  PyErr_SetString(raise_as, msg.c_str());
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(tb);
  throw py::error_already_set();
}

}  // namespace

// ---- strict scalar arguments ---------------------------------------------------------

std::string arg_str(py::handle obj, const char* name, Utf8Failure on_failure) {
  // Copies the text, so the result may outlive obj, unlike the view.
  return std::string(arg_str_view(obj, name, on_failure));
}

std::string_view arg_str_view(py::handle obj, const char* name, Utf8Failure on_failure) {
  if (!PyUnicode_Check(obj.ptr())) {
    raise_type_error(std::string("argument '") + name + "': '" + type_name(obj) +
                     "' object cannot be converted to 'str'");
  }
  // The length is taken along with the pointer, so a str with an embedded NUL keeps its full text.
  Py_ssize_t len = 0;
  const char* data = PyUnicode_AsUTF8AndSize(obj.ptr(), &len);
  if (!data) {
    if (on_failure == Utf8Failure::unchanged) throw py::error_already_set();
    // A str without a UTF-8 form (a lone surrogate) is a failed conversion like any other.
    reraise_with_arg(name, PyErr_ExceptionMatches(PyExc_UnicodeError) ? PyExc_TypeError : nullptr);
  }
  return std::string_view(data, static_cast<std::size_t>(len));
}

// Bools are settled first, then numbers are compared as doubles, so 1, 1.0 and numpy.int64(1) all
// mean true. A str such as "1" is refused by type.
bool arg_flag(py::handle obj, const char* name) {
  if (PyBool_Check(obj.ptr())) return obj.ptr() == Py_True;
  const std::string type = type_name(obj);
  if (type == "numpy.bool_" || type == "numpy.bool") return arg_bool(obj, name);
  // numpy integers and numpy.float32 do not derive from Python's int or float, so they are
  // recognized by the start of their type name.
  const bool number = PyLong_Check(obj.ptr()) || PyFloat_Check(obj.ptr()) || type.starts_with("numpy.int") ||
                      type.starts_with("numpy.uint") || type.starts_with("numpy.float");
  if (!number) {
    raise_type_error(std::string("argument '") + name + "': '" + type +
                     "' object cannot be converted to 'bool' (a flag is True/False or 0/1)");
  }
  const double v = PyFloat_AsDouble(obj.ptr());
  // -1.0 is both a possible value and the C API's failure mark, so only a pending error shows that
  // the conversion failed. A real -1 goes on and is refused below as not being 0 or 1.
  if (v == -1.0 && PyErr_Occurred()) reraise_with_arg(name);
  // NaN differs from both numbers and is refused here too.
  if (v != 0.0 && v != 1.0) {
    // The repr is copied into text before its object is released. If the repr fails, the message
    // shows "?", and the error it left is cleared so that only the ValueError remains.
    PyObject* s = PyObject_Repr(obj.ptr());
    std::string text = s && PyUnicode_AsUTF8(s) ? PyUnicode_AsUTF8(s) : "?";
    Py_XDECREF(s);
    PyErr_Clear();
    throw py::value_error(std::string("argument '") + name + "': " + text + " is not a flag (True/False or 0/1)");
  }
  return v == 1.0;
}

bool arg_bool(py::handle obj, const char* name) {
  if (PyBool_Check(obj.ptr())) return obj.ptr() == Py_True;
  if (type_name(obj) == std::string("numpy.bool_") || type_name(obj) == std::string("numpy.bool")) {
    // Truth testing may run code of the object's type and fail, which is reported as a negative
    // value.
    int r = PyObject_IsTrue(obj.ptr());
    if (r < 0) reraise_with_arg(name);
    return r == 1;
  }
  raise_type_error(std::string("argument '") + name + "': '" + type_name(obj) +
                   "' object cannot be converted to 'bool'");
}

namespace {
// A float that holds an integer exactly (1.0, numpy.float64(3.0)) is that integer: counts and
// labels often come as float arrays. Any other float keeps the interpreter's own refusal.
PyObject* integral_float(py::handle obj) {
  // Bools and ints already have an index form and need no help here. A null return means that obj
  // does not stand for an integer.
  if (PyBool_Check(obj.ptr()) || PyLong_Check(obj.ptr())) return nullptr;
  const bool is_float = PyFloat_Check(obj.ptr()) || std::string_view(type_name(obj)).starts_with("numpy.float");
  if (!is_float) return nullptr;
  const double v = PyFloat_AsDouble(obj.ptr());
  if (v == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    return nullptr;
  }
  // The finite test is needed because infinity equals its own truncation. 3.0 passes, while 2.5
  // truncates to 2 and is refused. A large value such as 1e20 also passes, and the range check is
  // left to the caller's conversion.
  if (!std::isfinite(v) || v != std::trunc(v)) return nullptr;
  return PyLong_FromDouble(v);
}

// Returns a new reference that the caller must release. Only a TypeError, meaning no usable
// __index__, leads to the float route; any other exception raised by __index__ is reported with
// its own type.
PyObject* index_of(py::handle obj, const char* name) {
  PyObject* idx = PyNumber_Index(obj.ptr());
  if (!idx) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) reraise_with_arg(name);
    PyObject* exact = integral_float(obj);
    if (!exact) reraise_with_arg(name);
    // The float route has produced an integer, so the TypeError of the failed index step must not
    // stay pending behind a successful return.
    PyErr_Clear();
    return exact;
  }
  return idx;
}
}  // namespace

std::uint64_t arg_u64(py::handle obj, const char* name) {
  PyObject* idx = index_of(obj, name);
  unsigned long long v = PyLong_AsUnsignedLongLong(idx);
  Py_DECREF(idx);
  // The failure mark is also the largest valid value: 18446744073709551615 is accepted because no
  // error is pending, while the int -1 leaves an OverflowError.
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) reraise_with_arg(name);
  return v;
}

std::uint64_t arg_count(py::handle obj, const char* name, std::uint64_t max) {
  const std::uint64_t v = arg_u64(obj, name);
  check_work(name, v, max);
  return v;
}

void check_work(const char* what, unsigned __int128 value, std::uint64_t max) {
  // max is widened to 128 bits for this comparison, so a value beyond 64 bits is not cut down
  // before the test.
  if (value <= max) return;
  // The value as decimal text; it may exceed 64 bits.
  std::string digits;
  // std::to_string has no 128-bit overload, so digits are peeled off from the right and put in
  // front: 120 yields 0, then 2, then 1, and reads "120". The loop consumes value, which is this
  // function's own copy.
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  } while (value != 0);
  throw py::value_error(std::string(what) + " must be at most " + std::to_string(max) + ", got " + digits);
}

std::int64_t arg_i64(py::handle obj, const char* name) {
  PyObject* idx = index_of(obj, name);
  long long v = PyLong_AsLongLong(idx);
  Py_DECREF(idx);
  // As in arg_u64, -1 alone proves nothing, since it is a valid result.
  if (v == -1 && PyErr_Occurred()) reraise_with_arg(name);
  return v;
}

// NaN and infinities pass through unchanged; callers that need a finite number must check for it
// themselves.
double arg_f64(py::handle obj, const char* name) {
  double v = PyFloat_AsDouble(obj.ptr());
  if (v == -1.0 && PyErr_Occurred()) reraise_with_arg(name);
  return v;
}

// Tuple subclasses such as named tuples pass. A wrong length is a ValueError rather than a
// TypeError, and its message gives both lengths but not the argument name.
py::tuple arg_tuple(py::handle obj, const char* name, std::size_t n) {
  if (!PyTuple_Check(obj.ptr())) {
    raise_type_error(std::string("argument '") + name + "': '" + type_name(obj) +
                     "' object cannot be converted to 'tuple'");
  }
  const auto size = static_cast<std::size_t>(PyTuple_GET_SIZE(obj.ptr()));
  if (size != n) {
    throw py::value_error("expected tuple of length " + std::to_string(n) + ", but got tuple of length " +
                          std::to_string(size));
  }
  // Borrowing adds a reference, so the returned tuple stays alive independently of the caller's
  // handle.
  return py::reinterpret_borrow<py::tuple>(obj);
}

std::vector<std::pair<std::string, std::string_view>> arg_labeled_strs(py::handle obj, const char* name,
                                                                       std::vector<py::object>& items) {
  const auto refuse = [name](const std::string& what) {
    raise_type_error(std::string("argument '") + name + "': " + what);
  };
  // A str is itself a sequence and would otherwise be walked character by character, giving a
  // confusing error about its first item.
  if (PyUnicode_Check(obj.ptr())) refuse("'str' object cannot be converted to 'list of (str, str) tuples'");
  if (!PySequence_Check(obj.ptr())) {
    refuse("'" + type_name(obj) + "' object cannot be converted to 'list of (str, str) tuples'");
  }
  py::object it = py::reinterpret_steal<py::object>(PyObject_GetIter(obj.ptr()));
  if (!it) throw py::error_already_set();
  std::vector<std::pair<std::string, std::string_view>> out;
  // Each item is owned while it is read (a sequence may make its items on access), and kept: the
  // tuple holds its str, whose UTF-8 form lives as long as the str.
  for (py::object item; (item = py::reinterpret_steal<py::object>(PyIter_Next(it.ptr())));) {
    if (!PyTuple_Check(item.ptr())) refuse("'" + type_name(item) + "' object cannot be converted to 'tuple'");
    const auto size = static_cast<std::size_t>(PyTuple_GET_SIZE(item.ptr()));
    if (size != 2) refuse("expected tuple of length 2, but got tuple of length " + std::to_string(size));
    std::string label = arg_str(PyTuple_GET_ITEM(item.ptr(), 0), name, Utf8Failure::unchanged);
    // The label is copied but the text is only a view, so the tuple has to go into items below.
    // Growth of items moves the handles, not the str objects, and the views stay valid.
    const std::string_view text = arg_str_view(PyTuple_GET_ITEM(item.ptr(), 1), name, Utf8Failure::unchanged);
    out.emplace_back(std::move(label), text);
    items.push_back(std::move(item));
  }
  // PyIter_Next returns null both at the end and on failure. Without this test an iterator that
  // raises halfway would look like a shorter, valid list.
  if (PyErr_Occurred()) throw py::error_already_set();
  return out;
}

// ---- vectors and matrices ------------------------------------------------------------

namespace {

// Other formats, such as ">d" or an integer code, are not errors: the caller falls back to reading
// items, where Python does the conversion.
bool native_double_format(const char* fmt) {
  if (!fmt) return false;
  return std::strcmp(fmt, "d") == 0 || std::strcmp(fmt, "=d") == 0 || std::strcmp(fmt, "<d") == 0 ||
         std::strcmp(fmt, "@d") == 0;
}

std::vector<double> sequence_to_f64_vec(py::handle obj) {
  if (PyUnicode_Check(obj.ptr())) raise_type_error("'str' object cannot be converted to 'list of float'");
  if (!PySequence_Check(obj.ptr())) {
    raise_type_error("'" + type_name(obj) + "' object cannot be converted to 'list of float'");
  }
  // A list or tuple comes back as itself, not as a copy, so it can still change while its items
  // are converted; other sequences are gathered into a new list.
  py::object fast = py::reinterpret_steal<py::object>(PySequence_Fast(obj.ptr(), "expected a sequence"));
  if (!fast) throw py::error_already_set();
  return fast_sequence_to_f64(fast, [](PyObject*) { throw py::error_already_set(); });
}

}  // namespace

std::vector<double> fast_sequence_to_f64(py::handle fast, const std::function<void(PyObject*)>& item_error) {
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.ptr());
  std::vector<double> out(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    // An item's __float__ may change a list: re-read its size and item on every step.
    if (PySequence_Fast_GET_SIZE(fast.ptr()) != n) throw py::value_error("sequence changed size during conversion");
    PyObject* it = PySequence_Fast_GET_ITEM(fast.ptr(), i);
    double v;
    // Exact floats are read directly, with no call into Python code and so no error to test.
    if (PyFloat_CheckExact(it)) {
      v = PyFloat_AS_DOUBLE(it);
    } else {
      // Holds a reference of its own, because the item's __float__ may remove it from the list and
      // free it while it is still in use.
      py::object item = py::reinterpret_borrow<py::object>(it);
      v = PyFloat_AsDouble(item.ptr());
      // The handler has to throw; if it returned, the failure mark -1.0 would be stored as data.
      if (v == -1.0 && PyErr_Occurred()) item_error(item.ptr());
    }
    out[static_cast<std::size_t>(i)] = v;
  }
  return out;
}

std::vector<double> extract_f64_vec(py::handle obj) {
  Py_buffer view;
  // Asks for format and strides while accepting read-only exporters. A refusal is not final: the
  // error is cleared and obj gets its chance as a sequence.
  if (PyObject_GetBuffer(obj.ptr(), &view, PyBUF_FULL_RO) != 0) {
    PyErr_Clear();
    return sequence_to_f64_vec(obj);
  }
  // Declared only after the buffer was obtained, so it releases exactly what was acquired, on
  // every return and throw below.
  struct Release {
    Py_buffer* v;
    ~Release() { PyBuffer_Release(v); }
  } release{&view};
  // Item size alone is not enough: an int64 array also has 8-byte items, and its bits would be
  // misread as doubles.
  const bool usable =
      view.itemsize == 8 && native_double_format(view.format) && (reinterpret_cast<std::uintptr_t>(view.buf) % 8 == 0);
  if (!usable) return sequence_to_f64_vec(obj);
  if (view.ndim >= 2) throw py::value_error("params buffer must be 1D (or scalar), got ndim > 1");
  // len counts bytes, so 24 bytes give 3 values, and a 0-D buffer of 8 bytes gives 1.
  const auto n = static_cast<std::size_t>(view.len / view.itemsize);
  // The order of these tests matters: a 0-D buffer has no strides[0] to read, and neither has one
  // whose strides are null.
  if (view.ndim == 0 || view.strides == nullptr || view.strides[0] == 8) {
    // One copy straight from the buffer (no zero-fill pass first); large targets ask for
    // huge pages first, which halves the page-fault cost of the fresh memory.
    const auto* p = static_cast<const double*>(view.buf);
    std::vector<double> out;
    // Reserving first keeps the memory untouched until the advice is given, and guarantees that
    // the insert fills this same block instead of allocating another.
    out.reserve(n);
    tl_support::advise_huge_pages(out.data(), n * sizeof(double), std::size_t{4} << 20);
    out.insert(out.end(), p, p + n);
    return out;
  }
  std::vector<double> out(n);
  const auto* base = static_cast<const char*>(view.buf);
  // Strides are signed byte distances. Every second element of an array has stride 16 and is read
  // at bytes 0, 16 and 32; a reversed array has stride -8 and starts at its last element in
  // memory. A stride need not be a multiple of 8, so the loop copies bytes instead of
  // dereferencing a double pointer.
  const Py_ssize_t stride = view.strides[0];
  for (std::size_t i = 0; i < n; ++i) {
    std::memcpy(&out[i], base + static_cast<Py_ssize_t>(i) * stride, sizeof(double));
  }
  return out;
}

Eigen::VectorXd dvector_from_vec(const char* name, std::vector<double>&& v) {
  if (v.empty()) throw py::value_error(std::string(name) + " must be non-empty");
  for (double x : v)
    if (!std::isfinite(x)) throw py::value_error(std::string(name) + " must contain only finite values");
  // The map only views v, but converting it to the return type copies the values, so v may die
  // with this call.
  return Eigen::Map<const Eigen::VectorXd>(v.data(), static_cast<Eigen::Index>(v.size()));
}

// None becomes NaN, and a NaN given by the caller is refused, so a NaN in the result always marks
// a missing entry: [1.0, None, 2.5] gives 1.0, NaN, 2.5.
Eigen::VectorXd dvector_from_opt_vec(const char* name, std::vector<std::optional<double>>&& v) {
  if (v.empty()) throw py::value_error(std::string(name) + " must be non-empty");
  Eigen::VectorXd out(static_cast<Eigen::Index>(v.size()));
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i]) {
      if (!std::isfinite(*v[i])) throw py::value_error(std::string(name) + " must contain only finite values or None");
      out[static_cast<Eigen::Index>(i)] = *v[i];
    } else {
      out[static_cast<Eigen::Index>(i)] = std::nan("");
    }
  }
  return out;
}

void validate_f64_vec(const char* name, const std::vector<double>& v, std::size_t dim) {
  // The exact match also covers emptiness: an empty vector passes only when dim is 0.
  if (v.size() != dim) {
    throw py::value_error("expected " + std::string(name) + " length = model.dim() = " + std::to_string(dim) +
                          ", got " + std::to_string(v.size()));
  }
  for (double x : v)
    if (!std::isfinite(x)) throw py::value_error(std::string(name) + " must contain only finite values");
}

// An empty optional means the matrix is valid; otherwise the text describes the first problem
// found, with rows counted from 0. If 2 rows of 3 are expected and the second has 2 values, it
// ends "row 1 has length 2, expected 3".
std::optional<std::string> validate_mat_finite(const char* name, const std::vector<std::vector<double>>& rows,
                                               std::size_t n_rows, std::size_t n_cols) {
  if (rows.size() != n_rows) {
    return std::string(name) + " returned " + std::to_string(rows.size()) + " rows, expected " + std::to_string(n_rows);
  }
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].size() != n_cols) {
      return std::string(name) + " row " + std::to_string(i) + " has length " + std::to_string(rows[i].size()) +
             ", expected " + std::to_string(n_cols);
    }
    for (double x : rows[i])
      if (!std::isfinite(x)) return std::string(name) + " row " + std::to_string(i) + " contains non-finite values";
  }
  return std::nullopt;
}

Eigen::MatrixXd dmatrix_from_nested(const char* name, std::vector<std::vector<double>>&& rows) {
  if (rows.empty()) throw py::value_error(std::string(name) + " must be non-empty");
  // The first row sets the width for all the others, which is why an empty outer list must be
  // refused before this read.
  const std::size_t m = rows[0].size();
  if (m == 0) throw py::value_error(std::string(name) + " rows must be non-empty");
  Eigen::MatrixXd out(static_cast<Eigen::Index>(rows.size()), static_cast<Eigen::Index>(m));
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Checked before the row's values are read, since the inner loop runs to m and would overrun a
    // shorter row. [[1, 2], [3]] stops at row 1 with len 1, expected 2.
    if (rows[i].size() != m) {
      throw py::value_error(std::string(name) + " must be rectangular: row " + std::to_string(i) + " has len " +
                            std::to_string(rows[i].size()) + ", expected " + std::to_string(m));
    }
    for (std::size_t j = 0; j < m; ++j) {
      const double x = rows[i][j];
      if (!std::isfinite(x)) throw py::value_error(std::string(name) + " must contain only finite values");
      out(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j)) = x;
    }
  }
  return out;
}

// The inverse of dmatrix_from_nested for non-empty matrices. A matrix with no rows gives an empty
// outer list, so its column count is lost.
std::vector<std::vector<double>> dmatrix_to_nested(const Eigen::MatrixXd& m) {
  std::vector<std::vector<double>> out(static_cast<std::size_t>(m.rows()));
  for (Eigen::Index i = 0; i < m.rows(); ++i) {
    auto& row = out[static_cast<std::size_t>(i)];
    row.resize(static_cast<std::size_t>(m.cols()));
    for (Eigen::Index j = 0; j < m.cols(); ++j) row[static_cast<std::size_t>(j)] = m(i, j);
  }
  return out;
}

// ---- JSON ----------------------------------------------------------------------------

py::object json_value_to_py(const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::null:
    case T::discarded:
      return py::none();
    case T::boolean:
      return py::bool_(v.get<bool>());
    case T::number_integer:
      return py::int_(v.get<std::int64_t>());
    // Values beyond the signed 64-bit range become floats and may lose digits: 9223372036854775807
    // stays an int, while 9223372036854775808 arrives as a float.
    case T::number_unsigned: {
      const auto u = v.get<std::uint64_t>();
      if (u <= static_cast<std::uint64_t>(INT64_MAX)) return py::int_(static_cast<std::int64_t>(u));
      return py::float_(static_cast<double>(u));
    }
    case T::number_float:
      return py::float_(v.get<double>());
    case T::string:
      return py::str(v.get_ref<const std::string&>());
    case T::array: {
      py::list out;
      // Recurses once per nesting level, so the depth of the document is also the depth of the C++
      // stack used.
      for (const auto& e : v) out.append(json_value_to_py(e));
      return out;
    }
    case T::object: {
      py::dict out;
      // nlohmann::json keeps object keys sorted by default, so the dict lists them in that order
      // and not in the order of the source text.
      for (auto it = v.begin(); it != v.end(); ++it) out[py::str(it.key())] = json_value_to_py(it.value());
      return out;
    }
    case T::binary:
      return py::none();
  }
  return py::none();
}

// ---- callback error slot -------------------------------------------------------------

void CallbackErrorSlot::set(std::string message, py::object interrupt) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The first error wins, and a later one is dropped whole, its interrupt included. Once take has
  // emptied the slot, a new error can be recorded.
  if (poisoned_ || message_) return;
  message_ = std::move(message);
  interrupt_ = std::move(interrupt);
}

py::object CallbackErrorSlot::take_interrupt() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Moving out leaves the member null, so a second call returns a null object and an interrupt is
  // handed out once.
  return std::move(interrupt_);
}

bool CallbackErrorSlot::has_interrupt() {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<bool>(interrupt_);
}

std::optional<std::string> CallbackErrorSlot::take() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Poisoning outranks a stored message and is not reset, so every later take reports it as well.
  if (poisoned_) return std::string("callback adapter internal error: mutex poisoned");
  std::optional<std::string> out = std::move(message_);
  // Moving from an optional leaves it engaged with an emptied string. Without the reset, set would
  // see a message as still present and drop the next error.
  message_.reset();
  return out;
}

void CallbackErrorSlot::poison() {
  std::lock_guard<std::mutex> lock(mutex_);
  poisoned_ = true;
}

void set_callback_error(const CallbackErrorSlotPtr& slot, std::string message, py::object interrupt) {
  // A null slot means nobody collects the error, and it is discarded silently.
  if (slot) slot->set(std::move(message), std::move(interrupt));
}

// Does nothing without a kept interrupt, so it can be called unconditionally. It leaves the stored
// message alone, which is fetched separately by take_callback_error.
void raise_callback_interrupt(const CallbackErrorSlotPtr& slot) {
  if (!slot) return;
  py::object e = slot->take_interrupt();
  if (!e) return;
  // The exception is raised again as the same object, with its type read from the instance.
  // PyErr_SetObject takes references of its own, so e can be released normally during unwinding.
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(e.ptr())), e.ptr());
  throw py::error_already_set();
}

std::optional<std::string> take_callback_error(const CallbackErrorSlotPtr& slot) {
  if (!slot) return std::nullopt;
  return slot->take();
}

py::list f64_list(std::span<const double> v) {
  py::list out(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) {
    PyObject* f = PyFloat_FromDouble(v[i]);
    // Slots not yet filled are null at this point, which list deallocation tolerates. After a
    // success, PyList_SET_ITEM owns f, so it must not be released here.
    if (f == nullptr) throw py::error_already_set();
    PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), f);
  }
  return out;
}

}  // namespace tl_py
