// The one message formatter: "{}" placeholders filled in order, floats in the shortest plain
// decimal form that reads back to the same value, counts as integers, text as given.
#pragma once

#include <concepts>
#include <cstddef>
#include <string>
#include <string_view>

#include "support/numtext.hpp"

namespace tl_support {

namespace format_detail {
inline void append_arg(std::string& out, double v) { append_float(out, v); }
inline void append_arg(std::string& out, std::string_view v) { out.append(v); }
inline void append_arg(std::string& out, const std::string& v) { out.append(v); }
inline void append_arg(std::string& out, const char* v) { out.append(v); }
template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>)
void append_arg(std::string& out, T v) {
  out.append(std::to_string(v));
}
}  // namespace format_detail

// Arguments beyond the last placeholder are dropped; placeholders beyond the last argument
// stay as written.
template <class... Args>
std::string format(std::string_view templ, const Args&... args) {
  std::string out;
  out.reserve(templ.size() + 16 * sizeof...(Args));
  std::size_t pos = 0;
  auto one = [&](const auto& a) {
    const std::size_t at = templ.find("{}", pos);
    if (at == std::string_view::npos) return;
    out.append(templ.substr(pos, at - pos));
    format_detail::append_arg(out, a);
    pos = at + 2;
  };
  (one(args), ...);
  out.append(templ.substr(pos));
  return out;
}

}  // namespace tl_support
