// Plot-kind renderers on records that JSON cannot carry (infinite and NaN values), and the
// refusal of short lists before anything is drawn.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "viz_render/plots/distributions.hpp"
#include "viz_render/plots/injection.hpp"
#include "viz_render/plots/pie.hpp"
#include "viz_render/plots/summary.hpp"

namespace tl_viz_render::plots {
namespace {

// Builds artifact records in memory, puts infinite, NaN or missing values into them and checks
// whether each kind's render() draws or returns a layout error. Most cases reuse one record and
// change a single field between calls, so the order of the statements matters. Success is mostly
// checked only as "a value came back", not by looking at the SVG.
constexpr double kInf = std::numeric_limits<double>::infinity();
const double kNaN = std::nan("");

TEST(PlotKinds, PieRefusesFractionsWithoutABoundedSegmentCount) {
  const VizConfig config = talvoris2026();
  tl_viz::pie::PieArtifact a;
  a.channels.push_back({"SR", 1.0, {{"ok", 0.5, 0.5}, {"bad", 0.0, 0.0}}});
  // 1e12 is finite but still refused, so a check for finite values alone would not be enough. The
  // message prints it without an exponent.
  for (const auto& [fraction, shown] :
       {std::pair{kInf, "inf"}, std::pair{-kInf, "-inf"}, std::pair{kNaN, "NaN"}, std::pair{1e12, "1000000000000"}}) {
    a.channels[0].slices[1].fraction = fraction;
    const auto r = pie::render(a, config);
    ASSERT_FALSE(r.has_value()) << shown;
    EXPECT_EQ(r.error().display(), std::string("layout error: pie slice 'bad' fraction ") + shown + " is out of range");
  }
  a.channels[0].slices[1].fraction = -0.2;  // swept backwards, still drawn
  EXPECT_TRUE(pie::render(a, config).has_value());
}

TEST(PlotKinds, InjectionRangeFromThePointsOrRefused) {
  const VizConfig config = talvoris2026();
  tl_viz::injection::InjectionArtifact a;
  a.poi_label = "mu";
  for (double m : {0.0, 1.0, 2.0}) a.points.push_back({m, m, 0.1, m, 0, 1, 10, 10});
  // With no usable injected value the range has to come from the points, which run from 0 to 2.
  a.mu_injected_values = {kNaN, kNaN};
  const auto from_points = injection::render(a, config);
  ASSERT_TRUE(from_points.has_value());
  a.mu_injected_values = {0.0, 2.0};
  // The list {0, 2} spans the same range as the points, so both drawings must be identical.
  EXPECT_EQ(*from_points, *injection::render(a, config));
  a.mu_injected_values.clear();
  // Now neither the list nor the points offer a finite value, so no range can be formed.
  for (auto& p : a.points) p.mu_injected = kNaN;
  const auto none = injection::render(a, config);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().kind, RenderError::Kind::Layout);
}

TEST(PlotKinds, NonFiniteValuesAreDrawnNotRead) {
  const VizConfig config = talvoris2026();
  tl_viz::summary::SummaryArtifact s;
  s.entries.push_back({"a", kNaN, kInf, 0, true});
  s.entries.push_back({"b", 1.0, 0.1, 0, true});
  EXPECT_TRUE(summary::render(s, config).has_value());

  tl_viz::distributions::DistributionsArtifact d;
  tl_viz::distributions::DistributionsChannelArtifact ch;
  ch.bin_edges = {0, 1, 2};
  ch.data_y = {kNaN, 3};
  ch.data_yerr_lo = ch.data_yerr_hi = ch.ratio_y = ch.ratio_yerr_lo = ch.ratio_yerr_hi = {1, kInf};
  ch.samples.push_back({"s", {}, {kInf, 1}});
  d.channels.push_back(ch);
  EXPECT_TRUE(distributions::render(d, config).has_value());
  // Three bin edges make two bins, so a single value is too short. The empty list in this sample
  // was accepted above.
  d.channels[0].samples[0].postfit_y = {1};
  const auto short_sample = distributions::render(d, config);
  ASSERT_FALSE(short_sample.has_value());
  EXPECT_EQ(short_sample.error().display(),
            "layout error: distributions: `samples[0].postfit_y` has 1 values, expected at least 2");
}

}  // namespace
}  // namespace tl_viz_render::plots
