// Plot kinds by name and the record each one reads: the entry point of a renderer.
#pragma once

#include <expected>
#include <optional>
#include <string_view>
#include <variant>

#include "viz/cls.hpp"
#include "viz/contour.hpp"
#include "viz/corr.hpp"
#include "viz/distributions.hpp"
#include "viz/gammas.hpp"
#include "viz/injection.hpp"
#include "viz/morphing.hpp"
#include "viz/pie.hpp"
#include "viz/profile.hpp"
#include "viz/pulls.hpp"
#include "viz/ranking.hpp"
#include "viz/render_error.hpp"
#include "viz/separation.hpp"
#include "viz/significance.hpp"
#include "viz/summary.hpp"
#include "viz/uncertainty.hpp"
#include "viz/unfolding.hpp"
#include "viz/yields.hpp"

namespace tl_viz {

enum class ArtifactKind : unsigned char {
  Cls,               // "cls", "cls_curve"
  Profile,           // "profile"
  Distributions,     // "distributions"
  Yields,            // "yields"
  Pulls,             // "pulls"
  Ranking,           // "ranking"
  Corr,              // "corr"
  Gammas,            // "gammas"
  Uncertainty,       // "uncertainty"
  Pie,               // "pie"
  Separation,        // "separation"
  Contour,           // "contour"
  Significance,      // "significance"
  Injection,         // "injection"
  Morphing,          // "morphing"
  ResponseMatrix,    // "response_matrix"
  UnfoldedSpectrum,  // "unfolded_spectrum", "unfolding"
  Summary,           // "summary"
};

// The kind a name stands for (exact, case-sensitive match); nullopt for any other text.
std::optional<ArtifactKind> artifact_kind(std::string_view name);

// One alternative per ArtifactKind, in the same order.
using Artifact =
    std::variant<cls::ClsCurveArtifact, profile::ProfileCurveArtifact, distributions::DistributionsArtifact,
                 yields::YieldsArtifact, pulls::PullsArtifact, ranking::RankingArtifact, corr::CorrArtifact,
                 gammas::GammasArtifact, uncertainty::UncertaintyBreakdownArtifact, pie::PieArtifact,
                 separation::SeparationArtifact, contour::ContourArtifact, significance::SignificanceScanArtifact,
                 injection::InjectionArtifact, morphing::MorphingArtifact, unfolding::ResponseMatrixArtifact,
                 unfolding::UnfoldedSpectrumArtifact, summary::SummaryArtifact>;

// Reads `text` as the record of the named kind: UnknownArtifactKind for a name of no kind
// (the text is then not read), Deserialization carrying the reader's message and position.
std::expected<Artifact, tl_viz_render::RenderError> read_artifact_of_kind(std::string_view kind, std::string_view text);

}  // namespace tl_viz
