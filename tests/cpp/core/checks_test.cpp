/*
 * Exercises the argument checks of tl_core, pinning both the exact wording of each refusal and
 * whether it counts as non-finite. Two helpers turn a Status into something comparable: one
 * renders it as text, the other reads the non-finite flag. The tests share no mutable state, so
 * their order does not matter. The first fixes the messages, the second sorts values into flagged,
 * ordinary and passing, and the third fixes which element of a span decides the flag.
 */
#include "core/checks.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

using tl_core::Status;

namespace {

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// A passing status becomes "<ok>", which matches no expected message, so a check that wrongly
// passes shows up as a text mismatch and error() is not called on success.
std::string text(const Status& s) { return s ? std::string("<ok>") : s.error().display(); }
// A success gives false as well, so a false result alone does not prove that a check refused.
bool flagged(const Status& s) { return !s && s.error().is_non_finite_refusal(); }

}  // namespace

// Every family's wording comes out of one check; the function, when given, leads.
TEST(Checks, MessagesKeepTheFamiliesWording) {
  const std::vector<double> bad = {1.0, kNan};
  const std::pair<Status, const char*> cases[] = {
      {tl_core::check_finite({}, "params", bad), "Validation error: params must contain only finite values"},
      {tl_core::check_finite("ode_pk_nll", "obs_times", bad),
       "Validation error: ode_pk_nll: obs_times must contain only finite values"},
      {tl_core::check_finite({}, "log_rate", kInf, tl_core::FiniteText::MustBe),
       "Validation error: log_rate must be finite"},
      {tl_core::check_positive_finite({}, "dose", 0.0), "Validation error: dose must be finite and > 0"},
      {tl_core::check_nonnegative_finite({}, "times", std::vector<double>{0.0, -1e-300}),
       "Validation error: times must be finite and >= 0"},
      {tl_core::check_length({}, "weights", 2, 3), "Validation error: weights length mismatch: expected 3, got 2"},
      {tl_core::check_length({}, "params", 2, 3, tl_core::LengthText::Bare),
       "Validation error: params length mismatch"},
      {tl_core::check_parameter_count({}, 4, 3), "Validation error: expected 3 parameters, got 4"},
      {tl_core::check_gradient_length({}, 1, 3), "Validation error: gradient buffer length 1 != model.dim() 3"},
      {tl_core::check_open_interval({}, "p", 1.0, 0.0, 1.0), "Validation error: p must be in (0, 1)"},
      {tl_core::check_open_interval({}, "q", 0.25, 0.5, 2.5), "Validation error: q must be in (0.5, 2.5)"},
      {tl_core::check_index({}, "alpha_index", 7, 7), "Validation error: alpha_index out of range: 7 >= 7"},
  };
  for (const auto& [s, want] : cases) EXPECT_EQ(text(s), want);
}

// Only a NaN or an infinity makes the refusal a non-finite one; a finite value outside the
// rule is an ordinary validation error, and passing values pass.
TEST(Checks, NonFiniteFlagFollowsTheValue) {
  // Negative infinity also breaks the sign and interval rules, yet the flag must still be set.
  for (double v : {kNan, kInf, -kInf}) {
    SCOPED_TRACE(v);
    EXPECT_TRUE(flagged(tl_core::check_finite({}, "x", v)));
    EXPECT_TRUE(flagged(tl_core::check_finite({}, "x", std::vector<double>{0.0, v})));
    EXPECT_TRUE(flagged(tl_core::check_positive_finite({}, "x", v)));
    EXPECT_TRUE(flagged(tl_core::check_nonnegative_finite({}, "x", std::vector<double>{v})));
    EXPECT_TRUE(flagged(tl_core::check_open_interval({}, "x", v, 0.0, 1.0)));
  }
  // Negative zero is refused here because it is not > 0, while the list below accepts it as >= 0.
  // The value 0.0 sits on the excluded end of (0, 1), and index 2 of 2 is one past the last.
  for (const Status& s :
       {tl_core::check_positive_finite({}, "x", -0.0), tl_core::check_nonnegative_finite({}, "x", -1.0),
        tl_core::check_open_interval({}, "x", 0.0, 0.0, 1.0), tl_core::check_length({}, "x", 1, 2),
        tl_core::check_parameter_count({}, 1, 2), tl_core::check_index({}, "x", 2, 2)}) {
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().kind(), tl_core::ErrorKind::Validation);
    EXPECT_FALSE(s.error().is_non_finite_refusal()) << text(s);
  }
  // An empty span has no offender and passes; 5e-324, the smallest positive double, is still > 0;
  // lengths 0 and 0 agree.
  for (const Status& s :
       {tl_core::check_finite({}, "x", std::vector<double>{}), tl_core::check_finite({}, "x", -1e308),
        tl_core::check_positive_finite({}, "x", 5e-324), tl_core::check_nonnegative_finite({}, "x", -0.0),
        tl_core::check_open_interval({}, "x", 0.5, 0.0, 1.0), tl_core::check_length({}, "x", 3, 3),
        tl_core::check_gradient_length({}, 0, 0), tl_core::check_index({}, "x", 0, 1)})
    EXPECT_TRUE(s) << text(s);
}

// The span checks report the first offending element's kind: a negative value before a NaN is
// an ordinary refusal.
TEST(Checks, SpanChecksStopAtTheFirstOffender) {
  EXPECT_FALSE(flagged(tl_core::check_positive_finite({}, "x", std::vector<double>{1.0, -2.0, kNan})));
  EXPECT_TRUE(flagged(tl_core::check_positive_finite({}, "x", std::vector<double>{1.0, kNan, -2.0})));
}
