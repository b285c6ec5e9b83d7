// Signal-injection linearity: fitted against injected values, the ideal y = x and the fitted line.
#pragma once

#include "viz/injection.hpp"
#include "viz_render/plots/plot.hpp"

namespace tl_viz_render::plots {

namespace injection {
SvgResult render(const tl_viz::injection::InjectionArtifact& artifact, const VizConfig& config);
}

template <>
struct Renderer<tl_viz::injection::InjectionArtifact> {
  static SvgResult render(const tl_viz::injection::InjectionArtifact& a, const VizConfig& c) {
    return injection::render(a, c);
  }
};

}  // namespace tl_viz_render::plots
