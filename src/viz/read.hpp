// Reading one artifact record from a whole JSON text. The record rules are those of the
// record layer (support/json_read.hpp: object or full array form, unknown keys skipped,
// duplicates refused, first missing field named); artifacts add a nesting limit of 127
// levels, the artifact's own value counting as the first, also inside skipped values.
#pragma once

#include <string_view>

#include "support/json_read.hpp"

namespace tl_viz {

inline constexpr int kMaxArtifactDepth = 127;

template <class T>
tl_support::json_read::Result<T> read_artifact(std::string_view text) {
  using namespace tl_support::json_read;
  Parser p(text, Parser::Limits{kMaxArtifactDepth, false});
  T v{};
  if (!read_value(p, v) || !p.finish()) return std::unexpected(p.take_error());
  return v;
}

}  // namespace tl_viz
