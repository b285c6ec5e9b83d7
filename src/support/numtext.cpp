#include "support/numtext.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tl_support {

namespace {

constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                             1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// Fast path for values with at most 15 significant digits. 15-digit decimals are spaced
// wider than the rounding interval of a double, so at most one of them reads back as a;
// a 15-digit candidate m * 10^k that does (checked with one exact-operand multiplication
// or division, hence correctly rounded) is, without its trailing zeros, the shortest
// representation. False when the candidate does not read back or the scale leaves the
// range of exact powers of ten.
bool short_decimal_digits(double a, ShortestDigits& d) {
  // a in [2^b, 2^(b+1)); floor(b * log10(2)) as (b * 78913) >> 18, exact for |b| < 1700.
  const int b = static_cast<int>((std::bit_cast<std::uint64_t>(a) >> 52) & 0x7FF) - 1023;
  int k = ((b * 78913) >> 18) - 14;
  const auto scaled = [&](int kk) { return kk < 0 ? a * kPow10[-kk] : a / kPow10[kk]; };
  if (k < -22 || k > 21) return false;
  double y = scaled(k);
  if (y >= 1e15) y = scaled(++k);
  // Below 1e15 the spacing of doubles is at most 1/8, so y + 0.5 is exact; a tie rounded
  // the other way only sends the value to the general path.
  if (!(y >= 0.5 && y < 1e15 - 0.5)) return false;
  const auto m = static_cast<std::uint64_t>(y + 0.5);
  const double back = k < 0 ? static_cast<double>(m) / kPow10[-k] : static_cast<double>(m) * kPow10[k];
  if (back != a) return false;
  const int n = static_cast<int>(std::to_chars(d.digits, d.digits + sizeof d.digits, m).ptr - d.digits);
  d.exp10 = k + n - 1;
  d.n = n;
  while (d.digits[d.n - 1] == '0') --d.n;
  return true;
}

constexpr std::uint64_t kPow10u[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000, 1000000000};
// Below these magnitudes a value scaled by 10^decimals (decimals 0 to 9) and rounded fits a u64.
constexpr double kFixedLimit[] = {1e18, 1e17, 1e16, 1e15, 1e14, 1e13, 1e12, 1e11, 1e10, 1e9};

// append_fixed for up to nine decimals and magnitudes below kFixedLimit: x is m * 2^e exactly,
// so m * 10^decimals (under 2^83) in 128 bits, shifted right by -e with the bits shifted out
// deciding the rounding (to the nearest, ties to even), is the rounded scaled value. False
// outside that range (NaN and infinities included).
bool append_fixed_short(std::string& out, double x, int decimals) {
  if (decimals < 0 || decimals > 9) return false;
  const double a = std::fabs(x);
  if (!(a < kFixedLimit[decimals])) return false;
  const auto bits = std::bit_cast<std::uint64_t>(a);
  const int biased = static_cast<int>(bits >> 52);
  std::uint64_t m = bits & ((std::uint64_t{1} << 52) - 1);
  int e = -1074;
  if (biased != 0) {
    m |= std::uint64_t{1} << 52;
    e = biased - 1075;
  }
  const unsigned __int128 n = static_cast<unsigned __int128>(m) * kPow10u[decimals];
  unsigned __int128 q = 0;
  if (e >= 0) {
    q = n << e;
  } else if (-e < 128) {  // beyond, the value is below 2^-45 and rounds to zero
    const int s = -e;
    q = n >> s;
    const unsigned __int128 rem = n - (q << s);
    const unsigned __int128 half = static_cast<unsigned __int128>(1) << (s - 1);
    if (rem > half || (rem == half && (q & 1) != 0)) ++q;
  }
  const auto v = static_cast<std::uint64_t>(q);
  const std::uint64_t p = kPow10u[decimals];
  char buf[48];
  std::size_t k = 0;
  if (std::signbit(x)) buf[k++] = '-';
  k = static_cast<std::size_t>(std::to_chars(buf + k, buf + sizeof buf, v / p).ptr - buf);
  if (decimals > 0) {
    buf[k++] = '.';
    std::uint64_t f = v % p;
    for (int i = decimals - 1; i >= 0; --i) {
      buf[k + static_cast<std::size_t>(i)] = static_cast<char>('0' + f % 10);
      f /= 10;
    }
    k += static_cast<std::size_t>(decimals);
  }
  out.append(buf, k);
  return true;
}

}  // namespace

ShortestDigits shortest_digits(double x) {
  ShortestDigits d;
  const double a = std::fabs(x);
  if (short_decimal_digits(a, d)) return d;
  // to_chars in scientific form yields the shortest round-trip digits (ties to nearest).
  char buf[40];
  auto res = std::to_chars(buf, buf + sizeof buf, a, std::chars_format::scientific);
  const char* p = buf;
  const char* end = res.ptr;
  while (p < end && *p != 'e') {
    if (*p != '.') d.digits[d.n++] = *p;
    ++p;
  }
  while (d.n > 1 && d.digits[d.n - 1] == '0') --d.n;
  if (p < end && *p == 'e') {
    ++p;
    const bool neg = *p == '-';
    if (*p == '+' || *p == '-') ++p;
    int e = 0;
    for (; p < end; ++p) e = e * 10 + (*p - '0');
    d.exp10 = neg ? -e : e;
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

std::string fmt_sci(double x) {
  if (std::isnan(x)) return "NaN";
  std::string s;
  if (std::signbit(x)) s += '-';
  if (std::isinf(x)) return s + "inf";
  if (x == 0.0) return s + "0e0";
  const ShortestDigits d = shortest_digits(x);
  s += d.digits[0];
  if (d.n > 1) {
    s += '.';
    s.append(d.digits + 1, static_cast<std::size_t>(d.n - 1));
  }
  s += 'e';
  s += std::to_string(d.exp10);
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

void append_fixed(std::string& out, double x, int decimals) {
  if (std::isnan(x)) {
    out += "NaN";
    return;
  }
  if (std::isinf(x)) {
    out += x < 0 ? "-inf" : "inf";
    return;
  }
  decimals = std::clamp(decimals, 0, 400);
  if (append_fixed_short(out, x, decimals)) return;
  // 309 integer digits, the point, the decimals and a sign fit.
  char buf[720];
  const auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed, decimals);
  out.append(buf, r.ptr);
}

std::string fmt_fixed(double x, int decimals) {
  std::string s;
  append_fixed(s, x, decimals);
  return s;
}

std::string fmt_sci6(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.6e", x);  // e.g. "2.500000e-01"
  std::string s(buf);
  const auto epos = s.find('e');
  if (epos == std::string::npos) return s;
  const int exp = std::atoi(s.c_str() + epos + 1);
  return s.substr(0, epos) + "e" + std::to_string(exp);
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
