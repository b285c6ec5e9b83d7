// Argument conversion and validation shared by every Python entry point.
#pragma once

#include <pybind11/pybind11.h>

#include <Eigen/Dense>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"

namespace tl_py {

namespace py = pybind11;

// "name(signature)\n--\n\n" followed by the body: the form inspect.signature reads.
std::string doc(std::string_view signature, std::string_view body = {});

// ---- errors -------------------------------------------------------------------------

// A ValueError carrying exactly the error's display text.
py::value_error to_value_error(const tl_core::Error& e);
// Raise ValueError with `prefix` + display text.
[[noreturn]] void raise_value_error(const tl_core::Error& e, std::string_view prefix = {});
[[noreturn]] void raise_type_error(const std::string& msg);
[[noreturn]] void raise_overflow_error(const std::string& msg);

// Unwraps a Result, raising ValueError(prefix + display) on error.
template <class T>
T unwrap(tl_core::Result<T>&& r, std::string_view prefix = {}) {
  if (!r) raise_value_error(r.error(), prefix);
  return std::move(*r);
}
inline void unwrap(tl_core::Status&& r, std::string_view prefix = {}) {
  if (!r) raise_value_error(r.error(), prefix);
}

// ---- strict scalar arguments ---------------------------------------------------------

// How a str without a UTF-8 form (it holds a lone surrogate) fails: as TypeError naming the
// argument, or with the interpreter's own UnicodeEncodeError unchanged.
enum class Utf8Failure : unsigned char { type_error, unchanged };
// Only str is accepted (bytes are refused).
std::string arg_str(py::handle obj, const char* name, Utf8Failure on_failure = Utf8Failure::type_error);
// The same text without a copy: the str's own UTF-8 form, valid while obj lives.
std::string_view arg_str_view(py::handle obj, const char* name, Utf8Failure on_failure = Utf8Failure::type_error);
// Only bool (and numpy.bool_) is accepted; ints are refused.
bool arg_bool(py::handle obj, const char* name);
// A data flag (an event indicator): bool, numpy.bool_, or a number equal to 0 or 1. Other
// types raise TypeError, other numbers ValueError, both naming the argument.
bool arg_flag(py::handle obj, const char* name);
// Any integer (or __index__ object), or a float holding an integer exactly; TypeError for
// other types and other floats, OverflowError for negative or too large values.
std::uint64_t arg_u64(py::handle obj, const char* name);
// arg_u64 of a count of work (iterations, replicates, simulations) that may not exceed `max`:
// above it, ValueError "{name} must be at most {max}, got {value}".
std::uint64_t arg_count(py::handle obj, const char* name, std::uint64_t max);
// ValueError "{what} must be at most {max}, got {value}" when value > max (products of counts,
// given as a wide value so that they cannot wrap).
void check_work(const char* what, unsigned __int128 value, std::uint64_t max);
std::int64_t arg_i64(py::handle obj, const char* name);
// Float conversion (int and float and objects with __float__).
double arg_f64(py::handle obj, const char* name);
// A tuple of exactly n items; lists are refused.
py::tuple arg_tuple(py::handle obj, const char* name, std::size_t n);
// (label, text) pairs from a sequence (list, tuple, ...) of 2-tuples of str, in order. A str is
// refused first, then anything without the sequence protocol;
// a lone surrogate raises the interpreter's UnicodeEncodeError unchanged. The texts are views of
// the str objects' UTF-8 form, valid while `items` (the pairs, appended in order) are held.
std::vector<std::pair<std::string, std::string_view>> arg_labeled_strs(py::handle obj, const char* name,
                                                                       std::vector<py::object>& items);

// ---- vectors and matrices ------------------------------------------------------------

// A buffer of native doubles (1-D or 0-D) is copied directly; any other buffer or object
// is read as a sequence of floats. 2-D and higher double buffers are refused.
std::vector<double> extract_f64_vec(py::handle obj);

// A new list of floats, its slots filled directly: through item assignment a long list costs
// as much again in reference counting.
py::list f64_list(std::span<const double> v);

// Floats of a list or tuple (a PySequence_Fast result), item by item. When an item's float
// conversion fails, `item_error` is called with the pending Python error still set; it must
// throw. A list whose size changes while an item's __float__ runs is refused.
std::vector<double> fast_sequence_to_f64(py::handle fast, const std::function<void(PyObject*)>& item_error);

Eigen::VectorXd dvector_from_vec(const char* name, std::vector<double>&& v);
Eigen::VectorXd dvector_from_opt_vec(const char* name, std::vector<std::optional<double>>&& v);
// "expected {name} length = model.dim() = {dim}, got {len}" / finiteness.
void validate_f64_vec(const char* name, const std::vector<double>& v, std::size_t dim);
// Message (no exception) for matrices returned by Python callbacks.
std::optional<std::string> validate_mat_finite(const char* name, const std::vector<std::vector<double>>& rows,
                                               std::size_t n_rows, std::size_t n_cols);
Eigen::MatrixXd dmatrix_from_nested(const char* name, std::vector<std::vector<double>>&& rows);
std::vector<std::vector<double>> dmatrix_to_nested(const Eigen::MatrixXd& m);

// ---- JSON ----------------------------------------------------------------------------

py::object json_value_to_py(const nlohmann::json& v);

// ---- callback error slot -------------------------------------------------------------

// Carries the first error raised inside a Python callback out of an engine run. An exception
// that is not an Exception (KeyboardInterrupt, SystemExit) is kept as the object itself, so
// that it reaches the caller unchanged. Set and taken with the interpreter lock held. Hidden,
// as the pybind11 object it holds is.
class __attribute__((visibility("hidden"))) CallbackErrorSlot {
 public:
  void set(std::string message, py::object interrupt = {});
  std::optional<std::string> take();
  // The kept KeyboardInterrupt or SystemExit (a null object when there is none), removed.
  py::object take_interrupt();
  bool has_interrupt();
  // Marks the slot unusable (a holder failed while holding its lock).
  void poison();

 private:
  std::mutex mutex_;
  bool poisoned_ = false;
  std::optional<std::string> message_;
  py::object interrupt_;
};

using CallbackErrorSlotPtr = std::shared_ptr<CallbackErrorSlot>;

void set_callback_error(const CallbackErrorSlotPtr& slot, std::string message, py::object interrupt = {});
std::optional<std::string> take_callback_error(const CallbackErrorSlotPtr& slot);
// Raises the slot's kept KeyboardInterrupt or SystemExit as itself, if there is one.
void raise_callback_interrupt(const CallbackErrorSlotPtr& slot);

}  // namespace tl_py
