#include "support/numtext.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tl_support {

ShortestDigits shortest_digits(double x) {
  // to_chars in scientific form yields the shortest round-trip digits (ties to nearest).
  char buf[40];
  auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(x), std::chars_format::scientific);
  ShortestDigits d;
  const char* p = buf;
  const char* end = res.ptr;
  while (p < end && *p != 'e') {
    if (*p != '.') d.digits[d.n++] = *p;
    ++p;
  }
  while (d.n > 1 && d.digits[d.n - 1] == '0') --d.n;
  if (p < end && *p == 'e') {
    ++p;
    std::from_chars(*p == '+' ? p + 1 : p, end, d.exp10);
  }
  return d;
}

void append_float(std::string& out, double x) {
  if (std::isnan(x)) {
    out += "NaN";
    return;
  }
  if (std::signbit(x)) out += '-';
  if (std::isinf(x)) {
    out += "inf";
    return;
  }
  if (x == 0.0) {
    out += '0';
    return;
  }
  const ShortestDigits d = shortest_digits(x);
  const int e = d.exp10;
  if (e < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-e - 1), '0');
    out.append(d.digits, static_cast<std::size_t>(d.n));
  } else if (e >= d.n - 1) {
    out.append(d.digits, static_cast<std::size_t>(d.n));
    out.append(static_cast<std::size_t>(e - (d.n - 1)), '0');
  } else {
    out.append(d.digits, static_cast<std::size_t>(e + 1));
    out += '.';
    out.append(d.digits + e + 1, static_cast<std::size_t>(d.n - e - 1));
  }
}

std::string fmt_float(double x) {
  std::string s;
  append_float(s, x);
  return s;
}

std::string fmt_sci1(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1e", x);  // e.g. "2.5e+09"
  std::string s(buf);
  const auto epos = s.find('e');
  if (epos == std::string::npos) return s;
  std::string mant = s.substr(0, epos);
  const int exp = std::atoi(s.c_str() + epos + 1);
  return mant + "e" + std::to_string(exp);
}

std::size_t json_float_chars(double x, char* buf) {
  if (!std::isfinite(x)) {
    std::memcpy(buf, "null", 4);
    return 4;
  }
  std::size_t k = 0;
  if (std::signbit(x)) buf[k++] = '-';
  if (x == 0.0) {
    std::memcpy(buf + k, "0.0", 3);
    return k + 3;
  }
  const ShortestDigits d = shortest_digits(x);
  const int n = d.n;
  const int e = d.exp10;
  if (e >= -5 && e <= 15) {
    if (e < 0) {
      buf[k++] = '0';
      buf[k++] = '.';
      for (int i = 0; i < -e - 1; ++i) buf[k++] = '0';
      for (int i = 0; i < n; ++i) buf[k++] = d.digits[i];
    } else if (e <= n - 2) {
      for (int i = 0; i <= e; ++i) buf[k++] = d.digits[i];
      buf[k++] = '.';
      for (int i = e + 1; i < n; ++i) buf[k++] = d.digits[i];
    } else {
      for (int i = 0; i < n; ++i) buf[k++] = d.digits[i];
      for (int i = 0; i < e + 1 - n; ++i) buf[k++] = '0';
      buf[k++] = '.';
      buf[k++] = '0';
    }
  } else {
    buf[k++] = d.digits[0];
    if (n > 1) {
      buf[k++] = '.';
      for (int i = 1; i < n; ++i) buf[k++] = d.digits[i];
    }
    buf[k++] = 'e';
    buf[k++] = e < 0 ? '-' : '+';
    auto r = std::to_chars(buf + k, buf + k + 4, e < 0 ? -e : e);
    k = static_cast<std::size_t>(r.ptr - buf);
  }
  return k;
}

void append_json_float(std::string& out, double x) {
  char buf[32];
  out.append(buf, json_float_chars(x, buf));
}

}  // namespace tl_support
