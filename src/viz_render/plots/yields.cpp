/*
 * Lays out a yields table as SVG text: a column per channel, a row per distinct sample, then the
 * total and data rows. The samples of all channels are first merged into one row list, and each
 * channel gets a map from name to yield. Row and channel counts then set the canvas size, and
 * fixed steps of 18 down and 90 across place every cell. Baselines and row borders are tied
 * together by row_top, which stripes and rules share.
 */
#include "viz_render/plots/yields.hpp"

#include <algorithm>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "viz_render/canvas.hpp"
#include "viz_render/layout/axes.hpp"
#include "viz_render/layout/legend.hpp"
#include "viz_render/numfmt.hpp"

namespace tl_viz_render::plots::yields {

namespace {

svg::Text cell(std::string content, double x, double y, double size, TextAnchor anchor, bool bold) {
  svg::Text t = svg::text(std::move(content), x, y, size, Color{0, 0, 0, 1.0}, anchor, TextBaseline::Auto);
  t.bold = bold;
  return t;
}

}  // namespace

SvgResult render(const tl_viz::yields::YieldsArtifact& a, const VizConfig& config) {
  if (a.channels.empty()) return placeholder_svg("No yields data");
  // These views point into the artifact's strings, so they are valid only while the artifact
  // lives; text is copied out when a cell is made.
  std::vector<std::string_view> rows;
  std::unordered_set<std::string_view> seen;
  for (const auto& ch : a.channels) {
    for (const auto& s : ch.samples) {
      // Rows follow first appearance across the channels: samples A, B in one channel and B, C in
      // the next give A, B, C.
      if (seen.insert(s.name).second) rows.push_back(s.name);
    }
  }
  // Each channel's first yield per sample name: one lookup per table cell.
  std::vector<std::unordered_map<std::string_view, double>> first_yield(a.channels.size());
  for (std::size_t j = 0; j < a.channels.size(); ++j) {
    // emplace leaves an existing key alone, so a repeated sample name keeps its first yield.
    for (const auto& s : a.channels[j].samples) first_yield[j].emplace(s.name, s.postfit);
  }
  const double nc = static_cast<double>(a.channels.size());
  const double r = static_cast<double>(rows.size());
  // The 3 extra rows are the header, the total and the data. Two channels give a width of 330, and
  // the 300 floor matters only for one.
  auto canvas_r = Canvas::create(std::max(90 * nc + 150, 300.0), std::max(18 * (r + 3) + 80, 200.0));
  if (!canvas_r) return std::unexpected(std::move(canvas_r.error()));
  Canvas& canvas = *canvas_r;
  draw_experiment_header(canvas, PlotRect{15, 35, canvas.width - 30, canvas.height - 50}, config);

  const double hs = config.font.tick_size;
  const double bs = 0.9 * hs;
  // Column j ends at 221 + 90 * j, so the rules extend 4 units past the last column: 315 against
  // 311 for two channels.
  const double right = 90 * nc + 135;
  // Each row owns the 18 units centred on its text (the middle of its em box, where a central
  // baseline would put it); the rules lie on the borders between rows.
  const Face& face = canvas.font.regular;
  const double middle = (face.ascender() + face.descender()) / 2.0 / face.units_per_em() * bs;
  auto row_top = [&](double baseline) { return baseline - middle - 9; };
  canvas.push(cell("Sample", 15, 40, hs, TextAnchor::Start, true));
  // Channel names end where the channel's numbers end.
  for (std::size_t j = 0; j < a.channels.size(); ++j) {
    canvas.push(cell(a.channels[j].channel_name, 221 + 90 * static_cast<double>(j), 40, hs, TextAnchor::End, true));
  }

  for (std::size_t k = 0; k < rows.size(); ++k) {
    const double y = 18 * (static_cast<double>(k) + 1) + 40;
    if (k % 2 == 0) {
      canvas.push(
          svg::Rect{ShapeStyle{Color{248, 248, 250, 1.0}, std::nullopt, 1.0}, 15, row_top(y), 90 * nc + 120, 18});
    }
    canvas.push(cell(std::string(rows[k]), 17, y, bs, TextAnchor::Start, false));
    for (std::size_t j = 0; j < a.channels.size(); ++j) {
      const auto it = first_yield[j].find(rows[k]);
      // A dash marks a sample the channel does not have, which keeps it distinct from a yield of
      // 0.0.
      canvas.push(cell(it == first_yield[j].end() ? std::string("\u2014") : fixed(it->second, 1),
                       221 + 90 * static_cast<double>(j), y, bs, TextAnchor::End, false));
    }
  }

  const double yt = 18 * (r + 1) + 40;
  const double yd = 18 * (r + 2) + 40;
  // The rules after the stripes, so that no stripe covers them.
  const double header_rule = row_top(58);
  canvas.push(svg::Line{LineStyle{Color{200, 200, 200, 1.0}, 0.5, std::nullopt}, 15, header_rule, right, header_rule});
  canvas.push(svg::Line{LineStyle{Color{150, 150, 150, 1.0}, 0.5, std::nullopt}, 15, row_top(yt), right, row_top(yt)});
  canvas.push(cell("Total MC", 17, yt, bs, TextAnchor::Start, true));
  for (std::size_t j = 0; j < a.channels.size(); ++j) {
    canvas.push(
        cell(fixed(a.channels[j].total_postfit, 1), 221 + 90 * static_cast<double>(j), yt, bs, TextAnchor::End, true));
  }
  canvas.push(cell("Data", 17, yd, bs, TextAnchor::Start, true));
  for (std::size_t j = 0; j < a.channels.size(); ++j) {
    const auto& ch = a.channels[j];
    const double x = 221 + 90 * static_cast<double>(j);
    // An unset flag counts as not blinded. For a blinded channel the data value is never written
    // into the SVG.
    if (ch.data_is_blinded.value_or(false)) {
      canvas.push(cell("BLIND", x, yd, bs, TextAnchor::End, false));
    } else {
      canvas.push(cell(shortest(ch.data), x, yd, bs, TextAnchor::End, true));
    }
  }
  return canvas.finish_svg();
}

}  // namespace tl_viz_render::plots::yields
