/*
 * Turns errors into text and JSON reader errors into Error values. Both name tables switch on the
 * kind; display puts the readable prefix before the message, while debug wraps the quoted message
 * in the kind's name.
 */
#include "core/error.hpp"

#include "support/json_read.hpp"
#include "support/text.hpp"

namespace tl_core {

std::string_view kind_name(ErrorKind kind) noexcept {
  switch (kind) {
    case ErrorKind::Io:
      return "Io";
    case ErrorKind::Json:
      return "Json";
    case ErrorKind::Validation:
      return "Validation";
    case ErrorKind::Computation:
      return "Computation";
    case ErrorKind::NotImplemented:
      return "NotImplemented";
    case ErrorKind::RootFile:
      return "RootFile";
    case ErrorKind::Xml:
      return "Xml";
    case ErrorKind::Cancelled:
      return "Cancelled";
  }
  // Reached only by a value outside the cases above. Without a default label, compilers can warn
  // when an enumerator has no case.
  return "Unknown";
}

std::string_view display_prefix(ErrorKind kind) noexcept {
  switch (kind) {
    case ErrorKind::Io:
      return "I/O error: ";
    case ErrorKind::Json:
      return "JSON error: ";
    case ErrorKind::Validation:
      return "Validation error: ";
    case ErrorKind::Computation:
      return "Computation error: ";
    case ErrorKind::NotImplemented:
      return "Not implemented: ";
    case ErrorKind::RootFile:
      return "ROOT file error: ";
    case ErrorKind::Xml:
      return "XML error: ";
    case ErrorKind::Cancelled:
      return "Cancelled: ";
  }
  // An unlisted kind gets no prefix, so display then yields the message alone.
  return "";
}

std::string Error::display() const {
  std::string out(display_prefix(kind_));
  out += message_;
  return out;
}

std::string Error::debug() const {
  std::string out(kind_name(kind_));
  out += '(';
  // The message passes through debug_quote here, whereas display copies it unchanged.
  out += tl_support::text::debug_quote(message_);
  out += ')';
  return out;
}

}  // namespace tl_core

namespace tl_core {

// Only the reader error's text is carried over.
Error json_error(const tl_support::json_read::Error& e) { return Error::json(e.text()); }

}  // namespace tl_core
