// YAML over the theme.
#include <gtest/gtest.h>

#include <string>

#include "viz_render/config.hpp"

namespace tl_viz_render {
namespace {

// Feeds short YAML texts to resolve_config and checks the VizConfig or the error text that comes
// back. The accepting test goes through ok(), which reports a failure with its message and then
// falls back to a default VizConfig so that the remaining checks still run. The refusing test goes
// through err(), or calls resolve_config itself where the nesting is still allowed. The expected
// defaults are the values of talvoris2026().
VizConfig ok(const char* yaml) {
  auto r = resolve_config(std::string_view(yaml));
  EXPECT_TRUE(r.has_value()) << yaml << ": " << (r ? "" : r.error().display());
  return r.value_or(VizConfig{});
}

// Gives an empty string when the text is wrongly accepted; no expected prefix matches that, so the
// caller's check fails too.
std::string err(const char* yaml) {
  auto r = resolve_config(std::string_view(yaml));
  EXPECT_FALSE(r.has_value()) << yaml;
  return r ? std::string() : r.error().display();
}

TEST(Config, ThemeAndOverrides) {
  const VizConfig t = talvoris2026();
  EXPECT_EQ(t.output.dpi, 220u);
  EXPECT_EQ(t.grid.color, (Color{203, 213, 225, 1.0}));
  EXPECT_EQ(t.ranking.poi_label, "\xCE\xBC");
  // All of these leave the theme as it is. The last one shows that unknown keys are skipped even
  // when repeated, at the top level and inside a section, while a repeated known field such as
  // `width` is refused below.
  for (const char* same : {"", "---", "---\n...\n", "~", "unknown: [1, 2]\nfigure: {depth: 3, depth: 4}\nunknown: 5"}) {
    const VizConfig c = ok(same);
    EXPECT_EQ(c.figure.width, 518.4) << same;
    EXPECT_EQ(c.experiment.name, "TALVORIS") << same;
  }
  EXPECT_EQ(ok("figure: {width: 800}").figure.width, 800.0);
  // Overrides merge field by field: setting the width keeps the theme's height.
  EXPECT_EQ(ok("figure: {width: 800}").figure.height, 302.4);
  EXPECT_EQ(ok("figure:").figure.width, 518.4);
  const VizConfig g = ok("grid: {show: false}");
  EXPECT_FALSE(g.grid.show);
  EXPECT_EQ(g.grid.alpha, 0.55);
  EXPECT_EQ(ok("ranking: {top_n: 10}").ranking.top_n, 10u);
  // An explicit null is a value here: it leaves top_n empty.
  EXPECT_FALSE(ok("ranking: {top_n: null}").ranking.top_n.has_value());
  EXPECT_EQ(ok("ranking: {top_n: 10}").ranking.poi_label, "\xCE\xBC");
  EXPECT_EQ(ok("sample_colors: {ttbar: ff0000}").sample_colors.at("ttbar"), (Color{255, 0, 0, 1.0}));
  // Sample names are free map keys, so a repeated one is no error and the last value wins.
  EXPECT_EQ(ok("sample_colors: {a: '#000001', a: '#000002'}").sample_colors.at("a"), (Color{0, 0, 2, 1.0}));
  EXPECT_EQ(ok("theme: dark").theme, "dark");
  // The theme name is stored as text; naming another theme does not change the colours.
  EXPECT_EQ(ok("theme: dark").colors.observed, talvoris2026().colors.observed);
  // 4294967295 is 2^32 - 1, the largest u32; one more is refused below.
  EXPECT_EQ(ok("output: {dpi: 4294967295}").output.dpi, 4294967295u);
  EXPECT_EQ(ok("distributions: {ratio_y_range: [0, 2]}").distributions.ratio_y_range,
            (std::pair<double, double>{0.0, 2.0}));
  EXPECT_TRUE(ok("channels: {SR: {blinded: true}}").channels.at("SR").blinded);
  EXPECT_EQ(ok("font: {size: .5e1}").font.size, 5.0);
  EXPECT_EQ(ok("experiment: {name: 12}").experiment.name, "12");
}

TEST(Config, Refusals) {
  struct Case {
    const char* yaml;
    const char* message_start;
  };
  const Case cases[] = {
      {"figure: {width: 1, width: 2}", "config error: duplicate field `width`"},
      {"figure: 3", "config error: invalid type: integer `3`, expected struct FigureConfig"},
      {"3", "config error: invalid type: integer `3`, expected struct VizConfig"},
      {"a: 1\n---\nb: 2\n", "config error: deserializing from YAML containing more than one document"},
      {"distributions: {ratio_y_range: [1, 2, 3]}", "config error: invalid length 3"},
      {"grid: {show: yes}", "config error: invalid type: string \"yes\", expected a boolean"},
      {"figure: {width: '800'}", "config error: invalid type: string \"800\", expected f64"},
      {"output: {dpi: 4294967296}", "config error: invalid value: integer `4294967296`, expected u32"},
      {"output: {dpi: -1}", "config error: invalid value: integer `-1`, expected u32"},
      {"colors: {observed: '#abc'}", "config error: invalid colour '#abc'"},
      {"grid: {color: '1\xCE\xBC"
       "3456'}",
       "config error: invalid colour"},
      {"figure: [", "config error: "},
  };
  for (const Case& c : cases) {
    const std::string e = err(c.yaml);
    EXPECT_TRUE(e.starts_with(c.message_start)) << c.yaml << " -> " << e;
  }
  // Nesting: 128 levels are read (and skipped), the 129th is refused.
  std::string deep128 = "x: " + std::string(127, '[') + std::string(127, ']');
  // The mapping under `x` is itself a level, so 127 brackets make 128.
  EXPECT_TRUE(resolve_config(std::string_view(deep128)).has_value());
  std::string deep129 = "x: " + std::string(128, '[') + std::string(128, ']');
  EXPECT_TRUE(err(deep129.c_str()).starts_with("config error: recursion limit exceeded"));
  EXPECT_TRUE(err((std::string(5000, '[') + std::string(5000, ']')).c_str()).starts_with("config error: "));
}

}  // namespace
}  // namespace tl_viz_render
