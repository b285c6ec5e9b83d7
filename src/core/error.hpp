// The engine's one error type and the result alias every fallible operation returns.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace tl_core {

enum class ErrorKind : unsigned char {
  Io,
  Json,
  Validation,
  Computation,
  NotImplemented,
  RootFile,
  Xml,
  // The run was stopped by a cancellation request before it finished.
  Cancelled,
};

class Error {
 public:
  Error(ErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  static Error io(std::string m) { return {ErrorKind::Io, std::move(m)}; }
  static Error json(std::string m) { return {ErrorKind::Json, std::move(m)}; }
  static Error validation(std::string m) { return {ErrorKind::Validation, std::move(m)}; }
  static Error computation(std::string m) { return {ErrorKind::Computation, std::move(m)}; }
  static Error not_implemented(std::string m) { return {ErrorKind::NotImplemented, std::move(m)}; }
  static Error root_file(std::string m) { return {ErrorKind::RootFile, std::move(m)}; }
  static Error xml(std::string m) { return {ErrorKind::Xml, std::move(m)}; }
  static Error cancelled() { return {ErrorKind::Cancelled, "interrupted"}; }
  // A validation failure raised because an input held NaN or an infinity; posterior targets read
  // it as a point outside the support.
  static Error non_finite(std::string m) {
    Error e{ErrorKind::Validation, std::move(m)};
    e.non_finite_ = true;
    return e;
  }

  ErrorKind kind() const noexcept { return kind_; }
  // The payload text: the message, or the wrapped I/O or JSON error's own text.
  const std::string& message() const noexcept { return message_; }
  // "Validation error: <message>" and the like.
  std::string display() const;
  // Kind name followed by the quoted, escaped payload: Validation("msg").
  std::string debug() const;

  // True for the domain refusal that posterior targets turn into -inf.
  bool is_non_finite_refusal() const noexcept { return non_finite_; }

 private:
  ErrorKind kind_;
  bool non_finite_ = false;
  std::string message_;
};

std::string_view kind_name(ErrorKind kind) noexcept;
std::string_view display_prefix(ErrorKind kind) noexcept;

template <class T>
using Result = std::expected<T, Error>;

using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }
inline std::unexpected<Error> validation_error(std::string m) { return fail(Error::validation(std::move(m))); }
inline std::unexpected<Error> computation_error(std::string m) { return fail(Error::computation(std::move(m))); }
inline std::unexpected<Error> cancelled_error() { return fail(Error::cancelled()); }
inline std::unexpected<Error> non_finite_error(std::string m) { return fail(Error::non_finite(std::move(m))); }

}  // namespace tl_core

// Propagate the error of an expression yielding Result/Status; evaluates to the value.
#define TL_TRY(expr)                                                                  \
  ({                                                                                  \
    auto&& tl_try_result_ = (expr);                                                   \
    if (!tl_try_result_) return ::std::unexpected(std::move(tl_try_result_).error()); \
    std::move(tl_try_result_).value();                                                \
  })
#define TL_TRY_VOID(expr)                                                             \
  do {                                                                                \
    auto&& tl_try_result_ = (expr);                                                   \
    if (!tl_try_result_) return ::std::unexpected(std::move(tl_try_result_).error()); \
  } while (0)

namespace tl_support::json_read {
struct Error;
}

namespace tl_core {

// The JSON reader's failure as the engine's error: kind Json, the reader's positioned text as
// the message.
Error json_error(const tl_support::json_read::Error& e);

// A JSON reader's result with its failure turned into the engine's error (json_error).
template <class T>
Result<T> json_result(std::expected<T, tl_support::json_read::Error>&& r) {
  if (!r) return std::unexpected(json_error(r.error()));
  return std::move(*r);
}

}  // namespace tl_core
