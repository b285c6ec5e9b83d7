/*
 * Turns the text of SVG attributes into numbers, colours, paints and matrices. NumberReader walks
 * a string with one cursor that its calls share; parse_color and parse_transform use it for their
 * argument lists. parse_paint tries its own two forms first and hands the rest to parse_color. The
 * parsers report text they cannot read as nullopt and never return a half-read value.
 */
#include "viz_render/output/svg_values.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <vector>

namespace tl_viz_render::output {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

// A number ends where from_chars can no longer extend it, so "10-5" reads as 10 and then -5 with
// no separator between them. On failure the cursor has moved past separators only, so the caller
// can try command() at the same place.
std::optional<double> NumberReader::next() {
  skip();
  if (pos_ >= s_.size()) return std::nullopt;
  const char* b = s_.data() + pos_;
  const char* e = s_.data() + s_.size();
  // from_chars takes a leading minus but no leading plus, so the plus is stepped over here.
  if (*b == '+') ++b;
  double v = 0;
  const auto r = std::from_chars(b, e, v);
  if (r.ec != std::errc{}) return std::nullopt;
  pos_ = static_cast<std::size_t>(r.ptr - s_.data());
  return v;
}

std::optional<char> NumberReader::command() {
  skip();
  // The letters e and E are refused because they mark exponents. The cast is needed because
  // isalpha is undefined for negative char values.
  if (pos_ < s_.size() && std::isalpha(static_cast<unsigned char>(s_[pos_])) != 0 && s_[pos_] != 'e' &&
      s_[pos_] != 'E') {
    return s_[pos_++];
  }
  return std::nullopt;
}

bool NumberReader::done() {
  skip();
  return pos_ >= s_.size();
}

void NumberReader::skip() {
  while (pos_ < s_.size() &&
         (s_[pos_] == ' ' || s_[pos_] == ',' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) {
    ++pos_;
  }
}

namespace {

int hexv(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<Rgba> parse_color(std::string_view s) {
  s = trim(s);
  if (s.starts_with('#')) {
    s.remove_prefix(1);
    int v[6];
    // At most six digits are stored, and the rest of v stays unset. The size tests below therefore
    // come before all_of, so that only filled entries are read; "#12" fails both and gives
    // nullopt.
    for (std::size_t i = 0; i < s.size() && i < 6; ++i) v[i] = hexv(s[i]);
    if (s.size() == 6 && std::all_of(v, v + 6, [](int x) { return x >= 0; })) {
      return Rgba{(v[0] * 16 + v[1]) / 255.0, (v[2] * 16 + v[3]) / 255.0, (v[4] * 16 + v[5]) / 255.0, 1.0};
    }
    if (s.size() == 3 && std::all_of(v, v + 3, [](int x) { return x >= 0; })) {
      // A short digit d stands for the pair dd, and 16d + d = 17d: in "#f80" the 8 becomes 136 of
      // 255.
      return Rgba{v[0] * 17 / 255.0, v[1] * 17 / 255.0, v[2] * 17 / 255.0, 1.0};
    }
    return std::nullopt;
  }
  const bool rgba = s.starts_with("rgba(");
  if (rgba || s.starts_with("rgb(")) {
    s.remove_prefix(rgba ? 5 : 4);
    if (!s.ends_with(')')) return std::nullopt;
    s.remove_suffix(1);
    NumberReader r(s);
    auto cr = r.next(), cg = r.next(), cb = r.next();
    std::optional<double> ca = rgba ? r.next() : std::optional<double>(1.0);
    if (!cr || !cg || !cb || !ca) return std::nullopt;
    // Channels are limited to 0..255 before scaling, so 300 gives 1.0. Alpha is already on a 0..1
    // scale and is only clamped.
    auto ch = [](double v) { return std::clamp(v, 0.0, 255.0) / 255.0; };
    return Rgba{ch(*cr), ch(*cg), ch(*cb), std::clamp(*ca, 0.0, 1.0)};
  }
  static const std::pair<std::string_view, Rgba> kNames[] = {{"black", {0, 0, 0, 1}},
                                                             {"white", {1, 1, 1, 1}},
                                                             {"red", {1, 0, 0, 1}},
                                                             {"green", {0, 128 / 255.0, 0, 1}},
                                                             {"blue", {0, 0, 1, 1}},
                                                             {"gray", {0.50196, 0.50196, 0.50196, 1}},
                                                             {"grey", {0.50196, 0.50196, 0.50196, 1}},
                                                             {"transparent", {0, 0, 0, 0}}};
  for (const auto& [name, c] : kNames) {
    if (s == name) return c;
  }
  return std::nullopt;
}

std::optional<Paint> parse_paint(std::string_view s) {
  s = trim(s);
  if (s == "none") return Paint{};
  if (s.starts_with("url(#") && s.ends_with(')')) {
    Paint p;
    p.kind = Paint::Kind::Pattern;
    // Five characters of "url(#" and the closing bracket are cut: "url(#abc)" has 9 characters,
    // which leaves 3 for the id. Whether such a pattern exists is not checked here.
    p.ref = std::string(s.substr(5, s.size() - 6));
    return p;
  }
  if (auto c = parse_color(s)) return Paint{Paint::Kind::Color, *c, {}};
  return std::nullopt;
}

// Empty or blank text gives the identity matrix.
std::optional<cairo_matrix_t> parse_transform(std::string_view s) {
  cairo_matrix_t m;
  cairo_matrix_init_identity(&m);
  s = trim(s);
  while (!s.empty()) {
    const std::size_t open = s.find('(');
    const std::size_t close = s.find(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
    const std::string_view name = trim(s.substr(0, open));
    NumberReader r(s.substr(open + 1, close - open - 1));
    std::vector<double> v;
    while (auto x = r.next()) v.push_back(*x);
    cairo_matrix_t t;
    if (name == "rotate" && (v.size() == 1 || v.size() == 3)) {
      // Without a centre the rotation is about the origin. A point is moved by (-cx, -cy), turned,
      // then moved back: "rotate(90 10 10)" takes (20, 10) to (10, 20).
      const double cx = v.size() == 3 ? v[1] : 0, cy = v.size() == 3 ? v[2] : 0;
      cairo_matrix_init_translate(&t, cx, cy);
      cairo_matrix_rotate(&t, v[0] * M_PI / 180.0);
      cairo_matrix_translate(&t, -cx, -cy);
    } else if (name == "translate" && (v.size() == 1 || v.size() == 2)) {
      cairo_matrix_init_translate(&t, v[0], v.size() == 2 ? v[1] : 0);
    } else if (name == "scale" && (v.size() == 1 || v.size() == 2)) {
      // A single factor scales both axes, whereas a single translate value leaves y unchanged.
      cairo_matrix_init_scale(&t, v[0], v.size() == 2 ? v[1] : v[0]);
    } else if (name == "matrix" && v.size() == 6) {
      cairo_matrix_init(&t, v[0], v[1], v[2], v[3], v[4], v[5]);
    } else {
      return std::nullopt;
    }
    // m = m * t: t applies first, in the element's coordinates.
    cairo_matrix_t prod;
    // cairo_matrix_multiply applies its first operand before its second, so t goes first. With
    // "translate(10) scale(2)", x = 1 becomes 2 and then 12.
    cairo_matrix_multiply(&prod, &t, &m);
    m = prod;
    s = trim(s.substr(close + 1));
    if (!s.empty() && s.front() == ',') s = trim(s.substr(1));
  }
  return m;
}

}  // namespace tl_viz_render::output
