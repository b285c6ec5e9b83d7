/*
 * Checks the two builders that turn plain per-bin vectors into a one-channel workspace or return a
 * validation error. Successful builds are compared through exact compact JSON, through selected
 * fields, or against a second build from the same input. Failures are compared through their full
 * text, so the wording of a message and the order of the checks are both pinned here.
 */
#include "translate/pyhf/simplemodels.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace {

using namespace tl_translate::pyhf;
using V = std::vector<double>;

TEST(SimpleModels, Uncorrelated) {
  auto ws = simplemodels::uncorrelated_background(V{5.0}, V{10.0}, V{3.0});
  ASSERT_TRUE(ws);
  // The observation is derived rather than passed in: 15.0 is signal 5.0 plus background 10.0.
  // Since whole strings are compared, key order and the ".0" on whole numbers matter too.
  EXPECT_EQ(
      ws->to_json(schema::JsonStyle::compact),
      R"({"channels":[{"name":"singlechannel","samples":[)"
      R"({"name":"signal","data":[5.0],"modifiers":[{"type":"normfactor","name":"mu","data":null}]},)"
      R"({"name":"background","data":[10.0],"modifiers":[{"type":"shapesys","name":"uncorr_bkguncrt","data":[3.0]}]}]}],)"
      R"("observations":[{"name":"singlechannel","data":[15.0]}],)"
      R"("measurements":[{"name":"Measurement","config":{"poi":"mu","parameters":[]}}],"version":"1.0.0"})");
}

TEST(SimpleModels, CorrelatedKeepsValuesAsGiven) {
  // Up below down, negative and zero yields are built unchanged.
  auto ws = simplemodels::correlated_background(V{1.0, -2.0}, V{0.0, 4.0}, V{0.5, 3.0}, V{0.7, 5.0});
  ASSERT_TRUE(ws);
  // Summed bin by bin: 1.0 + 0.0 = 1.0 and -2.0 + 4.0 = 2.0.
  EXPECT_EQ(ws->observations[0].data, (V{1.0, 2.0}));
  const auto& mod = std::get<schema::HistoSys>(ws->channels[0].samples[1].modifiers[0]);
  EXPECT_EQ(mod.name, "corr_bkguncrt");
  EXPECT_EQ(mod.data.hi_data, (V{0.5, 3.0}));
  EXPECT_EQ(mod.data.lo_data, (V{0.7, 5.0}));
  const auto again = simplemodels::correlated_background(V{1.0, -2.0}, V{0.0, 4.0}, V{0.5, 3.0}, V{0.7, 5.0});
  EXPECT_EQ(ws->to_json(schema::JsonStyle::pretty), again->to_json(schema::JsonStyle::pretty));
}

TEST(SimpleModels, InputChecksInOrder) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    V s, b, up, down;
    const char* message;
  };
  // Rows that break several rules show which check wins. {1, nan} against a one-bin bkg reports
  // the lengths, so these are compared before values are scanned. In the last row each 1e308 is
  // finite, but their sum exceeds the double range and becomes inf.
  const Case correlated[] = {
      {{}, {}, {}, {}, "signal must not be empty"},
      {{1}, {}, {}, {}, "signal and bkg must have the same length (signal: 1, bkg: 0)"},
      {{1}, {1}, {1, 2}, {}, "signal and bkg_up must have the same length (signal: 1, bkg_up: 2)"},
      {{1}, {1}, {1}, {}, "signal and bkg_down must have the same length (signal: 1, bkg_down: 0)"},
      {{1, nan}, {1}, {1}, {1}, "signal and bkg must have the same length (signal: 2, bkg: 1)"},
      {{1, nan}, {1, 1}, {1, 1}, {1, 1}, "signal must contain only finite values (NaN at index 1)"},
      {{1}, {1}, {1}, {-inf}, "bkg_down must contain only finite values (-inf at index 0)"},
      {{1e308}, {1e308}, {1}, {1}, "signal + bkg must contain only finite values (inf at index 0)"},
  };
  for (const auto& c : correlated) {
    auto r = simplemodels::correlated_background(c.s, c.b, c.up, c.down);
    ASSERT_FALSE(r) << c.message;
    // display() puts the error category before the text; message(), used below, returns the text
    // alone.
    EXPECT_EQ(r.error().display(), std::string("Validation error: ") + c.message);
  }
  auto r = simplemodels::uncorrelated_background(V{1}, V{1}, V{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "signal and bkg_uncertainty must have the same length (signal: 1, bkg_uncertainty: 0)");
  r = simplemodels::uncorrelated_background(V{1}, V{1}, V{nan});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "bkg_uncertainty must contain only finite values (NaN at index 0)");
}

}  // namespace
