#include "support/numtext.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <limits>
#include <random>
#include <string>
#include <vector>

// tests/data/float_repr.txt holds "bits repr" lines written by Python's repr (edge values, random
// bit patterns, random magnitudes and short decimals); tests/data/make_float_repr.py regenerates it.

namespace {

using tl_support::append_json_float;
using tl_support::fmt_float;
using tl_support::fmt_sci;
using tl_support::fmt_sci1;
using tl_support::shortest_digits;

double from_bits(std::uint64_t b) { return std::bit_cast<double>(b); }

double parse(const std::string& s) {
  double v = 0.0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  EXPECT_TRUE(r.ec == std::errc() && r.ptr == s.data() + s.size()) << s;
  return v;
}

std::string json_text(double x) {
  std::string s;
  append_json_float(s, x);
  return s;
}

// Significant digits (no leading or trailing zeros) and the power of ten of the first digit
// of a decimal text such as "-1.25e-07" or "0.00012".
struct Decimal {
  std::string digits;
  int exp10 = 0;
};
Decimal decimal_of(std::string s) {
  if (!s.empty() && s[0] == '-') s.erase(0, 1);
  int ex = 0;
  if (auto e = s.find_first_of("eE"); e != std::string::npos) {
    ex = std::stoi(s.substr(e + 1));
    s.resize(e);
  }
  auto point = s.find('.');
  std::string all = s;
  int int_len = static_cast<int>(s.size());
  if (point != std::string::npos) {
    all.erase(point, 1);
    int_len = static_cast<int>(point);
  }
  const auto first = all.find_first_not_of('0');
  Decimal d;
  if (first == std::string::npos) return d;
  d.digits = all.substr(first);
  d.digits.erase(d.digits.find_last_not_of('0') + 1);
  d.exp10 = int_len - 1 - static_cast<int>(first) + ex;
  return d;
}

TEST(NumText, JsonFloatTable) {
  struct Case {
    double x;
    const char* text;
  };
  const Case cases[] = {
      {1.0, "1.0"},
      {2.5, "2.5"},
      {0.000001, "1e-6"},
      {1e16, "1e+16"},
      {-0.0, "-0.0"},
      {1e15, "1000000000000000.0"},
      {0.00001, "0.00001"},
      {1.5e-7, "1.5e-7"},
      {0.1, "0.1"},
      {123456789012345678.0, "1.2345678901234568e+17"},
      {0.0, "0.0"},
      {100.0, "100.0"},
      {-5e-324, "-5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {-2.2250738585072014e-308, "-2.2250738585072014e-308"},  // 24 characters
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(json_text(c.x), c.text) << c.text;
  EXPECT_EQ(json_text(-2.2250738585072014e-308).size(), 24u);
}

TEST(NumText, MessageForms) {
  struct Case {
    double x;
    const char* text;
  };
  const Case cases[] = {
      {1e-7, "0.0000001"},
      {1.0, "1"},
      {2.5, "2.5"},
      {-0.0, "-0"},
      {1e21, "1000000000000000000000"},
      {std::nan(""), "NaN"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {123.456, "123.456"},
      {-0.5, "-0.5"},
  };
  for (const auto& c : cases) EXPECT_EQ(fmt_float(c.x), c.text) << c.text;

  EXPECT_EQ(fmt_sci(1e-10), "1e-10");
  EXPECT_EQ(fmt_sci(2.5e-9), "2.5e-9");
  EXPECT_EQ(fmt_sci(-0.3), "-3e-1");
  EXPECT_EQ(fmt_sci(2e-12), "2e-12");
  EXPECT_EQ(fmt_sci(1.0), "1e0");
  EXPECT_EQ(fmt_sci(123456.0), "1.23456e5");
  EXPECT_EQ(fmt_sci(0.1 + 0.2), "3.0000000000000004e-1");
  EXPECT_EQ(fmt_sci(std::nan("")), "NaN");
  EXPECT_EQ(fmt_sci(-std::numeric_limits<double>::infinity()), "-inf");
  EXPECT_EQ(fmt_sci1(2.5e9), "2.5e9");
  EXPECT_EQ(fmt_sci1(1e9), "1.0e9");
  EXPECT_EQ(fmt_sci1(1.2e-5), "1.2e-5");
  EXPECT_EQ(fmt_sci1(3.0), "3.0e0");
}

// Six decimals from the exact binary value, ties to even; the expected texts are Python's
// format(x, ".6f") (with "NaN"/"inf" for the non-finite values).
TEST(NumText, SixDecimalForm) {
  const struct {
    double x;
    const char* text;
  } cases[] = {
      {0.1234565, "0.123456"},  // just below the midpoint in binary
      {2.0000005, "2.000001"},
      {0.0078125, "0.007812"},  // an exact tie goes to the even digit
      {1e20, "100000000000000000000.000000"},
      {-0.0, "-0.000000"},
      {-1e-9, "-0.000000"},
      {0.9999996, "1.000000"},
      {1.0, "1.000000"},
      {-1.5, "-1.500000"},
      {1234567.25, "1234567.250000"},
      {std::nan(""), "NaN"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(tl_support::fmt_fixed6(c.x), c.text) << c.text;
  EXPECT_EQ(tl_support::fmt_fixed6(-std::numeric_limits<double>::max()).size(), 309 + 1 + 1 + 6);
}

// Up to nine decimals, values below 10^(18 - decimals) take the short exact rounding; it agrees
// with std::to_chars in fixed form (the exact binary value rounded, ties to even) on exact ties
// j / 2^k, on values near the rounding limit and near zero, and on random bit patterns.
TEST(NumText, FixedFormsAgreeWithToChars) {
  const auto reference = [](double x, int d) {
    char buf[800];
    const auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed, d);
    return std::string(buf, r.ptr);
  };
  std::vector<double> xs = {0.0,     -0.0,      0.5,  1.5,   2.5,    -2.5,    0.0078125, -0.0078125,         0.125,
                            0.375,   0.0000005, 1e-7, -1e-7, 5e-324, -5e-324, 1e-300,    123456.5,           1e12,
                            9.99e11, 1e13,      1e17, 1e18,  1.5e18, 1e9,     0.9999995, 0.99999949999999999};
  std::mt19937_64 rng(12345);
  for (int i = 0; i < 20000; ++i) {
    xs.push_back(std::bit_cast<double>(rng()));
    xs.push_back(std::ldexp(static_cast<double>(rng() >> 11), static_cast<int>(rng() % 120) - 100));
    xs.push_back(static_cast<double>(static_cast<std::int64_t>(rng() % 2000001) - 1000000) /
                 std::ldexp(1.0, static_cast<int>(rng() % 40)));
  }
  for (int d = 0; d <= 10; ++d) {
    for (const double x : xs) {
      if (!std::isfinite(x)) continue;
      ASSERT_EQ(tl_support::fmt_fixed(x, d), reference(x, d)) << std::bit_cast<std::uint64_t>(x) << " d=" << d;
    }
  }
}

// Same shortest digits as Python's repr; the JSON layout equals repr where both use the
// positional form (power of ten -4..15), the exponent form differs only by Python's
// zero-padded exponent, and at 10^-5 the JSON form stays positional.
TEST(NumText, AgreesWithPythonRepr) {
  std::ifstream in(TL_TEST_DATA_DIR "/float_repr.txt");
  ASSERT_TRUE(in) << "missing fixture float_repr.txt";
  std::string line;
  std::size_t n = 0;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    const auto sp = line.find(' ');
    const double x = from_bits(std::stoull(line.substr(0, sp), nullptr, 16));
    const std::string repr = line.substr(sp + 1);
    ++n;
    const Decimal ref = decimal_of(repr);
    if (x != 0.0) {
      const auto d = shortest_digits(x);
      ASSERT_EQ(std::string(d.digits, static_cast<std::size_t>(d.n)), ref.digits) << repr;
      ASSERT_EQ(d.exp10, ref.exp10) << repr;
    }
    const std::string j = json_text(x);
    std::string want = repr;
    if (ref.exp10 == -5 && x != 0.0) {
      want = std::string(std::signbit(x) ? "-" : "") + "0.0000" + ref.digits;
    } else if (auto e = repr.find('e'); e != std::string::npos) {
      std::size_t k = e + 2;  // past the exponent sign
      while (k + 1 < want.size() && want[k] == '0') want.erase(k, 1);
    }
    ASSERT_EQ(j, want) << repr;
    const std::string m = fmt_float(x);
    ASSERT_EQ(std::bit_cast<std::uint64_t>(parse(m)), std::bit_cast<std::uint64_t>(x)) << m;
    ASSERT_EQ(decimal_of(m).digits, ref.digits) << m;
  }
  EXPECT_EQ(n, 20000u);
}

TEST(NumText, RandomDoublesReadBack) {
  std::mt19937_64 gen(12345);
  for (int i = 0; i < 100000; ++i) {
    double x = from_bits(gen());
    if (!std::isfinite(x)) continue;
    if (i % 2) x = std::ldexp(std::fmod(std::fabs(x), 1.0) + 0.5, static_cast<int>(gen() % 200) - 100);
    const std::string j = json_text(x);
    ASSERT_LE(j.size(), 24u);
    ASSERT_EQ(std::bit_cast<std::uint64_t>(parse(j)), std::bit_cast<std::uint64_t>(x)) << j;
    ASSERT_LE(decimal_of(j).digits.size(), 17u);
    const std::string m = fmt_float(x);
    ASSERT_EQ(std::bit_cast<std::uint64_t>(parse(m)), std::bit_cast<std::uint64_t>(x)) << m;
  }
}

}  // namespace
