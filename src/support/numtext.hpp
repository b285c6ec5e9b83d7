// Text forms of floating-point numbers shared by every message and writer.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tl_support {

// Shortest round-trip decimal digits of a finite, nonzero |x|: digits d1..dn (no trailing
// zero) and the power of ten E of the first digit (x = d1.d2..dn * 10^E).
struct ShortestDigits {
  char digits[20];
  int n = 0;
  int exp10 = 0;
};
ShortestDigits shortest_digits(double x);

// Message form: shortest round-trip digits in plain decimal, never an exponent.
// 1.0 -> "1", 1e-7 -> "0.0000001", -0.0 -> "-0", NaN -> "NaN", +-inf -> "inf"/"-inf".
std::string fmt_float(double x);
void append_float(std::string& out, double x);

// Scientific form with the shortest round-trip digits, a lower-case e and a bare exponent:
// 1e-10, 2.5e-9, -3e-1, 1e0; 0 -> "0e0", NaN -> "NaN", +-inf -> "inf"/"-inf".
std::string fmt_sci(double x);

// Scientific form with one decimal in the mantissa and a bare exponent: 2.5e9, 1.0e-5.
std::string fmt_sci1(double x);

// Scientific form with six decimals in the mantissa and a bare exponent: 2.500000e-1,
// 1.000000e1 (the ODE step-budget messages).
std::string fmt_sci6(double x);

// Fixed-point form with `decimals` digits after the point (0 to 400): the exact binary value
// rounded to the nearest, ties to even; never an exponent; the sign of -0.0 and of negatives
// that round to zero is kept ("-0.000000"); NaN -> "NaN", +-inf -> "inf"/"-inf".
void append_fixed(std::string& out, double x, int decimals);
std::string fmt_fixed(double x, int decimals);
// The six-decimal form of the report pages: 0.0078125 -> "0.007812", 1e20 ->
// "100000000000000000000.000000".
inline void append_fixed6(std::string& out, double x) { append_fixed(out, x, 6); }
inline std::string fmt_fixed6(double x) { return fmt_fixed(x, 6); }

// JSON float form of the workspace writer: 1.0, 2.5, 1e-6, 1e+16, -0.0, 0.00001,
// 1000000000000000.0; NaN and infinities are written as null. Writes at most 24 bytes
// into buf and returns the length.
std::size_t json_float_chars(double x, char* buf);
void append_json_float(std::string& out, double x);

}  // namespace tl_support
