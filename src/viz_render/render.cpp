/*
 * Turns an artifact's JSON text into SVG text, and that text into the bytes of the requested
 * format. The kind name picks the record type at run time, and visiting the resulting variant
 * picks the matching renderer at compile time. The functions keep no state between calls, and the
 * first error, from reading, drawing or converting, ends the call and is handed back as it came.
 */
#include "viz_render/render.hpp"

#include <variant>

#include "viz/kinds.hpp"
#include "viz_render/output/pdf.hpp"
#include "viz_render/output/png.hpp"
#include "viz_render/plots/cls_curve.hpp"
#include "viz_render/plots/contour.hpp"
#include "viz_render/plots/corr.hpp"
#include "viz_render/plots/distributions.hpp"
#include "viz_render/plots/gammas.hpp"
#include "viz_render/plots/injection.hpp"
#include "viz_render/plots/morphing.hpp"
#include "viz_render/plots/pie.hpp"
#include "viz_render/plots/profile.hpp"
#include "viz_render/plots/pulls.hpp"
#include "viz_render/plots/ranking.hpp"
#include "viz_render/plots/separation.hpp"
#include "viz_render/plots/significance.hpp"
#include "viz_render/plots/summary.hpp"
#include "viz_render/plots/uncertainty.hpp"
#include "viz_render/plots/unfolding.hpp"
#include "viz_render/plots/yields.hpp"

namespace tl_viz_render {

std::expected<std::string, RenderError> render_svg(std::string_view artifact_json, std::string_view kind,
                                                   const VizConfig& config) {
  auto artifact = tl_viz::read_artifact_of_kind(kind, artifact_json);
  if (!artifact) return std::unexpected(std::move(artifact.error()));
  return std::visit(
      [&](const auto& record) -> plots::SvgResult {
        using Record = std::decay_t<decltype(record)>;
        // The record's type is a template parameter here, so the branch not taken is discarded: a
        // record type without a renderer still compiles and fails only when it is asked for.
        if constexpr (plots::HasRenderer<Record>) {
          return plots::Renderer<Record>::render(record, config);
        } else {
          return std::unexpected(RenderError{RenderError::Kind::Layout,
                                             "plot kind '" + std::string(kind) + "' has no renderer in this build"});
        }
      },
      *artifact);
}

std::expected<std::vector<std::uint8_t>, RenderError> render_to_bytes(std::string_view artifact_json,
                                                                      std::string_view kind, std::string_view format,
                                                                      const VizConfig& config) {
  // Drawing comes before the format is looked at, so a bad artifact is reported ahead of a bad
  // format.
  auto svg = render_svg(artifact_json, kind, config);
  if (!svg) return std::unexpected(std::move(svg.error()));
  if (format == "svg") return std::vector<std::uint8_t>(svg->begin(), svg->end());
  if (format == "png") return output::png::svg_to_png(*svg, config.output.dpi);
  if (format == "pdf") return output::pdf::svg_to_pdf(*svg);
  // Formats are matched exactly, case included: "PNG" ends here, with the text "format: PNG"
  // passed through the unknown-kind error.
  return std::unexpected(RenderError::unknown_artifact_kind("format: " + std::string(format)));
}

}  // namespace tl_viz_render
