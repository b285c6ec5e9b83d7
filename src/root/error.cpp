/*
 * Builds the error values that carry more than a string and turns errors into text. One form is a
 * message for people, the other a compact rendering of the kind's name and its payload. Both pick
 * their wording by a switch over the kind and read only the fields that this kind fills.
 */
#include "root/error.hpp"

#include "support/text.hpp"

namespace tl_root::error {

RootError RootError::io(std::error_code ec) {
  // The system's message is copied into the text at once, while the code itself stays available
  // through io_code().
  RootError e(RootErrorKind::Io, ec.message());
  e.ec_ = ec;
  return e;
}

// The number is kept twice, as text for the messages and as a number in need_: version 70000 gives
// the text 70000 and need() 70000.
RootError RootError::unsupported_version(std::uint32_t v) {
  RootError e(RootErrorKind::UnsupportedVersion, std::to_string(v));
  e.need_ = v;
  return e;
}

RootError RootError::buffer_underflow(std::uint64_t offset, std::uint64_t need, std::uint64_t have) {
  RootError e(RootErrorKind::BufferUnderflow);
  e.offset_ = offset;
  e.need_ = need;
  e.have_ = have;
  return e;
}

std::string_view kind_name(RootErrorKind kind) noexcept {
  switch (kind) {
    case RootErrorKind::Io:
      return "Io";
    case RootErrorKind::BadMagic:
      return "BadMagic";
    case RootErrorKind::UnsupportedVersion:
      return "UnsupportedVersion";
    case RootErrorKind::BufferUnderflow:
      return "BufferUnderflow";
    case RootErrorKind::KeyNotFound:
      return "KeyNotFound";
    case RootErrorKind::UnsupportedClass:
      return "UnsupportedClass";
    case RootErrorKind::Decompression:
      return "Decompression";
    case RootErrorKind::Deserialization:
      return "Deserialization";
    case RootErrorKind::BranchNotFound:
      return "BranchNotFound";
    case RootErrorKind::TreeNotFound:
      return "TreeNotFound";
    case RootErrorKind::Expression:
      return "Expression";
    case RootErrorKind::TypeMismatch:
      return "TypeMismatch";
    case RootErrorKind::HistogramFill:
      return "HistogramFill";
  }
  // Reached only by a value outside the enumeration. The switch has no default, so a compiler can
  // warn about a kind left out.
  return "?";
}

std::string RootError::display() const {
  switch (kind_) {
    case RootErrorKind::Io:
      return "I/O error: " + text_;
    case RootErrorKind::BadMagic:
      return "not a ROOT file (bad magic)";
    case RootErrorKind::UnsupportedVersion:
      return "unsupported ROOT version: " + text_;
    case RootErrorKind::BufferUnderflow:
      // For offset 10, need 4 and have 2 this reads: unexpected end of buffer at offset 10, need 4
      // bytes, have 2.
      return "unexpected end of buffer at offset " + std::to_string(offset_) + ", need " + std::to_string(need_) +
             " bytes, have " + std::to_string(have_);
    case RootErrorKind::KeyNotFound:
      return "key not found: " + text_;
    case RootErrorKind::UnsupportedClass:
      return "unsupported class: " + text_;
    case RootErrorKind::Decompression:
      return "decompression error: " + text_;
    case RootErrorKind::Deserialization:
      return "deserialization error: " + text_;
    case RootErrorKind::BranchNotFound:
      return "branch not found: " + text_;
    case RootErrorKind::TreeNotFound:
      return "tree not found: " + text_;
    case RootErrorKind::Expression:
      return "expression error: " + text_;
    case RootErrorKind::TypeMismatch:
      return "type mismatch: " + text_;
    case RootErrorKind::HistogramFill:
      return "histogram fill error: " + text_;
  }
  return text_;
}

std::string RootError::debug() const {
  std::string out(kind_name(kind_));
  switch (kind_) {
    case RootErrorKind::BadMagic:
      return out;
    case RootErrorKind::UnsupportedVersion:
      // The text is a number here, so it is written without quotes: UnsupportedVersion(70000).
      return out + "(" + text_ + ")";
    case RootErrorKind::BufferUnderflow:
      return out + " { offset: " + std::to_string(offset_) + ", need: " + std::to_string(need_) +
             ", have: " + std::to_string(have_) + " }";
    // The remaining kinds carry a string. For Io that is the system's message, so the numeric code
    // does not appear.
    default:
      return out + "(" + tl_support::text::debug_quote(text_) + ")";
  }
}

}  // namespace tl_root::error
