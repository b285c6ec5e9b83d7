// Combining marks the face cannot attach to their letter. A face positions a mark over its base
// through a mark-attachment anchor; where it has none for the pair (Inter has anchors for Latin
// letters but not for μ or θ), text shaping leaves the mark beside the letter, in browsers and
// in our PNG and PDF alike. Such marks are written as texts of their own at explicit positions.
#pragma once

#include <vector>

#include "viz_render/canvas.hpp"

namespace tl_viz_render {

// When `t` holds marks that `face` does not attach, appends to `out` the text without them
// (same position, anchor and width: a mark has no advance) followed by one text per mark, its
// ink centred over the base glyph's ink and its bottom raised clear of the base's top by the
// face's own gap between x-height and mark, and returns true. Otherwise appends nothing and
// returns false.
bool place_marks(const Face& face, const svg::Text& t, std::vector<SvgElement>& out);

}  // namespace tl_viz_render
