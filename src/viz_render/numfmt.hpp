// Number text of the SVG writer: fixed decimals ("{:.2}": exact rounding of the binary value,
// ties to even, "-0.00" kept, "NaN", "inf", "-inf") and the shortest round-trip form ("{}").
#pragma once

#include <string>

namespace tl_viz_render {

void append_fixed(std::string& out, double x, int decimals);
std::string fixed(double x, int decimals);
// Shortest decimal that reads back to x, no exponent, no ".0" for whole numbers.
void append_shortest(std::string& out, double x);
std::string shortest(double x);

}  // namespace tl_viz_render
