/*
 * Maps a plot-kind name to an enum value and reads the text into the variant alternative at that
 * position. The enum value indexes a table of reader functions, one instantiated for each
 * alternative. Both steps report failure as a render error.
 */
#include "viz/kinds.hpp"

#include <array>
#include <string>
#include <utility>

#include "viz/read.hpp"

namespace tl_viz {

namespace {

// Twenty names cover eighteen kinds, since cls_curve and unfolding are second names. A new row
// needs the array size raised with it.
constexpr std::array<std::pair<std::string_view, ArtifactKind>, 20> kNames{{
    {"cls", ArtifactKind::Cls},
    {"cls_curve", ArtifactKind::Cls},
    {"profile", ArtifactKind::Profile},
    {"distributions", ArtifactKind::Distributions},
    {"yields", ArtifactKind::Yields},
    {"pulls", ArtifactKind::Pulls},
    {"ranking", ArtifactKind::Ranking},
    {"corr", ArtifactKind::Corr},
    {"gammas", ArtifactKind::Gammas},
    {"uncertainty", ArtifactKind::Uncertainty},
    {"pie", ArtifactKind::Pie},
    {"separation", ArtifactKind::Separation},
    {"contour", ArtifactKind::Contour},
    {"significance", ArtifactKind::Significance},
    {"injection", ArtifactKind::Injection},
    {"morphing", ArtifactKind::Morphing},
    {"response_matrix", ArtifactKind::ResponseMatrix},
    {"unfolded_spectrum", ArtifactKind::UnfoldedSpectrum},
    {"unfolding", ArtifactKind::UnfoldedSpectrum},
    {"summary", ArtifactKind::Summary},
}};

template <std::size_t I>
std::expected<Artifact, tl_viz_render::RenderError> read_alternative(std::string_view text) {
  using T = std::variant_alternative_t<I, Artifact>;
  auto r = read_artifact<T>(text);
  if (!r) return std::unexpected(tl_viz_render::RenderError::deserialization(r.error().text()));
  return Artifact(std::in_place_index<I>, std::move(*r));
}

template <std::size_t... I>
std::expected<Artifact, tl_viz_render::RenderError> read_index(std::size_t index, std::string_view text,
                                                               std::index_sequence<I...>) {
  using Reader = std::expected<Artifact, tl_viz_render::RenderError> (*)(std::string_view);
  // The pack expands in variant order, so kReaders[I] yields alternative I. The index is not
  // checked before use.
  static constexpr Reader kReaders[] = {&read_alternative<I>...};
  return kReaders[index](text);
}

}  // namespace

std::optional<ArtifactKind> artifact_kind(std::string_view name) {
  for (const auto& [n, k] : kNames) {
    if (n == name) return k;
  }
  return std::nullopt;
}

std::expected<Artifact, tl_viz_render::RenderError> read_artifact_of_kind(std::string_view kind,
                                                                          std::string_view text) {
  const auto k = artifact_kind(kind);
  if (!k) return std::unexpected(tl_viz_render::RenderError::unknown_artifact_kind(std::string(kind)));
  // The enum value serves directly as the variant index: "unfolding" gives UnfoldedSpectrum, which
  // is 16, and alternative 16 is UnfoldedSpectrumArtifact. Reordering just one of the two lists
  // would pair names with the wrong records.
  return read_index(static_cast<std::size_t>(*k), text, std::make_index_sequence<std::variant_size_v<Artifact>>{});
}

}  // namespace tl_viz
