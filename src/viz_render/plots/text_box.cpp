/*
 * Computes text bounds from font metrics, so that labels can be tested for overlap without
 * rendering.
 */
#include "viz_render/plots/text_box.hpp"

#include <variant>

namespace tl_viz_render::plots {

Box text_box(const Canvas& canvas, const svg::Text& t) {
  const Face& face = t.bold ? canvas.font.bold : t.italic ? canvas.font.italic : canvas.font.regular;
  const double w = measure_text(face, t.content, t.size).width;
  const auto [lo, hi] = ink_extent(face, t.content, t.size);
  const double upm = face.units_per_em();
  double shift = 0.0;  // how far the baseline lies below y
  // With ascender 800, descender -200, 1000 units per em and size 10, the baseline lies 3 below y.
  if (t.baseline == TextBaseline::Central) shift = (face.ascender() + face.descender()) / 2.0 / upm * t.size;
  if (t.baseline == TextBaseline::Hanging) shift = 0.8 * face.ascender() / upm * t.size;
  const double a0 = t.anchor == TextAnchor::Middle ? -w / 2 : t.anchor == TextAnchor::End ? -w : 0.0;
  // Ink heights count upwards from the baseline while y grows downwards, so hi gives the top edge.
  // Horizontally the measured text width is used.
  return Box{t.x + a0, t.y + shift - hi, t.x + a0 + w, t.y + shift - lo};
}

std::vector<Box> text_boxes(const Canvas& canvas) {
  std::vector<Box> out;
  for (const auto& e : canvas.elements) {
    if (const auto* t = std::get_if<svg::Text>(&e); t != nullptr && !t->rotation) out.push_back(text_box(canvas, *t));
  }
  return out;
}

}  // namespace tl_viz_render::plots
