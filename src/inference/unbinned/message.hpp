// Message texts of the unbinned layer: "{}" placeholders filled in order, floats in the
// shortest plain decimal form, counts as integers, text as given.
#pragma once

#include <concepts>
#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>

#include "support/numtext.hpp"

namespace tl_unbinned::detail {

inline void append_arg(std::string& out, double v) { tl_support::append_float(out, v); }
inline void append_arg(std::string& out, std::string_view v) { out.append(v); }
inline void append_arg(std::string& out, const std::string& v) { out.append(v); }
inline void append_arg(std::string& out, const char* v) { out.append(v); }
template <std::integral T>
  requires(!std::same_as<T, bool> && !std::same_as<T, char>)
void append_arg(std::string& out, T v) {
  out.append(std::to_string(v));
}

template <class... Args>
std::string format(std::string_view templ, const Args&... args) {
  std::string out;
  out.reserve(templ.size() + 16 * sizeof...(Args));
  std::size_t pos = 0;
  auto one = [&](const auto& a) {
    const std::size_t at = templ.find("{}", pos);
    if (at == std::string_view::npos) return;
    out.append(templ.substr(pos, at - pos));
    append_arg(out, a);
    pos = at + 2;
  };
  (one(args), ...);
  out.append(templ.substr(pos));
  return out;
}

}  // namespace tl_unbinned::detail
