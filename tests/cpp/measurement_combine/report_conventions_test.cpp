/*
 * Pins the word that the report uses to compare two numbers, and when a set of poi names still
 * counts as one shared name.
 */
#include "workflows/measurement_combine/report/conventions.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

using namespace tl_inference::measurement_combine;

TEST(ReportConventions, DominanceWords) {
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    double lhs, rhs;
    const char* word;
  } cases[] = {
      {1e-12, 0.0, "tie"},  // the tolerance is inclusive
      {0.0, 1e-12, "tie"},
      {2e-12, 0.0, "lhs_higher"},
      {0.0, 2e-12, "rhs_higher"},
      {inf, 1.0, "lhs_higher"},
      {-inf, -inf, "rhs_higher"},  // NaN difference
      {std::nan(""), 1.0, "rhs_higher"},
  };
  // The difference is taken before the call, so equal infinities arrive as NaN; comparisons with
  // NaN are false, and the result is "rhs_higher" and not a tie.
  for (const auto& c : cases) EXPECT_EQ(dominance(c.lhs - c.rhs, c.lhs, c.rhs), c.word) << c.lhs << " " << c.rhs;
}

TEST(ReportConventions, PoiUnionSharesOnlyASingleName) {
  PoiUnion u;
  EXPECT_EQ(u.shared(), std::nullopt);
  u.add("mu");
  u.add("mu");
  EXPECT_EQ(u.shared(), std::optional<std::string>("mu"));
  // Case matters, so this is a second name and nothing is shared any longer.
  u.add("MU");
  EXPECT_EQ(u.shared(), std::nullopt);
  EXPECT_EQ(u.names(), (std::vector<std::string>{"MU", "mu"}));
}

}  // namespace
