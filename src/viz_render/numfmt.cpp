/*
 * Forwards number formatting to the shared support library, so the SVG writer gets its fixed and
 * shortest forms, appended or returned, from one implementation.
 */
#include "viz_render/numfmt.hpp"

#include "support/numtext.hpp"

namespace tl_viz_render {

void append_fixed(std::string& out, double x, int decimals) { tl_support::append_fixed(out, x, decimals); }

std::string fixed(double x, int decimals) { return tl_support::fmt_fixed(x, decimals); }

void append_shortest(std::string& out, double x) { tl_support::append_float(out, x); }

std::string shortest(double x) { return tl_support::fmt_float(x); }

}  // namespace tl_viz_render
