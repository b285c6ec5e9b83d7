// The three embedded Inter faces (4.001 static TrueType files, SIL Open Font License 1.1),
// linked into the library as read-only bytes.
#pragma once

#include <cstdint>
#include <span>

namespace tl_viz_render::font_data {

std::span<const std::uint8_t> regular();
std::span<const std::uint8_t> bold();
std::span<const std::uint8_t> italic();

}  // namespace tl_viz_render::font_data
