/*
 * Feeds in-memory columns to EventStore::from_columns and checks which inputs it refuses, with
 * which message, and what a built store answers. One table runs through refusals and accepted edge
 * cases; where an input has two faults, the expected message fixes which check comes first. The
 * second test covers lookup by name after a successful build. Each case builds its own store, so
 * none depends on the one before it.
 */
#include <gtest/gtest.h>

#include <limits>

#include "inference/unbinned/event_store.hpp"
#include "unbinned_test_util.hpp"

namespace {

using tl_unbinned::event_store::Bounds;
using tl_unbinned::event_store::EventStore;
using tl_unbinned::event_store::ObservableSpec;
using tl_unbinned::test::err_of;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// One input with its expected outcome; label tells apart cases that share a message.
struct StoreCase {
  const char* label;
  std::vector<ObservableSpec> specs;
  std::vector<EventStore::Column> columns;
  std::optional<std::vector<double>> weights;
  const char* message;  // nullptr: accepted
};

ObservableSpec obs(const char* n, double lo, double hi) { return ObservableSpec::branch(n, {lo, hi}); }

TEST(EventStore, FromColumnsChecksInOrder) {
  // Bounds are checked before columns are looked up, finiteness before range, and weight
  // finiteness before sign. Each check covers the whole column: {5.0, NaN} reports the NaN
  // although 5.0 comes first and lies outside (0, 1). Range ends are inclusive, with no tolerance.
  // An infinite value is refused even under infinite bounds, while (0, inf) lets -5.0 through. A
  // second spec for x is told the column is missing. -0.0 is not a negative weight.
  const std::vector<StoreCase> cases = {
      {"no observable", {}, {{"x", {1.0}}}, std::nullopt, "EventStore requires at least one observable"},
      {"bad bounds before the missing column",
       {obs("x", 1, 1)},
       {},
       std::nullopt,
       "invalid bounds for observable 'x': expected low < high, got (1, 1)"},
      {"reversed bounds",
       {obs("x", 2, 1)},
       {{"x", {1.5}}},
       std::nullopt,
       "invalid bounds for observable 'x': expected low < high, got (2, 1)"},
      {"NaN bound",
       {obs("x", kNaN, 1)},
       {{"x", {0.5}}},
       std::nullopt,
       "invalid bounds for observable 'x': expected low < high, got (NaN, 1)"},
      {"missing column", {obs("x", 0, 1)}, {{"y", {0.5}}}, std::nullopt, "missing observable column 'x'"},
      {"repeated observable",
       {obs("x", 0, 1), obs("x", 0, 1)},
       {{"x", {0.5}}},
       std::nullopt,
       "missing observable column 'x'"},
      {"length mismatch",
       {obs("x", 0, 1), obs("y", 0, 1)},
       {{"x", {0.5, 0.6}}, {"y", {0.5}}},
       std::nullopt,
       "column length mismatch for 'y': expected 2, got 1"},
      {"NaN before out of bounds",
       {obs("x", 0, 1)},
       {{"x", {5.0, kNaN}}},
       std::nullopt,
       "observable 'x' contains non-finite values"},
      {"infinite value",
       {obs("x", -kInf, kInf)},
       {{"x", {kInf}}},
       std::nullopt,
       "observable 'x' contains non-finite values"},
      {"one ulp above",
       {obs("x", 0, 1)},
       {{"x", {std::nextafter(1.0, 2.0)}}},
       std::nullopt,
       "observable 'x' contains values outside bounds (0, 1)"},
      {"fractional bounds",
       {obs("x", 0.5, 2.25)},
       {{"x", {0.1}}},
       std::nullopt,
       "observable 'x' contains values outside bounds (0.5, 2.25)"},
      {"weights length",
       {obs("x", 0, 1)},
       {{"x", {0.5}}},
       std::vector<double>{1, 2},
       "weights length mismatch: expected 1, got 2"},
      {"NaN weight before negative",
       {obs("x", 0, 1)},
       {{"x", {0.5, 0.5}}},
       std::vector<double>{-1, kNaN},
       "weights must be finite"},
      {"negative weight",
       {obs("x", 0, 1)},
       {{"x", {0.5, 0.5}}},
       std::vector<double>{1, -1e-300},
       "negative event weights are not supported: the unbinned extended NLL requires non-negative frequency "
       "weights (w_i >= 0)"},
      // Accepted.
      {"ends included", {obs("x", 0, 1)}, {{"x", {0.0, 1.0}}}, std::nullopt, nullptr},
      {"-0 and zero weights", {obs("x", 0, 1)}, {{"x", {0.5, 0.5}}}, std::vector<double>{-0.0, 0.0}, nullptr},
      {"semi-infinite bounds skip the range check", {obs("x", 0, kInf)}, {{"x", {-5.0}}}, std::nullopt, nullptr},
      {"extra columns of any length", {obs("x", 0, 1)}, {{"x", {0.5}}, {"z", {1, 2, 3}}}, std::nullopt, nullptr},
      {"empty store", {obs("x", 0, 1), obs("y", 0, 1)}, {{"x", {}}, {"y", {}}}, std::vector<double>{}, nullptr},
  };
  for (const auto& c : cases) {
    auto s = EventStore::from_columns(c.specs, c.columns, c.weights);
    // Errors are compared word for word, numbers included, so a change in how bounds such as NaN
    // or 2.25 are printed shows up here.
    if (c.message) {
      ASSERT_FALSE(s.has_value()) << c.label;
      EXPECT_EQ(s.error().kind(), tl_core::ErrorKind::Validation) << c.label;
      EXPECT_EQ(s.error().message(), c.message) << c.label;
    } else {
      EXPECT_TRUE(s.has_value()) << c.label << ": " << err_of(s);
    }
  }
}

TEST(EventStore, LaterDuplicateColumnWinsAndAccessorsAnswer) {
  // The second x replaces the first, and the one-element extra column does not clash with the
  // event count of 2, which comes from the observables.
  auto s = EventStore::from_columns({obs("y", 0, 10), obs("x", -1, 1)},
                                    {{"x", {0.1, 0.2}}, {"y", {1, 2}}, {"x", {0.3, 0.4}}, {"extra", {9}}},
                                    std::vector<double>{1, 2});
  ASSERT_TRUE(s.has_value()) << err_of(s);
  EXPECT_EQ(s->n_events(), 2u);
  // The order is that of the specs, y before x, although the columns arrive with x first.
  EXPECT_EQ(s->observable_names(), (std::vector<std::string>{"y", "x"}));
  EXPECT_EQ(std::vector<double>(s->column("x")->begin(), s->column("x")->end()), (std::vector<double>{0.3, 0.4}));
  EXPECT_EQ(s->bounds("y"), (Bounds{0, 10}));
  // A column without a spec cannot be reached by name after the build.
  EXPECT_FALSE(s->column("extra").has_value());
  EXPECT_FALSE(s->bounds("extra").has_value());
  ASSERT_TRUE(s->weights().has_value());
  EXPECT_EQ((*s->weights())[1], 2.0);
  auto unweighted = EventStore::from_columns({obs("x", -1, 1)}, {{"x", {0.0}}}, std::nullopt);
  ASSERT_TRUE(unweighted.has_value());
  // Absent weights stay an empty optional and are not filled with ones.
  EXPECT_FALSE(unweighted->weights().has_value());
}

}  // namespace
