// Refusal of artifacts whose per-row or per-bin lists are shorter than what a renderer will
// index: checked before the canvas exists, so a short list is an error and never a read past
// its end.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "viz/render_error.hpp"

namespace tl_viz_render::plots {

inline std::optional<RenderError> require_length(std::string_view kind, std::string_view field, std::size_t got,
                                                 std::size_t need) {
  if (got >= need) return std::nullopt;
  return RenderError{RenderError::Kind::Layout, std::string(kind) + ": `" + std::string(field) + "` has " +
                                                    std::to_string(got) + " values, expected at least " +
                                                    std::to_string(need)};
}

}  // namespace tl_viz_render::plots
