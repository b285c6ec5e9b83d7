#include "core/error.hpp"

#include <cstdio>

namespace tl_core {

std::string_view kind_name(ErrorKind kind) noexcept {
  switch (kind) {
    case ErrorKind::Io: return "Io";
    case ErrorKind::Json: return "Json";
    case ErrorKind::Validation: return "Validation";
    case ErrorKind::Computation: return "Computation";
    case ErrorKind::NotImplemented: return "NotImplemented";
    case ErrorKind::RootFile: return "RootFile";
    case ErrorKind::Xml: return "Xml";
  }
  return "Unknown";
}

std::string_view display_prefix(ErrorKind kind) noexcept {
  switch (kind) {
    case ErrorKind::Io: return "I/O error: ";
    case ErrorKind::Json: return "JSON error: ";
    case ErrorKind::Validation: return "Validation error: ";
    case ErrorKind::Computation: return "Computation error: ";
    case ErrorKind::NotImplemented: return "Not implemented: ";
    case ErrorKind::RootFile: return "ROOT file error: ";
    case ErrorKind::Xml: return "XML error: ";
  }
  return "";
}

std::string Error::display() const {
  std::string out(display_prefix(kind_));
  out += message_;
  return out;
}

std::string Error::debug() const {
  std::string out(kind_name(kind_));
  out += "(\"";
  for (unsigned char c : message_) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += "\")";
  return out;
}

bool Error::is_non_finite_refusal() const {
  return kind_ == ErrorKind::Validation && message_.find("must contain only finite values") != std::string::npos;
}

}  // namespace tl_core
