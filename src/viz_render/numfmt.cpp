#include "viz_render/numfmt.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "support/numtext.hpp"

namespace tl_viz_render {

void append_fixed(std::string& out, double x, int decimals) {
  if (std::isnan(x)) {
    out += "NaN";
    return;
  }
  if (std::isinf(x)) {
    out += x < 0 ? "-inf" : "inf";
    return;
  }
  // 309 integer digits, the point, the decimals and a sign fit.
  char buf[720];
  decimals = std::clamp(decimals, 0, 400);
  const auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed, decimals);
  out.append(buf, r.ptr);
}

std::string fixed(double x, int decimals) {
  std::string s;
  append_fixed(s, x, decimals);
  return s;
}

void append_shortest(std::string& out, double x) { tl_support::append_float(out, x); }

std::string shortest(double x) { return tl_support::fmt_float(x); }

}  // namespace tl_viz_render
