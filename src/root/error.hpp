// The ROOT reader's error value: thirteen kinds, each with its own display text.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace tl_root::error {

// A kind added here needs a case in both kind_name() and display(); debug() covers it through its
// default if its payload is a string.
enum class RootErrorKind : unsigned char {
  Io,
  BadMagic,
  UnsupportedVersion,
  BufferUnderflow,
  KeyNotFound,
  UnsupportedClass,
  Decompression,
  Deserialization,
  BranchNotFound,
  TreeNotFound,
  Expression,
  TypeMismatch,
  HistogramFill,
};

// One class holds all kinds, and the fields a kind does not use keep their empty or zero defaults.
// Both value constructors are private, so new errors come from the named factories, which tie each
// kind to the payload its texts expect.
class RootError {
 public:
  static RootError io(std::error_code ec);
  static RootError bad_magic() { return RootError(RootErrorKind::BadMagic); }
  static RootError unsupported_version(std::uint32_t v);
  static RootError buffer_underflow(std::uint64_t offset, std::uint64_t need, std::uint64_t have);
  // This factory and those after it take the string by value and move it in. The braces call the
  // private two-argument constructor, which works because that one is not explicit.
  static RootError key_not_found(std::string s) { return {RootErrorKind::KeyNotFound, std::move(s)}; }
  static RootError unsupported_class(std::string s) { return {RootErrorKind::UnsupportedClass, std::move(s)}; }
  static RootError decompression(std::string s) { return {RootErrorKind::Decompression, std::move(s)}; }
  static RootError deserialization(std::string s) { return {RootErrorKind::Deserialization, std::move(s)}; }
  static RootError branch_not_found(std::string s) { return {RootErrorKind::BranchNotFound, std::move(s)}; }
  static RootError tree_not_found(std::string s) { return {RootErrorKind::TreeNotFound, std::move(s)}; }
  static RootError expression(std::string s) { return {RootErrorKind::Expression, std::move(s)}; }
  static RootError type_mismatch(std::string s) { return {RootErrorKind::TypeMismatch, std::move(s)}; }
  static RootError histogram_fill(std::string s) { return {RootErrorKind::HistogramFill, std::move(s)}; }

  RootErrorKind kind() const noexcept { return kind_; }
  // The string payload (empty for the kinds without one; the system text for Io).
  const std::string& message() const noexcept { return text_; }
  std::uint64_t offset() const noexcept { return offset_; }
  // For UnsupportedVersion this is the version number, not a byte count.
  std::uint64_t need() const noexcept { return need_; }
  std::uint64_t have() const noexcept { return have_; }
  // Set by io() only; for other kinds it is the default code, which tests as no error.
  std::error_code io_code() const noexcept { return ec_; }

  // "key not found: h" and the like.
  std::string display() const;
  // KeyNotFound("h"), BufferUnderflow { offset: 1, need: 4, have: 0 }, BadMagic.
  std::string debug() const;

 private:
  // Explicit, so that a bare kind does not turn into an error without being asked for.
  explicit RootError(RootErrorKind k) : kind_(k) {}
  RootError(RootErrorKind k, std::string s) : kind_(k), text_(std::move(s)) {}

  RootErrorKind kind_;
  std::string text_;
  std::uint64_t offset_ = 0, need_ = 0, have_ = 0;
  std::error_code ec_;
};

std::string_view kind_name(RootErrorKind kind) noexcept;

// Holds either the value or a RootError. Status is the form without a value, where returning {}
// means success.
template <class T>
using Result = std::expected<T, RootError>;
using Status = std::expected<void, RootError>;

// The wrapped error converts to a Result of any value type, which lets the macros below return it
// from functions with differing result types.
inline std::unexpected<RootError> fail(RootError e) { return std::unexpected<RootError>(std::move(e)); }

}  // namespace tl_root::error

namespace tl_root {
using error::RootError;
using error::RootErrorKind;
}  // namespace tl_root

// Propagates the error of an expression returning Result/Status from the enclosing function.
#define TL_ROOT_TRY(expr)                                                                                             \
  do {                                                                                                                \
    if (auto tl_root_try_r = (expr); !tl_root_try_r) return ::tl_root::error::fail(std::move(tl_root_try_r).error()); \
  } while (0)

// Binds `var` to the value of a Result expression, or propagates its error.
#define TL_ROOT_ASSIGN(var, expr)                                                           \
  auto TL_ROOT_CONCAT(tl_root_r_, __LINE__) = (expr);                                       \
  if (!TL_ROOT_CONCAT(tl_root_r_, __LINE__))                                                \
    return ::tl_root::error::fail(std::move(TL_ROOT_CONCAT(tl_root_r_, __LINE__)).error()); \
  var = std::move(*TL_ROOT_CONCAT(tl_root_r_, __LINE__))
// Two steps are needed because ## pastes its operands unexpanded: the outer macro first turns
// __LINE__ into its number. That number keeps the temporaries of several TL_ROOT_ASSIGN uses in
// one scope apart, so two of them cannot share a source line. As TL_ROOT_ASSIGN expands to several
// statements, it cannot be the body of an unbraced if.
#define TL_ROOT_CONCAT_INNER(a, b) a##b
#define TL_ROOT_CONCAT(a, b) TL_ROOT_CONCAT_INNER(a, b)
