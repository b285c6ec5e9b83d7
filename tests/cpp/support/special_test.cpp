/*
 * Compares the special functions with fixed reference values, then checks their limits and their
 * use from several threads. The reference test walks a table of deferred calls, each paired with
 * its expected value and a tolerance relative to that value. The edge test pins exact infinities,
 * zeros and ones at domain ends and expects NaN, not an exception, for arguments outside the
 * domain. The thread test runs one workload in parallel and requires identical sums.
 */
#include "support/special.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace sp = tl_support::special;
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// One row of the reference table. The call is stored as a function and runs only inside the loop,
// so building the table evaluates nothing.
struct Case {
  // Labels the failure message, since the loop gives every row the same source line.
  std::string name;
  std::function<double()> f;
  double expected;
  // Fraction of the expected value that the result may be off by, not an absolute distance. An
  // expected value of zero would therefore demand an exact match.
  double rel_tol;
};

// Reference values: scipy 1.10.1 (Debian python3-scipy) on /usr/bin/python3, e.g.
// scipy.special.gammaln(0.5), scipy.stats.t.ppf(0.975, 5.0); printed with repr().
TEST(Special, MatchesScipy) {
  const std::vector<Case> cases = {
      {"gammaln(0.5)", [] { return sp::lgamma(0.5); }, 0.5723649429247, 1e-14},
      {"gammaln(-2.5)", [] { return sp::lgamma(-2.5); }, -0.05624371649767401, 1e-13},
      {"gammaln(1e-300)", [] { return sp::lgamma(1e-300); }, 690.7755278982137, 1e-15},
      {"gammaln(1e10)", [] { return sp::lgamma(1e10); }, 220258509288.81058, 1e-15},
      {"psi(1.0)", [] { return sp::digamma(1.0); }, -0.5772156649015329, 1e-15},
      {"psi(-0.5)", [] { return sp::digamma(-0.5); }, 0.03648997397857651, 1e-13},
      {"psi(1e-8)", [] { return sp::digamma(1e-8); }, -100000000.57721564, 1e-15},
      {"erf(0.5)", [] { return sp::erf(0.5); }, 0.5204998778130465, 1e-15},
      {"erfc(5.0)", [] { return sp::erfc(5.0); }, 1.5374597944280347e-12, 1e-14},
      {"erfc(-1.0)", [] { return sp::erfc(-1.0); }, 1.8427007929497148, 1e-15},
      {"erfinv(0.9)", [] { return sp::erf_inv(0.9); }, 1.1630871536766743, 1e-14},
      {"erfcinv(1e-100)", [] { return sp::erfc_inv(1e-100); }, 15.065574702592647, 1e-14},
      {"erfcinv(1.5)", [] { return sp::erfc_inv(1.5); }, -0.4769362762044699, 1e-14},
      {"gammainc(2.5, 1.5)", [] { return sp::gamma_p(2.5, 1.5); }, 0.3000141641213724, 1e-14},
      {"gammaincc(2.5, 1.5)", [] { return sp::gamma_q(2.5, 1.5); }, 0.6999858358786276, 1e-14},
      {"gammaincc(100, 150)", [] { return sp::gamma_q(100.0, 150.0); }, 5.924540335483916e-06, 1e-12},
      {"beta(2.5, 3.5)", [] { return sp::beta(2.5, 3.5); }, 0.036815538909255395, 1e-14},
      {"betainc(2.5, 3.5, 0.3)", [] { return sp::ibeta(2.5, 3.5, 0.3); }, 0.2967529892956661, 1e-14},
      {"1 - betainc(2.5, 3.5, 0.3)", [] { return sp::ibetac(2.5, 3.5, 0.3); }, 0.7032470107043338, 1e-14},
      {"betainc(0.5, 0.5, 1e-10)", [] { return sp::ibeta(0.5, 0.5, 1e-10); }, 6.366197723781919e-06, 1e-13},
      {"beta.ppf(0.3, 2.5, 3.5)", [] { return sp::ibeta_inv(2.5, 3.5, 0.3); }, 0.3017723232475053, 1e-14},
      {"beta.ppf(1e-10, 0.5, 0.5)", [] { return sp::ibeta_inv(0.5, 0.5, 1e-10); }, 2.4674011002723397e-20, 1e-13},
      {"beta.ppf(0.975, 23, 19)", [] { return sp::ibeta_inv(23.0, 19.0, 0.975); }, 0.6934405671485986, 1e-14},
      {"norm.cdf(-10)", [] { return sp::normal_cdf(-10.0); }, 7.61985302416047e-24, 1e-13},
      {"norm.ppf(0.975)", [] { return sp::normal_quantile(0.975); }, 1.959963984540054, 1e-15},
      {"norm.ppf(1e-20)", [] { return sp::normal_quantile(1e-20); }, -9.262340089798409, 1e-14},
      {"t.cdf(2, 3)", [] { return sp::student_t_cdf(2.0, 3.0); }, 0.9303370157205785, 1e-14},
      {"t.cdf(-40, 1.5)", [] { return sp::student_t_cdf(-40.0, 1.5); }, 0.001489812195465623, 1e-12},
      // Quantiles of t: R 4.2 qt(), print(..., digits = 17). scipy 1.10.1 t.ppf is about 1e-10
      // off here (2.5705818366147395); the closed-form df = 5 cdf confirms R's value.
      {"qt(0.975, 5)", [] { return sp::student_t_quantile(0.975, 5.0); }, 2.5705818356363137, 1e-15},
      {"qt(0.001, 0.7)", [] { return sp::student_t_quantile(0.001, 0.7); }, -3637.0146301057775, 1e-13},
  };
  for (const auto& c : cases) {
    const double got = c.f();
    // Scaling the tolerance matters for tiny results. For beta.ppf(1e-10, 0.5, 0.5) the allowed
    // error is about 2.5e-20 * 1e-13 = 2.5e-33, while an absolute 1e-13 would accept plain zero.
    EXPECT_NEAR(got, c.expected, c.rel_tol * std::fabs(c.expected)) << c.name;
  }
}

TEST(Special, EdgesNeverThrow) {
  // Poles and domain ends: the values scipy gives, or NaN where noted in the header.
  EXPECT_EQ(sp::lgamma(0.0), kInf);
  // Poles of lgamma give positive infinity, whereas the poles of digamma below give NaN, because
  // digamma tends to opposite infinities on the two sides of a pole.
  EXPECT_EQ(sp::lgamma(-3.0), kInf);
  EXPECT_EQ(sp::lgamma(kInf), kInf);
  // NaN compares unequal to itself, so these cases need isnan instead of EXPECT_EQ.
  EXPECT_TRUE(std::isnan(sp::lgamma(kNaN)));
  EXPECT_TRUE(std::isnan(sp::digamma(0.0)));
  EXPECT_TRUE(std::isnan(sp::digamma(-1.0)));
  EXPECT_EQ(sp::erf_inv(1.0), kInf);
  EXPECT_EQ(sp::erf_inv(-1.0), -kInf);
  EXPECT_TRUE(std::isnan(sp::erf_inv(1.5)));
  // erfc_inv runs over [0, 2] and falls as its argument grows, so the signs at its ends are the
  // reverse of those of erf_inv.
  EXPECT_EQ(sp::erfc_inv(0.0), kInf);
  EXPECT_EQ(sp::erfc_inv(2.0), -kInf);
  EXPECT_TRUE(std::isnan(sp::erfc_inv(-0.1)));
  EXPECT_EQ(sp::normal_quantile(0.0), -kInf);
  EXPECT_EQ(sp::normal_quantile(1.0), kInf);
  EXPECT_TRUE(std::isnan(sp::normal_quantile(kNaN)));
  EXPECT_EQ(sp::normal_cdf(-kInf), 0.0);
  EXPECT_EQ(sp::normal_cdf(kInf), 1.0);
  EXPECT_TRUE(std::isnan(sp::gamma_p(-1.0, 1.0)));
  EXPECT_TRUE(std::isnan(sp::gamma_q(1.0, -1.0)));
  EXPECT_EQ(sp::gamma_p(2.0, kInf), 1.0);
  EXPECT_TRUE(std::isnan(sp::beta(0.0, 1.0)));
  EXPECT_TRUE(std::isnan(sp::ibeta(1.0, 1.0, 1.5)));
  EXPECT_EQ(sp::ibeta(2.0, 3.0, 0.0), 0.0);
  EXPECT_EQ(sp::ibeta(2.0, 3.0, 1.0), 1.0);
  EXPECT_EQ(sp::ibeta_inv(2.0, 3.0, 0.0), 0.0);
  EXPECT_EQ(sp::ibeta_inv(2.0, 3.0, 1.0), 1.0);
  EXPECT_TRUE(std::isnan(sp::ibeta_inv(0.0, 3.0, 0.5)));
  EXPECT_TRUE(std::isnan(sp::ibeta_inv(2.0, 3.0, 1.5)));
  EXPECT_EQ(sp::student_t_cdf(kInf, 3.0), 1.0);
  EXPECT_EQ(sp::student_t_cdf(-kInf, 3.0), 0.0);
  EXPECT_TRUE(std::isnan(sp::student_t_cdf(1.0, 0.0)));
  EXPECT_TRUE(std::isnan(sp::student_t_quantile(0.5, -1.0)));
  EXPECT_EQ(sp::student_t_quantile(1.0, 4.0), kInf);
  // Infinite degrees of freedom must give the normal distribution, and exactly so: EXPECT_EQ
  // allows no rounding difference between the two functions.
  EXPECT_EQ(sp::student_t_cdf(1.5, kInf), sp::normal_cdf(1.5));
}

// Eight threads do the same work, so a result that depended on shared mutable state could show up
// as a differing sum.
TEST(Special, ConcurrentCallsAgree) {
  // Sized before any thread starts and never resized, so each thread can write its own element
  // without a lock.
  std::vector<double> results(8);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < results.size(); ++t) {
    // The index is captured by value because the loop changes t while earlier threads may still be
    // running.
    threads.emplace_back([&results, t] {
      double s = 0.0;
      for (int i = 1; i < 2000; ++i) {
        const double x = 0.37 * i;
        // x runs from 0.37 to 739.63, which keeps 1 / (1 + x) between about 0.73 and 0.00135,
        // inside the open domain of erfc_inv.
        s += sp::lgamma(x) + sp::digamma(x) + sp::erfc_inv(1.0 / (1.0 + x)) + sp::student_t_quantile(0.9, x);
      }
      results[t] = s;
    });
  }
  // Joining must come before the comparison, since it makes the threads' writes visible here.
  for (auto& th : threads) th.join();
  // Exact equality is intended: the same operations in the same order should round alike. A NaN
  // sum would fail too, even against itself.
  for (double r : results) EXPECT_EQ(r, results[0]);
}

}  // namespace
